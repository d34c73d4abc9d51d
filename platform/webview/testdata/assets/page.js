// The test page: calls commands at load and offers helpers that the window
// tests run through WebDriver.
const invoke = (...a) => window.__tw_invoke(...a);

window.addEventListener('DOMContentLoaded', async () => {
  try {
    const r = await invoke('echo', {hello: 'world', n: 7});
    document.getElementById('out').textContent = JSON.stringify(r);
  } catch (e) {
    document.getElementById('out').textContent = 'error: ' + e;
  }
  try {
    await invoke('fail', {});
    document.getElementById('err').textContent = 'no error';
  } catch (e) {
    document.getElementById('err').textContent = 'error: ' + e;
  }
});

// n calls at once, each with its own payload; resolves to how many came back
// with their own payload.
window.runMany = async (n) => {
  const calls = [];
  for (let i = 0; i < n; i++) calls.push(invoke('echo', {i}).then((r) => r.i === i));
  const ok = await Promise.all(calls);
  return ok.filter(Boolean).length;
};

// Each outcome as a short text, for the test to compare.
window.outcome = async (name, args, headers) => {
  try {
    return {ok: await invoke(name, args, headers)};
  } catch (e) {
    return {error: e};
  }
};

// Tries to reach outside the page; resolves to what the policy reported and
// what each attempt did.
window.cspProbe = (port) => new Promise((resolve) => {
  const seen = [];
  document.addEventListener('securitypolicyviolation', (e) => seen.push(e.effectiveDirective + ' ' + e.blockedURI));
  const done = {};
  const finish = () => {
    if (Object.keys(done).length === 3) setTimeout(() => resolve({done, seen}), 300);
  };
  fetch('http://127.0.0.1:' + port + '/data').then(() => { done.fetch = 'loaded'; finish(); },
                                                   () => { done.fetch = 'refused'; finish(); });
  const s = document.createElement('script');
  s.src = 'http://127.0.0.1:' + port + '/outside.js';
  s.onload = () => { done.script = 'loaded'; finish(); };
  s.onerror = () => { done.script = 'refused'; finish(); };
  document.head.appendChild(s);
  try {
    const ws = new WebSocket('ws://127.0.0.1:' + port + '/');
    ws.onopen = () => { done.socket = 'loaded'; finish(); };
    ws.onerror = () => { done.socket = 'refused'; finish(); };
  } catch (e) {
    done.socket = 'refused';
    finish();
  }
});

// The ways a page can make the web view reach a host besides fetching it:
// a clicked link, a preconnect or prefetch hint, a form and a new window.
window.netProbe = (port, way) => {
  const base = 'http://127.0.0.1:' + port;
  const hint = (rel, path) => {
    const l = document.createElement('link');
    l.rel = rel;
    l.href = base + path;
    document.head.appendChild(l);
  };
  const ways = {
    link: () => {
      const a = document.createElement('a');
      a.href = base + '/clicked';
      document.body.appendChild(a);
      a.click();
    },
    preconnect: () => hint('preconnect', '/'),
    prefetch: () => hint('prefetch', '/prefetched'),
    form: () => {
      const f = document.createElement('form');
      f.method = 'POST';
      f.action = base + '/form';
      document.body.appendChild(f);
      f.submit();
    },
    open: () => window.open(base + '/opened'),
  };
  ways[way]();
  return true;
};

// Sends a body of n bytes to "upload"; the outcome as the test compares it.
window.sendBody = (n) => outcome('upload', new Uint8Array(n)).then((r) => r.ok ? r.ok.size : r);

// Round trips for the benchmark, timed in the page. Its clock is coarsened
// to a millisecond, so each sample is the mean of `batch` calls in a row.
window.timeCommand = async (name, args, samples, batch) => {
  const t = [];
  for (let i = 0; i < samples; i++) {
    const t0 = performance.now();
    for (let j = 0; j < batch; j++) await invoke(name, args);
    t.push((performance.now() - t0) / batch);
  }
  return t;
};

// The same for a message the window posts to itself.
window.timePostMessage = (samples, batch) => new Promise((resolve) => {
  const t = [];
  let t0 = 0, n = 0;
  const onMessage = (e) => {
    if (e.data !== 'tw-echo') return;
    if (++n < batch) { window.postMessage('tw-echo', '*'); return; }
    t.push((performance.now() - t0) / batch);
    if (t.length === samples) {
      window.removeEventListener('message', onMessage);
      resolve(t);
      return;
    }
    n = 0;
    t0 = performance.now();
    window.postMessage('tw-echo', '*');
  };
  window.addEventListener('message', onMessage);
  t0 = performance.now();
  window.postMessage('tw-echo', '*');
});
