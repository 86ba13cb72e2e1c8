// The command-line client (tools/compress) against a real service: with --out, the output folder
// ends up complete and holds no file larger than its original.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import { after, before, describe, test } from "node:test";

import { startCore } from "./core.js";
import { magick } from "./photos.js";

const binDir = process.env.PELVO_BIN_DIR;
const client = path.resolve(import.meta.dirname, "../../tools/compress/compress.js");

// One image every encoder makes much smaller, and one none makes smaller: a tiny JPEG at the
// lowest quality already is as small as a JPEG gets.
function makeFolder(dir) {
  fs.mkdirSync(dir, { recursive: true });
  magick("-seed", "5", "-size", "480x360", "plasma:fractal", "-quality", "98",
    path.join(dir, "big.jpg"));
  magick("-size", "8x8", "xc:red", "-quality", "5", path.join(dir, "tiny.jpg"));
  return Object.fromEntries(["big.jpg", "tiny.jpg"].map((n) => [n, fs.readFileSync(path.join(dir, n))]));
}

describe("compress.js --out", { skip: !binDir && "PELVO_BIN_DIR not set" }, () => {
  let core, work;

  before(async () => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), "pelvo-compress-"));
    core = await startCore({ binDir, cacheDir: path.join(work, "cache") });
  });

  after(async () => {
    await core?.stop();
    if (work && !process.env.PELVO_KEEP) fs.rmSync(work, { recursive: true, force: true });
  });

  // Lossless WebP of a high-quality photo is larger than the JPEG: the service leaves that
  // big.jpg.webp in the folder, and the client must swap it for the original under its own name.
  const cases = [
    { name: "same format", args: [], out: { "big.jpg": "smaller", "tiny.jpg": "original" } },
    {
      name: "lossless WebP", args: ["--webp", "lossless"],
      out: { "big.jpg": "original", "tiny.jpg.webp": "smaller" },
    },
  ];
  for (const { name, args, out: expected } of cases) {
    test(`${name}: every image is in the output folder, none larger than its original`, async () => {
      const input = path.join(work, name, "in");
      const out = path.join(work, name, "out");
      const originals = makeFolder(input);
      const port = new URL(core.baseUrl).port;
      const { stdout } = await promisify(execFile)(process.execPath,
        [client, input, "--out", out, "--port", port, ...args]);

      assert.deepEqual(fs.readdirSync(out).sort(), Object.keys(expected).sort(), stdout);
      for (const [file, kind] of Object.entries(expected)) {
        const original = originals[file.replace(/\.webp$/, "")];
        const written = fs.readFileSync(path.join(out, file));
        if (kind === "original") {
          assert.deepEqual(written, original, `${file} is not a copy of the original`);
          const row = stdout.split("\n").find((line) => line.startsWith(file));
          assert.match(row ?? "", /kept \(.*original copied\)/, stdout);
        } else {
          assert.ok(written.length < original.length, `${file}: ${written.length} bytes`);
        }
      }
      for (const [file, bytes] of Object.entries(originals)) {
        assert.deepEqual(fs.readFileSync(path.join(input, file)), bytes, `${file} changed`);
      }
    });
  }
});
