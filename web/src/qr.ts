// Draws the module rows the core sends as one SVG path, with the four-module
// quiet zone that scanners need around the symbol.

export const QUIET_ZONE = 4;

export interface QrDrawing {
  size: number; // modules across, quiet zone included
  path: string;
}

// Null when the rows are not a square of booleans.
export function qrDrawing(rows: unknown): QrDrawing | null {
  if (!Array.isArray(rows) || rows.length === 0) return null;
  const n = rows.length;
  for (const row of rows) {
    if (!Array.isArray(row) || row.length !== n || !row.every((m) => typeof m === 'boolean')) return null;
  }
  const parts: string[] = [];
  (rows as boolean[][]).forEach((row, y) => {
    let x = 0;
    while (x < n) {
      if (!row[x]) {
        x++;
        continue;
      }
      let run = 1;
      while (x + run < n && row[x + run]) run++;
      parts.push(`M${x + QUIET_ZONE} ${y + QUIET_ZONE}h${run}v1h-${run}z`);
      x += run;
    }
  });
  return { size: n + 2 * QUIET_ZONE, path: parts.join('') };
}
