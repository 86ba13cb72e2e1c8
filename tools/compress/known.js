// The images this client registered with the service on a port, so that a second run in the same
// service finds them again: Include lists only the images it registers, never those registered
// before, and the service has no call that lists them.
//
// Kept in $XDG_STATE_HOME/pelvo-compress/port-PORT.json (~/.local/state by default), one entry per
// image path: its identifier, its original's size and whether this client saw it compressed in
// place. A service started again on the port numbers its images afresh, so an entry is believed
// only while the service still serves that identifier's original at that size (see verify).
// Nothing here is needed for safety: a lost or stale file only makes the client see less.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

function stateFile(port) {
  const base = process.env.XDG_STATE_HOME || path.join(os.homedir(), ".local", "state");
  return path.join(base, "pelvo-compress", `port-${port}.json`);
}

function read(file) {
  try {
    const images = JSON.parse(fs.readFileSync(file, "utf8")).images ?? {};
    return new Map(Object.entries(images).map(([p, e]) => [p, {
      id: BigInt(e.id), size: BigInt(e.size), inPlace: Boolean(e.inPlace),
    }]));
  } catch {
    return new Map(); // none yet, or unreadable: known images are only a convenience
  }
}

// True when `file` is `dir` or inside it.
function inside(dir, file) {
  const relative = path.relative(dir, file);
  return relative !== "" && !relative.startsWith("..") && !path.isAbsolute(relative);
}

export class KnownImages {
  constructor(port) {
    this.file_ = stateFile(port);
    this.entries_ = read(this.file_);
    this.changes_ = new Map(); // path -> entry, or null for one to forget
  }

  // The entries for images in `dir` (or its sub-folders): [{ path, id, size, inPlace }].
  under(dir) {
    const roots = [dir];
    try {
      roots.push(fs.realpathSync(dir));
    } catch {
      // the folder was checked before: it exists
    }
    return [...this.entries_].filter(([p]) => roots.some((root) => inside(root, p)))
      .map(([p, e]) => ({ path: p, ...e }));
  }

  // Records an image the service registered: { id, path, originalSize, compressedSize }. An image
  // registered compressed is compressed in place (an earlier run's result, known by its stamp).
  registered(image) {
    this.set_(image.path, { id: image.id, size: image.originalSize, inPlace: image.compressedSize > 0n });
  }

  // Whether the image at `p` now stands compressed in place in the service.
  compressedInPlace(p, inPlace) {
    const entry = this.entries_.get(p);
    if (entry) this.set_(p, { ...entry, inPlace });
  }

  forget(p) {
    this.entries_.delete(p);
    this.changes_.set(p, null);
  }

  set_(p, entry) {
    this.entries_.set(p, entry);
    this.changes_.set(p, entry);
  }

  // Writes this run's changes into the file as it is now (another run may have written it
  // meanwhile), through a scratch name. A failure is said on standard error and changes nothing
  // else: the next run then knows less.
  save() {
    if (this.changes_.size === 0) return;
    const scratch = `${this.file_}.${process.pid}.tmp`;
    try {
      const entries = read(this.file_);
      for (const [p, e] of this.changes_) {
        if (e === null) entries.delete(p);
        else entries.set(p, e);
      }
      const images = Object.fromEntries([...entries].map(([p, e]) => [p, {
        id: e.id.toString(), size: e.size.toString(), inPlace: e.inPlace,
      }]));
      fs.mkdirSync(path.dirname(this.file_), { recursive: true, mode: 0o700 });
      fs.writeFileSync(scratch, `${JSON.stringify({ images }, null, 1)}\n`, { mode: 0o600 });
      fs.renameSync(scratch, this.file_);
    } catch (err) {
      fs.rmSync(scratch, { force: true });
      console.error(`could not note the images of this run in ${this.file_}: ${err.message}`);
    }
  }
}

// Asks the service about image `id` without reading the picture: { status, size } (size from
// Content-Length, 0 when absent), or null when the service does not answer.
async function probe(baseUrl, id, kind) {
  try {
    const response = await fetch(`${baseUrl}/image/${id}/${kind}`);
    await response.body?.cancel();
    const declared = Number(response.headers.get("content-length"));
    return { status: response.status, size: Number.isFinite(declared) ? BigInt(declared) : 0n };
  } catch {
    return null;
  }
}

function localSize(p) {
  const st = fs.statSync(p, { throwIfNoEntry: false });
  return st?.isFile() ? BigInt(st.size) : undefined;
}

// What the service on `baseUrl` holds under `entry`'s identifier now, judged from what its picture
// routes serve (an image's original size never changes; after a compression in place the original
// served is its backup and the result is the file at the image's path, or beside it as .webp or
// .avif). One of:
//   { state: "inPlace", originalSize, compressedSize }: compressed in place, and that result is
//     the file here; left registered as it is, so that Restore still tells a file changed since;
//   { state: "other" }: this image, not compressed in place (never compressed, restored, or
//     compressed into another folder); registering it again shows it as a restarted service would;
//   { state: "gone" }: the service serves nothing under it (the image was removed, or the service
//     started again and numbers its images afresh), or something that is not this image.
export async function classify(baseUrl, entry) {
  const original = await probe(baseUrl, entry.id, "original");
  if (original?.status !== 200) return { state: "gone" };
  const here = [entry.path, `${entry.path}.webp`, `${entry.path}.avif`].map(localSize);
  if (entry.inPlace && original.size === entry.size) {
    const result = await probe(baseUrl, entry.id, "compressed");
    if (result?.status === 200 && here.includes(result.size)) {
      return { state: "inPlace", originalSize: entry.size, compressedSize: result.size };
    }
  }
  if (original.size === entry.size || original.size === here[0]) return { state: "other" };
  return { state: "gone" };
}
