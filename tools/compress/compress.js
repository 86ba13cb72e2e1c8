// Command-line client of the service: includes a folder, compresses it and prints what it saved.
// Run through scripts/compress.sh, which starts the service when nothing answers on the port.
// An output folder ends up complete: an image not made smaller is there as a copy of its original.
import path from "node:path";
import fs from "node:fs";
import { parseArgs } from "node:util";

import { createClient } from "@connectrpc/connect";
import { createGrpcWebTransport } from "@connectrpc/connect-node";

import { Service } from "./gen/rpc_pb.js";
import { human, savedPercent, ssimText } from "./figures.js";
import { identities, isInputFolder, keepOriginal, resultPath } from "./originals.js";
import { writeReport } from "./report.js";

const usage = `usage: compress.sh DIR [--out DIR | --in-place] [--webp lossy|lossless | --avif]
                     [--target-size 200k [--width W --height H]] [--keep-dates]
                     [--report FILE.html [--report-budget 32m]] [--port 8080]`;

function fail(message) {
  console.error(message);
  process.exit(2);
}

// "200k", "1.5m", "90000": bytes (k and m are powers of 1024).
function parseSize(text, flag = "target-size") {
  const m = /^(\d+(?:\.\d+)?)([kKmM]?)$/.exec(text ?? "");
  if (!m) fail(`--${flag}: not a size: ${text}`);
  const unit = { "": 1, k: 1024, m: 1024 * 1024 }[m[2].toLowerCase()];
  return BigInt(Math.round(Number(m[1]) * unit));
}

function parseCount(name, text) {
  if (text === undefined) return 0n;
  if (!/^\d+$/.test(text)) fail(`--${name}: not a number: ${text}`);
  return BigInt(text);
}

// A new folder beside `dir`: "photos-compressed", then "photos-compressed-2", ...
function freshOutDir(dir) {
  const base = `${dir}-compressed`;
  for (let i = 1; ; i++) {
    const candidate = i === 1 ? base : `${base}-${i}`;
    if (!fs.existsSync(candidate)) return candidate;
  }
}

function bar(done, total, label) {
  const width = 30;
  const filled = total === 0 ? width : Math.round((done / total) * width);
  const line = `[${"#".repeat(filled)}${".".repeat(width - filled)}] ${done}/${total} ${label}`;
  if (process.stdout.isTTY) {
    process.stdout.write(`\r${line.slice(0, process.stdout.columns - 1).padEnd(process.stdout.columns - 1)}`);
  }
}

const { values, positionals } = parseArgs({
  allowPositionals: true,
  options: {
    out: { type: "string" }, "in-place": { type: "boolean" }, webp: { type: "string" },
    avif: { type: "boolean" }, "keep-dates": { type: "boolean" },
    report: { type: "string" }, "report-budget": { type: "string" },
    "target-size": { type: "string" }, width: { type: "string" }, height: { type: "string" },
    port: { type: "string", default: process.env.PORT || "8080" }, help: { type: "boolean" },
  },
});
if (values.help || positionals.length !== 1) fail(usage);
const dir = path.resolve(positionals[0]);
if (!fs.statSync(dir, { throwIfNoEntry: false })?.isDirectory()) fail(`not a folder: ${dir}`);
if (values["in-place"] && values.out) fail("--out and --in-place exclude each other");
if (values.webp && !["lossy", "lossless"].includes(values.webp)) fail("--webp: lossy or lossless");
// One result per image: the service writes a single format.
if (values.webp && values.avif) fail("--webp and --avif exclude each other: choose one output format");
// A page, never a picture: a slip such as --report photo.jpg must not write over a photo.
const reportFile = values.report === undefined ? "" : path.resolve(values.report);
if (values.report !== undefined && !/\.html?$/i.test(reportFile)) fail("--report: the file must end in .html");
if (reportFile && !fs.statSync(path.dirname(reportFile), { throwIfNoEntry: false })?.isDirectory()) {
  fail(`--report: no folder ${path.dirname(reportFile)}`);
}
if (values["report-budget"] && !reportFile) fail("--report-budget needs --report");
const reportBudget = Number(parseSize(values["report-budget"] ?? "32m", "report-budget"));
if ((values.width || values.height) && !values["target-size"]) fail("--width/--height need --target-size");

const outputDir = values["in-place"] ? "" : path.resolve(values.out ?? freshOutDir(dir));
const options = {
  outputDir,
  format: values.webp ? `webp_${values.webp}` : values.avif ? "avif_lossy" : "",
  keepDates: Boolean(values["keep-dates"]),
  targetSize: values["target-size"] ? parseSize(values["target-size"]) : 0n,
  targetWidth: parseCount("width", values.width),
  targetHeight: parseCount("height", values.height),
};

const baseUrl = `http://127.0.0.1:${values.port}`;
const client = createClient(Service, createGrpcWebTransport({ baseUrl, httpVersion: "1.1" }));

// Subscribe first: events of a compression nobody listens to are lost.
const abort = new AbortController();
const ends = new Map(); // id -> final event
const waiting = new Map(); // id -> resolve
let current = "";
const listening = (async () => {
  try {
    for await (const e of client.compressProgress({}, { signal: abort.signal })) {
      if (e.status === 0) {
        current = e.id;
        continue;
      }
      ends.set(e.id, e);
      waiting.get(e.id)?.();
    }
  } catch (err) {
    if (!abort.signal.aborted) throw err;
  }
})();

