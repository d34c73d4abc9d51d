// Builds the page into one folder: index.html, style.css and the bundled
// app.js; with --tests also the tests, bundled for Node beside it.
// Imports of "@tallwick/core" resolve through the --tsconfig file the build
// writes.
//   node build.mjs --out DIR [--tests DIR] [--tsconfig FILE]
import { build } from 'esbuild';
import { copyFileSync, mkdirSync, readdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

function arg(name) {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : undefined;
}

const out = arg('--out');
const tests = arg('--tests');
const tsconfig = arg('--tsconfig') && resolve(arg('--tsconfig'));
if (!out) {
  console.error('usage: node build.mjs --out DIR [--tests DIR] [--tsconfig FILE]');
  process.exit(2);
}

const common = {
  bundle: true,
  jsx: 'automatic',
  jsxImportSource: 'preact',
  legalComments: 'none',
  logLevel: 'warning',
  absWorkingDir: here,
  ...(tsconfig ? { tsconfig } : {}),
};

mkdirSync(out, { recursive: true });
for (const f of ['index.html', 'style.css']) copyFileSync(join(here, 'public', f), join(out, f));
await build({
  ...common,
  entryPoints: ['src/main.tsx'],
  outfile: join(out, 'app.js'),
  format: 'iife',
  target: 'es2020',
  minify: true,
  sourcemap: false,
});

if (tests) {
  mkdirSync(tests, { recursive: true });
  const entries = readdirSync(join(here, 'test'))
    .filter((f) => f.endsWith('.test.tsx') || f.endsWith('.test.ts'))
    .map((f) => join('test', f));
  await build({
    ...common,
    entryPoints: entries,
    outdir: tests,
    outExtension: { '.js': '.mjs' },
    platform: 'node',
    format: 'esm',
    target: 'node18',
    external: ['node:*'],
    // Some of linkedom's modules are CommonJS and call require.
    banner: { js: "import { createRequire as __twRequire } from 'node:module'; const require = __twRequire(import.meta.url);" },
  });
}
