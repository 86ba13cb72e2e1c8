// --restore: puts back the original of every image of the folder that stands compressed in place
// (same format, or a WebP or AVIF result beside a deleted original), one Restore call per image so
// that each refusal is its own. Results written into another folder (--out) never replaced an
// original: they are left where they are, and those images have nothing to undo.
import fs from "node:fs";
import path from "node:path";

import { human, printTable } from "./figures.js";

const exists = (p) => fs.existsSync(p);
const sizeOf = (p) => BigInt(fs.statSync(p, { throwIfNoEntry: false })?.size ?? 0);

// Why the service may answer success: false; it logs which.
function refusal(image, besideBefore) {
  if (besideBefore && exists(image.path)) {
    return `not restored: ${path.basename(image.path)} is a new file written since; it and the backup stay`;
  }
  return "not restored: the file changed since it was compressed; it and the backup stay";
}

// Restores the compressed images among `images` (registerFolder's, with `names` id -> name shown)
// and prints what came back and what did not. Returns true when every one came back.
export async function restoreFolder({ client, dir, images, names, known }) {
  const compressed = images.filter((i) => i.compressedSize > 0n);
  const others = images.length - compressed.length;
  const untouched = `${others} other image${others === 1 ? " was" : "s were"} never replaced in the folder: ` +
    "nothing to undo (results in another folder, from --out, stay there)";
  if (compressed.length === 0) {
    console.log(`Nothing to restore in ${dir}: no image of it stands compressed in place.`);
    if (others > 0) console.log(untouched);
    return true;
  }

  console.log(`Restoring ${compressed.length} image${compressed.length === 1 ? "" : "s"} in ${dir}`);
  const rows = [["file", "result", "original", "restore"]];
  let restored = 0;
  let from = 0n;
  let to = 0n;
  for (const image of compressed) {
    // A WebP or AVIF result beside a deleted original: the original's name is free.
    const beside = ["webp", "avif"].map((ext) => `${image.path}.${ext}`).find(exists);
    const besideBefore = beside !== undefined && !exists(image.path);
    let outcome;
    try {
      const { success } = await client.restore({ ids: [image.id] });
      outcome = success ? "restored" : refusal(image, besideBefore);
    } catch (err) {
      outcome = `not restored: ${err.message}`;
    }
    const ok = outcome === "restored";
    known.compressedInPlace(image.path, !ok);
    if (ok) {
      restored++;
      from += image.compressedSize;
      to += sizeOf(image.path);
      if (besideBefore && exists(beside)) outcome += `; ${path.basename(beside)} kept (changed since)`;
    }
    rows.push([names.get(image.id), human(image.compressedSize), ok ? human(sizeOf(image.path)) : human(image.originalSize), outcome]);
  }
  printTable(rows, [false, true, true, false]);
  const failed = compressed.length - restored;
  console.log(`restored ${restored} of ${compressed.length}` +
    (restored > 0 ? `: ${human(from)} -> ${human(to)}` : "") +
    (failed > 0 ? `; ${failed} not restored (the service's log says why)` : ""));
  if (others > 0) console.log(untouched);
  return failed === 0;
}
