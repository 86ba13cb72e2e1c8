// With an output folder, every image ends up in it and none larger than its original: where the
// service left no smaller result (it keeps a larger one written elsewhere, or none on failure),
// the original is copied there instead. Nothing here writes to or deletes an included image.
import fs from "node:fs";
import path from "node:path";

// The service names a result after the original's base name, plus the new format's extension
// when converting (".webp", ".avif").
export function resultPath(outputDir, imagePath, format) {
  const base = path.join(outputDir, path.basename(imagePath));
  const converted = /^(webp|avif)_/.exec(format);
  return converted ? `${base}.${converted[1]}` : base;
}

// True when `outputDir` is the folder itself: the service then compresses in place and never
// leaves a larger result, and a copy would land on the original.
export function isInputFolder(outputDir, dir) {
  const real = (p) => fs.realpathSync(p);
  return path.resolve(outputDir) === path.resolve(dir) || real(outputDir) === real(dir);
}

// Identities of files, so that a path reaching one by another name (a link) is still caught.
function identity(p) {
  const st = fs.statSync(p, { throwIfNoEntry: false });
  return st ? `${st.dev}:${st.ino}` : undefined;
}

export function identities(paths) {
  return new Set(paths.map(identity).filter((id) => id !== undefined));
}

// Copies `source` onto `target` through a scratch name beside it, so that `target` holds either
// what it held or the whole copy, with the original's times.
function copyWhole(source, target) {
  const scratch = path.join(path.dirname(target), `.${path.basename(target)}.${process.pid}.copy`);
  try {
    fs.copyFileSync(source, scratch);
    const { atime, mtime } = fs.statSync(source);
    fs.utimesSync(scratch, atime, mtime);
    fs.renameSync(scratch, target);
  } catch (err) {
    fs.rmSync(scratch, { force: true });
    throw err;
  }
}

// Puts a copy of the original `imagePath` into `outputDir` under its own name and drops the
// service's result for it when that is larger and named otherwise (.webp, .avif). `included`
// holds the identities() of the included images, never written over or deleted; `results` the
// paths of this run's smaller results, which a namesake from another subfolder must not replace.
// Throws with the reason.
export function keepOriginal(imagePath, outputDir, format, { included, results }) {
  const target = path.join(outputDir, path.basename(imagePath));
  const guarded = (p) => included.has(identity(p));
  if (guarded(target)) throw new Error(`${target} is an included image`);
  if (results.has(target)) throw new Error(`${target} holds another image's result`);
  copyWhole(imagePath, target);

  const result = resultPath(outputDir, imagePath, format);
  if (result === target || guarded(result)) return;
  const size = fs.statSync(result, { throwIfNoEntry: false })?.size;
  if (size !== undefined && size >= fs.statSync(imagePath).size) fs.rmSync(result);
}
