// The whole road of a user's photos through the service, as the desktop front end drives it:
// include, progress, compress with every option family, pictures over HTTP, restore, remove and
// the synchronous compression; the files on disk are checked after every step.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { Code, ConnectError, createClient } from "@connectrpc/connect";
import { createGrpcWebTransport } from "@connectrpc/connect-node";

import { Service } from "./gen/rpc_pb.js";
import { startCore } from "./core.js";
import { makePhotos } from "./photos.js";

const binDir = process.env.PELVO_BIN_DIR;

// Collects every event of one CompressProgress subscription and lets a test wait for the end
// (SUCCESS or FAILED) of given images.
class ProgressLog {
  constructor(client) {
    this.events = [];
    this.waiters = [];
    this.abort = new AbortController();
    this.done = (async () => {
      try {
        for await (const e of client.compressProgress({}, { signal: this.abort.signal })) {
          this.events.push(e);
          this.waiters = this.waiters.filter((w) => !w());
        }
      } catch (err) {
        if (!this.abort.signal.aborted) throw err;
      }
    })();
  }
  // The final event of each id among the events from index `from` on.
  ends(ids, from) {
    const recent = this.events.slice(from);
    return ids.map((id) => recent.find((e) => e.id === id && e.status !== 0));
  }
  // Resolves with the final event of each id, counting events from index `from`, once all arrived.
  waitEnds(ids, from, timeoutMs = 60000) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no end for ${ids}: ${this.dump()}`)),
        timeoutMs);
      const check = () => {
        const ends = this.ends(ids, from);
        if (ends.some((e) => !e)) return false;
        clearTimeout(timer);
        resolve(ends);
        return true;
      };
      if (!check()) this.waiters.push(check);
    });
  }
  // The events of one id from index `from` on, in arrival order, as status names.
  statuses(id, from = 0) {
    return this.events.slice(from).filter((e) => e.id === id)
      .map((e) => ["START", "SUCCESS", "FAILED"][e.status]);
  }
  dump() {
    return JSON.stringify(this.events, (k, v) => (typeof v === "bigint" ? String(v) : v));
  }
  async stop() {
    this.abort.abort();
    await this.done;
  }
}

describe("the photos of a user, end to end", { skip: !binDir && "PELVO_BIN_DIR not set" }, () => {
  let core, client, progress, work, photos, originals;
  const byName = {}; // base name -> TaskImageInfo

  const read = (p) => fs.readFileSync(p);
  const get = (id, type, headers = {}) =>
    fetch(`${core.baseUrl}/image/${id}/${type}`, { headers });

  before(async () => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), "pelvo-e2e-"));
    photos = makePhotos(path.join(work, "photos"));
    originals = Object.fromEntries(photos.map((p) => [p, read(p)]));
    core = await startCore({ binDir, cacheDir: path.join(work, "cache") });
    client = createClient(Service, createGrpcWebTransport({ baseUrl: core.baseUrl, httpVersion: "1.1" }));
    progress = new ProgressLog(client);
  });

  after(async () => {
    await progress?.stop();
    await core?.stop();
    if (work && !process.env.PELVO_KEEP) fs.rmSync(work, { recursive: true, force: true });
  });

  test("Include registers every image below the folder once, in path order", async () => {
    const messages = [];
    for await (const m of client.include({ paths: [path.join(work, "photos")] })) messages.push(m);
    const final = messages.at(-1);
    assert.equal(final.done, true);
    for (const m of messages.slice(0, -1)) {
      assert.equal(m.done, false);
      assert.equal(m.images.length, 0);
    }
    assert.deepEqual(final.images.map((i) => i.path), photos);
    assert.equal(final.included, BigInt(photos.length));
    const ids = final.images.map((i) => i.id);
    assert.deepEqual([...ids].sort((a, b) => (a < b ? -1 : 1)), ids, "ids ascend with the paths");
    for (const info of final.images) {
      assert.equal(info.originalSize, BigInt(fs.statSync(info.path).size));
      assert.equal(info.compressedSize, 0n);
      byName[path.basename(info.path)] = info;
    }
    assert.ok(photos.some((p) => final.sampleName === path.basename(p)), final.sampleName);

    // Again: nothing new, and the same file named twice counts once.
    const again = [];
    const camera = byName["camera.jpg"].path;
    for await (const m of client.include({ paths: [path.join(work, "photos"), camera] })) again.push(m);
    assert.equal(again.at(-1).included, 0n);
    assert.equal(again.at(-1).images.length, 0);
  });

  test("pictures before compression: thumbnail, original with range and 304, no result", async () => {
    for (const info of Object.values(byName)) {
      const thumb = await get(info.id, "thumbnail");
      assert.equal(thumb.status, 200, info.path);
      assert.equal(thumb.headers.get("content-type"), "image/png");
      const bytes = Buffer.from(await thumb.arrayBuffer());
      assert.deepEqual(bytes.subarray(0, 8), Buffer.from("89504e470d0a1a0a", "hex"));
    }
    const camera = byName["camera.jpg"];
    const original = await get(camera.id, "original");
    assert.equal(original.status, 200);
    assert.deepEqual(Buffer.from(await original.arrayBuffer()), originals[camera.path]);
    const lastModified = original.headers.get("last-modified");
    assert.equal((await get(camera.id, "original", { "If-Modified-Since": lastModified })).status, 304);
    const part = await get(camera.id, "original", { Range: "bytes=2-9" });
    assert.equal(part.status, 206);
    assert.deepEqual(Buffer.from(await part.arrayBuffer()), originals[camera.path].subarray(2, 10));
    assert.equal((await get(camera.id, "compressed")).status, 404);
    assert.equal((await get(camera.id, "Original")).status, 404);
    assert.equal((await get(999999, "original")).status, 404);
  });

  // Each family on its own images; every image reports START, then SUCCESS or FAILED. The
  // output folder is made first, as the front end's folder picker does: the service makes none.
  async function compress(names, options) {
    if (options.outputDir) fs.mkdirSync(options.outputDir, { recursive: true });
    const ids = names.map((n) => byName[n].id);
    const from = progress.events.length;
    const res = await client.compress({ ids, options });
    assert.equal(res.success, true);
    const ends = await progress.waitEnds(ids, from);
    for (const id of ids) {
      const statuses = progress.statuses(id, from);
      assert.equal(statuses[0], "START", `${id}: ${statuses}`);
      assert.equal(statuses.length, 2, `${id}: ${statuses}`);
    }
    return ends;
  }

  test("in place: the result replaces the file, the original is kept as a backup", async () => {
    const big = byName["big.jpg"];
    const [end] = await compress(["big.jpg"], {});
    assert.equal(end.status, 1, progress.dump());
    const now = read(big.path);
    assert.equal(BigInt(now.length), end.compressedSize);
    assert.ok(now.length < originals[big.path].length);
    // The backup, and beside it the stamp of the result that replaced the original.
    const names = fs.readdirSync(path.join(work, "cache", "backup"));
    const backups = names.filter((name) => !name.endsWith(".result"));
    assert.equal(backups.length, 1);
    assert.deepEqual(names.sort(), [backups[0], `${backups[0]}.result`]);
    assert.deepEqual(read(path.join(work, "cache", "backup", backups[0])), originals[big.path]);

    // The original route serves the backup, the compressed route the result, also in part.
    const original = await get(big.id, "original");
    assert.deepEqual(Buffer.from(await original.arrayBuffer()), originals[big.path]);
    const result = await get(big.id, "compressed");
    assert.deepEqual(Buffer.from(await result.arrayBuffer()), now);
    const part = await get(big.id, "compressed", { Range: "bytes=-16" });
    assert.equal(part.status, 206);
    assert.deepEqual(Buffer.from(await part.arrayBuffer()), now.subarray(now.length - 16));
  });

  test("output_dir: the result goes elsewhere and the original stays untouched", async () => {
    const out = path.join(work, "out");
    const names = ["opaque.png", "alpha.png", "anim.gif", "camera.jpg"];
    const ends = await compress(names, { outputDir: out });
    names.forEach((name, i) => {
      const info = byName[name];
      assert.deepEqual(read(info.path), originals[info.path], `${name} changed`);
      if (ends[i].status === 1) {
        assert.equal(BigInt(fs.statSync(path.join(out, name)).size), ends[i].compressedSize);
      } else {
        assert.ok(ends[i].error.length > 0, `${name} failed without a reason`);
      }
    });
    assert.ok(ends.some((e) => e.status === 1), progress.dump());
  });

  test("WebP, lossy and lossless, with the .webp name", async () => {
    const out = path.join(work, "webp");
    const [lossy] = await compress(["progressive.jpg"], { outputDir: out, format: "webp_lossy" });
    const [lossless] = await compress(["opaque.png"], { outputDir: out, format: "webp_lossless" });
    for (const [name, end] of [["progressive.jpg", lossy], ["opaque.png", lossless]]) {
      const info = byName[name];
      assert.deepEqual(read(info.path), originals[info.path]);
      if (end.status !== 1) continue; // a WebP not smaller than the original is refused
      const webp = read(path.join(out, `${name}.webp`));
      assert.equal(webp.subarray(0, 4).toString(), "RIFF");
      assert.equal(webp.subarray(8, 12).toString(), "WEBP");
    }
  });

  test("target size, with and without dimensions", async () => {
    const plain = path.join(work, "target");
    const sized = path.join(work, "target-sized");
    const camera = byName["camera.jpg"];
    const [bySize] = await compress(["camera.jpg"], { outputDir: plain, targetSize: 3000n });
    const [byBoth] = await compress(["camera.jpg"],
      { outputDir: sized, targetSize: 3000n, targetWidth: 80n, targetHeight: 60n });
    for (const [dir, end] of [[plain, bySize], [sized, byBoth]]) {
      assert.deepEqual(read(camera.path), originals[camera.path]);
      if (end.status === 1) {
        assert.equal(BigInt(fs.statSync(path.join(dir, "camera.jpg")).size), end.compressedSize);
      } else {
        assert.ok(end.error.length > 0);
      }
    }
  });

  test("Restore puts the original back; Remove forgets the image and keeps its file", async () => {
    const big = byName["big.jpg"];
    assert.equal((await client.restore({ ids: [big.id] })).success, true);
    assert.deepEqual(read(big.path), originals[big.path]);
    assert.equal((await get(big.id, "compressed")).status, 404);

    const photo = byName["photo.jpg"];
    assert.equal((await client.remove({ ids: [photo.id] })).success, true);
    assert.equal((await get(photo.id, "original")).status, 404);
    assert.deepEqual(read(photo.path), originals[photo.path]);
  });

  test("CompressSync answers with the result, or UNKNOWN with the reason", async () => {
    const source = path.join(work, "sync", "big.jpg");
    fs.mkdirSync(path.dirname(source), { recursive: true });
    fs.copyFileSync(byName["big.jpg"].path, source);
    const out = path.join(work, "sync-out");
    fs.mkdirSync(out);
    const res = await client.compressSync({ path: source, options: { outputDir: out } });
    assert.equal(res.status, 0); // SUCCESS
    assert.equal(res.type, "jpg");
    assert.equal(BigInt(fs.statSync(res.compressedPath).size), res.compressedSize);
    assert.equal(path.dirname(path.resolve(res.compressedPath)), out);

    const fake = path.join(work, "sync", "fake.png");
    fs.writeFileSync(fake, "this is text, not a PNG");
    await assert.rejects(client.compressSync({ path: fake }), (err) => {
      assert.ok(err instanceof ConnectError, String(err));
      assert.equal(err.code, Code.Unknown);
      assert.equal(err.rawMessage, "FORMAT_NOT_SUPPORTED");
      return true;
    });
    assert.equal(fs.readFileSync(fake, "utf8"), "this is text, not a PNG");
  });
});
