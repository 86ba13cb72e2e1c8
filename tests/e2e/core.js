// Starts the built service binary on a free loopback port for a test file and stops it after.
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

// The binary under test; CTest passes its path.
export const corePath = process.env.PELVO_CORE;

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Resolves once GET /info answers, so tests never race the listener.
async function waitReady(baseUrl, child, output) {
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) {
      throw new Error(`core exited with ${child.exitCode}:\n${output.join("")}`);
    }
    try {
      const res = await fetch(`${baseUrl}/info`);
      if (res.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`core did not answer /info:\n${output.join("")}`);
}

// Starts core on a free port; `binDir` and `cacheDir` are passed on when given. Core runs in a
// fresh temporary folder, removed by stop() unless PELVO_KEEP is set: without -cacheDir (or with a relative one) its cache
// folder and lock land there, not in the folder the tests run from.
export async function startCore({ binDir, cacheDir } = {}) {
  if (!corePath) throw new Error("PELVO_CORE must name the core binary");
  const port = await freePort();
  const output = [];
  const args = ["-port", String(port)];
  if (binDir) args.push("-binDir", binDir);
  if (cacheDir) args.push("-cacheDir", cacheDir);
  const workDir = fs.mkdtempSync(path.join(os.tmpdir(), "pelvo-core-"));
  const child = spawn(corePath, args, { cwd: workDir, stdio: ["ignore", "pipe", "pipe"] });
  child.stdout.on("data", (d) => output.push(d.toString()));
  child.stderr.on("data", (d) => output.push(d.toString()));
  child.once("error", (err) => output.push(`${err}\n`)); // no process: waitReady reports it
  const stop = async () => {
    // exitCode stays null for a child ended by a signal; signalCode tells that one.
    if (child.pid !== undefined && child.exitCode === null && child.signalCode === null) {
      const exited = new Promise((r) => child.once("exit", r));
      child.kill("SIGTERM");
      await exited;
    }
    if (!process.env.PELVO_KEEP) fs.rmSync(workDir, { recursive: true, force: true });
  };
  const baseUrl = `http://127.0.0.1:${port}`;
  try {
    await waitReady(baseUrl, child, output);
  } catch (err) {
    await stop(); // a core that never answered is not left running
    throw err;
  }
  return { baseUrl, output, stop };
}
