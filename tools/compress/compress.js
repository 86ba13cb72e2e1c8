// Command-line client of the service: includes a folder, compresses it and prints what it saved,
// or (--restore) puts back the originals of the images it compressed in place.
// Run through scripts/compress.sh, which checks the arguments (args.js) and then starts the
// service when nothing answers on the port.
// An output folder ends up complete: an image not made smaller is there as a copy of its original.
import path from "node:path";
import fs from "node:fs";

import { createClient } from "@connectrpc/connect";
import { createGrpcWebTransport } from "@connectrpc/connect-node";

import { argumentsOrExit } from "./args.js";
import { Service } from "./gen/rpc_pb.js";
import { human, printTable, savedPercent, ssimText } from "./figures.js";
import { registerFolder } from "./folder.js";
import { KnownImages } from "./known.js";
import { identities, isInputFolder, keepOriginal, resultPath } from "./originals.js";
import { writeReport } from "./report.js";
import { restoreFolder } from "./restore.js";

function bar(done, total, label) {
  const width = 30;
  const filled = total === 0 ? width : Math.round((done / total) * width);
  const line = `[${"#".repeat(filled)}${".".repeat(width - filled)}] ${done}/${total} ${label}`;
  if (process.stdout.isTTY) {
    process.stdout.write(`\r${line.slice(0, process.stdout.columns - 1).padEnd(process.stdout.columns - 1)}`);
  }
}

const { dir, port, restore, outputDir, options, reportFile, reportBudget } = argumentsOrExit(process.argv.slice(2));
const baseUrl = `http://127.0.0.1:${port}`;
const client = createClient(Service, createGrpcWebTransport({ baseUrl, httpVersion: "1.1" }));

const known = new KnownImages(port);

// The folder's images, each once, those compressed in place (by any earlier run of this service
// or of one before it) with compressedSize > 0: the same answer whether or not the service was
// started again since.
async function folderImages() {
  const { images, unlisted } = await registerFolder({
    client, baseUrl, dir, known,
    progress: (m) => bar(0, 0, `scanning: ${m.included} found, ${m.sampleName}`),
  });
  if (process.stdout.isTTY) process.stdout.write("\n");
  if (unlisted > 0) {
    console.log(`${unlisted} image${unlisted === 1 ? "" : "s"} of the folder registered with this service ` +
      "under an identifier this client no longer knows: left out (a restart of the service shows them)");
  }
  const names = new Map(images.map((i) => [i.id, path.relative(dir, i.path)]));
  return { images, names };
}

function noImages() {
  console.log(`No images in ${dir}: it holds none the service takes, or another client of this ` +
    "service registered them (this client finds again only the images it registered).");
}

async function restoreRun() {
  const { images, names } = await folderImages();
  if (images.length === 0) return noImages();
  if (!await restoreFolder({ client, dir, images, names, known })) process.exitCode = 1;
}

async function compressRun() {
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
  const stopListening = async () => {
    abort.abort();
    await listening;
  };

  let images, names;
  try {
    ({ images, names } = await folderImages());
  } catch (err) {
    await stopListening();
    throw err;
  }
  if (images.length === 0) {
    noImages();
    if (reportFile) console.log("no report written: nothing to compare");
    return stopListening();
  }

  // Images compressed in place before are not sent again: only the others are.
  const earlier = new Set(images.filter((i) => i.compressedSize > 0n).map((i) => i.id));
  const todo = images.filter((i) => !earlier.has(i.id));
  const finished = Promise.all(todo.map((i) => new Promise((resolve) => {
    if (ends.has(i.id)) resolve();
    else waiting.set(i.id, resolve);
  })));
  await new Promise((r) => setTimeout(r, 200)); // let the subscription settle on the server
  // The service writes into an existing folder only.
  if (outputDir && todo.length > 0) fs.mkdirSync(outputDir, { recursive: true });
  console.log(`Compressing ${todo.length} images ${outputDir ? `into ${outputDir}` : "in place"}` +
    (earlier.size > 0 ? ` (${earlier.size} compressed in place earlier)` : ""));
  if (todo.length > 0) await client.compress({ ids: todo.map((i) => i.id), options });
  const timer = setInterval(() => bar(ends.size, todo.length, names.get(current) ?? ""), 100);
  await finished;
  clearInterval(timer);
  bar(ends.size, todo.length, "done");
  if (process.stdout.isTTY) process.stdout.write("\n");
  await stopListening();

  // Which results now stand in place of their originals, for a later run (and --restore).
  const replacing = (i) => !outputDir || isInputFolder(outputDir, path.dirname(i.path));
  for (const i of todo) known.compressedInPlace(i.path, ends.get(i.id)?.status === 1 && replacing(i));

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
  printTable(rows);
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
}

try {
  await (restore ? restoreRun() : compressRun());
} finally {
  known.save();
}
