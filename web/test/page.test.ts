// The built page as the window gets it.
import { parseHTML } from 'linkedom';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

// The build puts the tests beside the page folder; TW_PAGE_DIR names another.
const pageDir = process.env.TW_PAGE_DIR ?? join(dirname(fileURLToPath(import.meta.url)), '..', 'page');

test('index.html runs no inline script and loads only files of the page', () => {
  const html = readFileSync(join(pageDir, 'index.html'), 'utf8');
  const { document } = parseHTML(html);
  const scripts = [...document.querySelectorAll('script')];
  assert.ok(scripts.length > 0);
  for (const s of scripts) {
    assert.equal((s.textContent ?? '').trim(), '', 'no inline script');
    const src = s.getAttribute('src') ?? '';
    assert.match(src, /^[a-z0-9_.-]+\.js$/, 'a file of the page itself');
    assert.ok(existsSync(join(pageDir, src)), `${src} is built`);
  }
  for (const el of document.querySelectorAll('*')) {
    for (const name of el.getAttributeNames()) {
      assert.doesNotMatch(name, /^on/i, `no inline handler ${name} on <${el.tagName}>`);
      assert.doesNotMatch(el.getAttribute(name) ?? '', /^\s*javascript:/i, 'no javascript: address');
    }
  }
  for (const l of document.querySelectorAll('link[href]')) {
    const href = l.getAttribute('href') ?? '';
    assert.match(href, /^[a-z0-9_.-]+$/, `link ${href} stays inside the page`);
    assert.ok(existsSync(join(pageDir, href)), `${href} is built`);
  }
});

test('the bundle reaches the core only through __tw_invoke', () => {
  const js = readFileSync(join(pageDir, 'app.js'), 'utf8');
  assert.ok(js.includes('__tw_invoke'));
  for (const other of [/\bfetch\s*\(/, /XMLHttpRequest/, /WebSocket/, /EventSource/, /sendBeacon/, /\beval\s*\(/, /new Function\b/, /ipc:/]) {
    assert.ok(!other.test(js), `the bundle holds ${other}`);
  }
});
