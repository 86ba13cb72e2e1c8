// The service through a real gRPC-Web client, as the desktop front end talks to it.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { createClient } from "@connectrpc/connect";
import { createGrpcWebTransport } from "@connectrpc/connect-node";

import { Service } from "./gen/rpc_pb.js";
import { startCore } from "./core.js";

describe("service over gRPC-Web", () => {
  let core;
  let client;

  before(async () => {
    core = await startCore();
    const transport = createGrpcWebTransport({ baseUrl: core.baseUrl, httpVersion: "1.1" });
    client = createClient(Service, transport);
  });

  after(async () => {
    await core?.stop();
  });

  test("SubscribeTick sends the time in seconds once a second until cancelled", async () => {
    const started = Date.now();
    const ticks = [];
    const arrivals = [];
    const abort = new AbortController();
    for await (const tick of client.subscribeTick({}, { signal: abort.signal })) {
      ticks.push(tick.timestamp);
      arrivals.push(Date.now());
      if (ticks.length === 2) break; // leaving the loop cancels the call
    }
    assert.equal(ticks.length, 2);
    for (const ts of ticks) {
      // bigint seconds, close to the wall clock (milliseconds would be 1000 times larger)
      assert.equal(typeof ts, "bigint");
      const delta = Number(ts) - Math.floor(Date.now() / 1000);
      assert.ok(Math.abs(delta) <= 5, `timestamp ${ts} is not now in seconds`);
    }
    const step = Number(ticks[1] - ticks[0]);
    assert.ok(step >= 1 && step <= 2, `ticks ${ticks} are not about a second apart`);
    // generous bounds: the first tick waits about a second, not zero and not much longer
    assert.ok(arrivals[0] - started >= 500, "first tick came without the one-second wait");
    assert.ok(arrivals[1] - arrivals[0] >= 500, "second tick came too early");
  });

  test("the service still answers after a cancelled stream", async () => {
    const res = await fetch(`${core.baseUrl}/info`);
    assert.equal(res.status, 200);
    assert.equal(res.headers.get("content-type"), "application/json; charset=utf-8");
    assert.deepEqual(await res.json(), { ack: true });
  });

  // The client's protobuf runtime refuses a whole answer over one string that is not UTF-8: a
  // Latin-1 name from an old disk must not hide the rest of its folder.
  test("Include of a folder with Latin-1 names answers with the other images", async () => {
    const work = fs.mkdtempSync(path.join(os.tmpdir(), "pelvo-latin1-"));
    try {
      // A path as bytes: texts in UTF-8, arrays as the raw bytes of a Latin-1 name.
      const bytePath = (...parts) => Buffer.concat(parts.map((part) => Buffer.from(part)));
      const folder = path.join(work, "photos");
      fs.mkdirSync(folder);
      fs.writeFileSync(path.join(folder, "a.jpg"), "x");
      fs.writeFileSync(bytePath(folder, "/caf", [0xe9], ".jpg"), "x");
      fs.mkdirSync(bytePath(folder, "/d", [0xe9], "j", [0xe0]));
      fs.writeFileSync(bytePath(folder, "/d", [0xe9], "j", [0xe0], "/inside.png"), "x");
      fs.writeFileSync(path.join(folder, "\u00e9t\u00e9.gif"), "x");
      fs.writeFileSync(path.join(folder, "z.png"), "x");

      const messages = [];
      for await (const m of client.include({ paths: [folder] })) messages.push(m);
      const last = messages.at(-1);
      assert.equal(last.done, true);
      assert.deepEqual(
        last.images.map((image) => path.relative(folder, image.path)),
        ["a.jpg", "z.png", "\u00e9t\u00e9.gif"],
      );
      assert.equal(last.included, 3n);
      assert.ok(last.images.every((image) => image.originalSize === 1n));
      // The log names what was left out, its bad bytes escaped.
      const log = core.output.join("");
      assert.match(log, /caf\\xe9\.jpg/);
      assert.match(log, /d\\xe9j\\xe0/);
    } finally {
      fs.rmSync(work, { recursive: true, force: true });
    }
  });

  test("identifiers that are not registered are skipped, and the call succeeds", async () => {
    assert.equal((await client.compress({ ids: [424242n] })).success, true);
    assert.equal((await client.restore({ ids: [424242n] })).success, true);
    assert.equal((await client.remove({ ids: [424242n] })).success, true);
  });
});

