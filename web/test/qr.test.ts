import assert from 'node:assert/strict';
import { test } from 'node:test';

import { QUIET_ZONE, qrDrawing } from '../src/qr';
import { QR_ROWS } from './fixtures';

// Reads the drawn path back into modules.
function modulesOf(path: string, size: number): boolean[][] {
  const grid = Array.from({ length: size }, () => Array<boolean>(size).fill(false));
  for (const m of path.matchAll(/M(\d+) (\d+)h(\d+)v1h-(\d+)z/g)) {
    const [x, y, w, back] = [1, 2, 3, 4].map((i) => Number(m[i]));
    assert.equal(w, back);
    for (let i = 0; i < w; i++) {
      assert.equal(grid[y][x + i], false, 'no module is drawn twice');
      grid[y][x + i] = true;
    }
  }
  assert.equal(path.replace(/M\d+ \d+h\d+v1h-\d+z/g, ''), '', 'the path holds only module runs');
  return grid;
}

test('the drawing holds exactly the dark modules, inside a four-module quiet zone', () => {
  // libqrencode's symbol of a regtest address (testdata/qr-address.json).
  const d = qrDrawing(QR_ROWS);
  assert.ok(d);
  const n = QR_ROWS.length;
  assert.equal(d.size, n + 2 * QUIET_ZONE);
  const grid = modulesOf(d.path, d.size);
  for (let y = 0; y < d.size; y++) {
    for (let x = 0; x < d.size; x++) {
      const inside = x >= QUIET_ZONE && y >= QUIET_ZONE && x < QUIET_ZONE + n && y < QUIET_ZONE + n;
      const want = inside ? QR_ROWS[y - QUIET_ZONE][x - QUIET_ZONE] : false;
      assert.equal(grid[y][x], want, `module ${x},${y}`);
    }
  }
});

test('rows that are not a square of booleans are not drawn', () => {
  const cases: [string, unknown][] = [
    ['no rows', []],
    ['not a list', { rows: 1 }],
    ['a short row', [[true, false], [true]]],
    ['more rows than columns', [[true], [false]]],
    ['a number for a module', [[1]]],
    ['null', null],
  ];
  for (const [name, rows] of cases) assert.equal(qrDrawing(rows), null, name);
  assert.deepEqual(qrDrawing([[true]]), { size: 1 + 2 * QUIET_ZONE, path: `M${QUIET_ZONE} ${QUIET_ZONE}h1v1h-1z` });
});
