// The service through a real gRPC-Web client, as the desktop front end talks to it.
import assert from "node:assert/strict";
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

  test("identifiers that are not registered are skipped, and the call succeeds", async () => {
    assert.equal((await client.compress({ ids: [424242n] })).success, true);
    assert.equal((await client.restore({ ids: [424242n] })).success, true);
    assert.equal((await client.remove({ ids: [424242n] })).success, true);
  });
});