let images = [];
for await (const m of client.include({ paths: [dir] })) {
  if (m.done) images = m.images;
  else bar(0, 0, `scanning: ${m.included} found, ${m.sampleName}`);
}
if (process.stdout.isTTY) process.stdout.write("\n");
if (images.length === 0) {
  console.log("No new images: the folder holds none, or this service registered them before " +
    "(restart it to compress them again).");
  if (reportFile) console.log("no report written: nothing to compare");
  abort.abort();
  await listening;
  process.exit(0);
}

const names = new Map(images.map((i) => [i.id, path.relative(dir, i.path)]));
// Files this service compressed in place in an earlier run come back as compressed: only the
// others are sent.
const earlier = new Set(images.filter((i) => i.compressedSize > 0n).map((i) => i.id));
const todo = images.filter((i) => !earlier.has(i.id));
const finished = Promise.all(todo.map((i) => new Promise((resolve) => {
  if (ends.has(i.id)) resolve();
  else waiting.set(i.id, resolve);
})));
await new Promise((r) => setTimeout(r, 200)); // let the subscription settle on the server
// The service writes into an existing folder only.
if (outputDir) fs.mkdirSync(outputDir, { recursive: true });
console.log(`Compressing ${todo.length} images ${outputDir ? `into ${outputDir}` : "in place"}` +
  (earlier.size > 0 ? ` (${earlier.size} compressed in place earlier)` : ""));
if (todo.length > 0) await client.compress({ ids: todo.map((i) => i.id), options });
const timer = setInterval(() => bar(ends.size, todo.length, names.get(current) ?? ""), 100);
await finished;
clearInterval(timer);
bar(ends.size, todo.length, "done");
if (process.stdout.isTTY) process.stdout.write("\n");
abort.abort();
await listening;

// An image the service did not make smaller gets its original in the output folder, so that the
// folder is complete: copied[id] says whether that worked, or why not.
const smaller = (i) => {
  const e = earlier.has(i.id) ? null : ends.get(i.id);
  return e?.status === 1 && e.compressedSize < i.originalSize;
};
const copied = new Map();
if (outputDir && !isInputFolder(outputDir, dir)) {
  const keep = {
    included: identities(images.map((i) => i.path)),
    results: new Set(todo.filter(smaller).map((i) => resultPath(outputDir, i.path, options.format))),
  };
  for (const i of todo.filter((i) => !smaller(i))) {
    try {
      keepOriginal(i.path, outputDir, options.format, keep);
      copied.set(i.id, "original copied");
    } catch (err) {
      copied.set(i.id, `original not copied: ${err.message}`);
      process.exitCode = 1;
    }
  }
}

// What became of each image: resultSize is undefined where the original stays, note says why.
const outcomes = images.map((i) => {
  const e = earlier.has(i.id) ? { status: 1, compressedSize: i.compressedSize } : ends.get(i.id);
  const ok = earlier.has(i.id) || smaller(i);
  return {
    id: i.id, name: names.get(i.id), originalSize: i.originalSize, earlier: earlier.has(i.id),
    resultSize: ok ? e.compressedSize : undefined, ssim: ok ? e.ssim : undefined,
    note: ok ? "" : `kept (${[e.error, copied.get(i.id)].filter(Boolean).join(", ")})`,
  };
});

// The table: every file's size before and after.
let before = 0n;
let after = 0n;
const rows = outcomes.map((o) => {
  const ok = o.resultSize !== undefined;
  before += o.originalSize;
  after += ok ? o.resultSize : o.originalSize;
  const result = ok ? human(o.resultSize) + (o.earlier ? " (earlier)" : "") : o.note;
  return [o.name, human(o.originalSize), result, ok ? savedPercent(o.originalSize, o.resultSize) : "",
    ssimText(o.ssim)];
});
rows.unshift(["file", "before", "after", "saved", "SSIM"]);
const widths = rows[0].map((_, c) => Math.max(...rows.map((r) => r[c].length)));
for (const r of rows) console.log(r.map((cell, c) => (c === 0 ? cell.padEnd(widths[c]) : cell.padStart(widths[c]))).join("  "));
const pct = before === 0n ? 0 : (Number(before - after) * 100) / Number(before);
const total = `total: ${human(before)} -> ${human(after)}, saved ${human(before - after)} (${pct.toFixed(1)}%)`;
console.log(total);

if (reportFile) {
  const where = outputDir ? `into ${path.basename(outputDir)}` : "in place";
  const format = options.format ? `, as ${options.format}` : "";
  try {
    const embedded = await writeReport(reportFile, {
      baseUrl, budget: reportBudget, outcomes,
      title: `Compression of ${path.basename(dir)}`,
      summary: [`${images.length} images, compressed ${where}${format}.`, total],
    });
    console.log(`report: ${reportFile} (pictures of ${embedded} of ${outcomes.length} images)`);
  } catch (err) {
    console.error(`report not written: ${err.message}`);
    process.exitCode = 1;
  }
}
