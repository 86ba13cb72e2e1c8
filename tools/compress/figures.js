// How sizes and figures read, the same in the terminal table and in the report page.

// Bytes as B, KiB or MiB (powers of 1024).
export function human(bytes) {
  const n = Number(bytes);
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KiB`;
  return `${(n / 1024 / 1024).toFixed(2)} MiB`;
}

// The share of `before` that `after` saves, e.g. "42.1%".
export function savedPercent(before, after) {
  if (Number(before) === 0) return "0.0%";
  return `${(100 - (Number(after) * 100) / Number(before)).toFixed(1)}%`;
}

// The service sends a similarity only where it could measure one (same dimensions).
export function ssimText(ssim) {
  return typeof ssim === "number" && Number.isFinite(ssim) ? ssim.toFixed(4) : "-";
}

// Prints rows of cells as columns two spaces apart: the first row is the header. A column is
// aligned right where `right[column]` says so (by default every column but the first).
export function printTable(rows, right = rows[0].map((_, c) => c > 0)) {
  const widths = rows[0].map((_, c) => Math.max(...rows.map((r) => r[c].length)));
  for (const r of rows) {
    const cells = r.map((cell, c) => (right[c] ? cell.padStart(widths[c]) : cell.padEnd(widths[c])));
    console.log(cells.join("  ").trimEnd());
  }
}
