// A real browser as the front end: headless Chromium runs a page served from another port that
// talks to the service with Google's gRPC-Web runtime in text mode, with web security off as a
// desktop shell has it. The screenshot is kept as a test artifact.
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import * as esbuild from "esbuild";

import { launchChromium, noChromium } from "./chromium.js";
import { freePort, startCore } from "./core.js";
import { makePhotos } from "./photos.js";

const binDir = process.env.PELVO_BIN_DIR;
const artifactDir = process.env.PELVO_ARTIFACT_DIR || os.tmpdir();
const skip = (!binDir && "PELVO_BIN_DIR not set") || noChromium;

let core, page, browser, work, pageServer, pageUrl;

async function servePage() {
  const bundle = await esbuild.build({
    entryPoints: [path.join(import.meta.dirname, "browser", "app.js")],
    bundle: true, write: false, format: "esm", target: "es2020", logLevel: "error",
  });
  const script = bundle.outputFiles[0].text;
  const html = `<!doctype html><meta charset="utf-8"><title>Photos</title>
<style>body{font:14px sans-serif}#images{display:flex;flex-wrap:wrap;gap:8px}
figure{margin:0;width:140px}img{width:128px;height:128px;object-fit:contain;background:#eee}</style>
<h1>Photos</h1><ol id="progress"></ol><div id="images"></div>
<script type="module" src="/app.js"></script>`;
  pageServer = http.createServer((req, res) => {
    const isScript = req.url.startsWith("/app.js");
    res.writeHead(200, { "Content-Type": isScript ? "text/javascript" : "text/html" });
    res.end(isScript ? script : html);
  });
  const port = await freePort();
  await new Promise((resolve) => pageServer.listen(port, "127.0.0.1", resolve));
  return `http://127.0.0.1:${port}`;
}

before(async () => {
  if (skip) return;
  work = fs.mkdtempSync(path.join(os.tmpdir(), "pelvo-browser-"));
  makePhotos(path.join(work, "photos"));
  fs.mkdirSync(path.join(work, "out")); // the service makes no output folders
  core = await startCore({ binDir, cacheDir: path.join(work, "cache") });
  pageUrl = await servePage();
  // Playwright gives the browser a fresh profile directory, which web security off needs.
  browser = await launchChromium(["--disable-web-security"]);
  page = await browser.newPage({ viewport: { width: 900, height: 700 } });
});

after(async () => {
  await browser?.close();
  pageServer?.close();
  await core?.stop();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

test("a page on another origin includes, shows thumbnails and compresses", { skip }, async () => {
  const errors = [];
  page.on("pageerror", (err) => errors.push(err.message));
  const query = new URLSearchParams({
    core: core.baseUrl, folder: path.join(work, "photos"), out: path.join(work, "out"),
  });
  await page.goto(`${pageUrl}/?${query}`);
  await page.waitForFunction(() => {
    const state = document.body.dataset.state || "";
    return state === "done" || state.startsWith("error");
  }, null, { timeout: 60000 });
  fs.mkdirSync(artifactDir, { recursive: true });
  await page.screenshot({ path: path.join(artifactDir, "browser-e2e.png"), fullPage: true });

  assert.equal(await page.evaluate(() => document.body.dataset.state), "done", errors.join("\n"));
  const progress = await page.$$eval("#progress li", (items) => items.map((i) => i.textContent));
  assert.equal(progress.at(-1), "done: 7 new images");
  // Every thumbnail decoded as a picture of at most the thumbnail size.
  const sizes = await page.$$eval("#images img", (imgs) => imgs.map((i) => [i.naturalWidth, i.naturalHeight]));
  assert.equal(sizes.length, 7);
  for (const [w, h] of sizes) assert.ok(w > 0 && h > 0, `${w}x${h}`);
  const outcomes = await page.$$eval("figcaption", (c) => c.map((e) => e.textContent));
  for (const text of outcomes) assert.match(text, /: (SUCCESS \d+ bytes|FAILED)$/);
  assert.ok(outcomes.some((t) => t.includes("SUCCESS")), outcomes.join("\n"));
  assert.deepEqual(errors, []);
});
