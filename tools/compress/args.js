// The client's arguments, checked whole before anything starts: a mistake costs nothing.
// Run alone (`node args.js ARGS...`, as scripts/compress.sh does before it starts a service), it
// prints the port the client will use and exits 0, or prints why not and exits 2.
import fs from "node:fs";
import path from "node:path";
import { parseArgs } from "node:util";
import { pathToFileURL } from "node:url";

export const usage = `usage: compress.sh DIR [--out DIR | --in-place] [--webp lossy|lossless | --avif]
                     [--target-size 200k [--width W --height H]] [--keep-dates]
                     [--report FILE.html [--report-budget 32m]] [--port 8080]
       compress.sh DIR --restore [--port 8080]`;

// A mistake in the arguments: its message is for the user, the status is 2.
export class UsageError extends Error {}

function fail(message) {
  throw new UsageError(message);
}

// "200k", "1.5m", "90000": bytes (k and m are powers of 1024).
function parseSize(text, flag) {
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

const isFolder = (p) => Boolean(fs.statSync(p, { throwIfNoEntry: false })?.isDirectory());

// The flags that say how to compress, none of which means anything to --restore.
const kCompressionFlags = ["out", "in-place", "webp", "avif", "keep-dates", "report", "report-budget",
  "target-size", "width", "height"];

// What the client is asked to do, from its command line (without the node and script names):
//   { dir, port, restore: true }, or
//   { dir, port, restore: false, outputDir ("" in place), options (CompressOptions fields),
//     reportFile ("" for none), reportBudget (bytes) }.
// Throws a UsageError for anything wrong, before any file is touched.
export function parseArguments(argv, env = process.env) {
  let parsed;
  try {
    parsed = parseArgs({
      args: argv,
      allowPositionals: true,
      options: {
        out: { type: "string" }, "in-place": { type: "boolean" }, webp: { type: "string" },
        avif: { type: "boolean" }, "keep-dates": { type: "boolean" },
        report: { type: "string" }, "report-budget": { type: "string" },
        "target-size": { type: "string" }, width: { type: "string" }, height: { type: "string" },
        restore: { type: "boolean" },
        port: { type: "string", default: env.PORT || "8080" }, help: { type: "boolean" },
      },
    });
  } catch (err) {
    fail(`${err.message}\n${usage}`); // an unknown flag, or one without its value
  }
  const { values, positionals } = parsed;
  if (values.help || positionals.length !== 1) fail(usage);
  const port = values.port;
  if (!/^\d+$/.test(port) || Number(port) < 1 || Number(port) > 65535) fail(`--port: not a port: ${port}`);
  const dir = path.resolve(positionals[0]);
  if (!isFolder(dir)) fail(`not a folder: ${dir}`);

  if (values.restore) {
    const others = kCompressionFlags.filter((flag) => values[flag] !== undefined);
    if (others.length > 0) fail(`--restore takes no ${others.map((f) => `--${f}`).join(", ")}: it undoes what was done`);
    return { dir, port, restore: true };
  }

  if (values["in-place"] && values.out) fail("--out and --in-place exclude each other");
  if (values.out !== undefined && fs.existsSync(path.resolve(values.out)) && !isFolder(path.resolve(values.out))) {
    fail(`--out: not a folder: ${path.resolve(values.out)}`);
  }
  if (values.webp && !["lossy", "lossless"].includes(values.webp)) fail("--webp: lossy or lossless");
  // One result per image: the service writes a single format.
  if (values.webp && values.avif) fail("--webp and --avif exclude each other: choose one output format");
  // A page, never a picture: a slip such as --report photo.jpg must not write over a photo.
  const reportFile = values.report === undefined ? "" : path.resolve(values.report);
  if (values.report !== undefined && !/\.html?$/i.test(reportFile)) fail("--report: the file must end in .html");
  if (reportFile && !isFolder(path.dirname(reportFile))) fail(`--report: no folder ${path.dirname(reportFile)}`);
  if (values["report-budget"] && !reportFile) fail("--report-budget needs --report");
  const reportBudget = Number(parseSize(values["report-budget"] ?? "32m", "report-budget"));
  if ((values.width || values.height) && !values["target-size"]) fail("--width/--height need --target-size");

  const outputDir = values["in-place"] ? "" : path.resolve(values.out ?? freshOutDir(dir));
  const options = {
    outputDir,
    format: values.webp ? `webp_${values.webp}` : values.avif ? "avif_lossy" : "",
    keepDates: Boolean(values["keep-dates"]),
    targetSize: values["target-size"] ? parseSize(values["target-size"], "target-size") : 0n,
    targetWidth: parseCount("width", values.width),
    targetHeight: parseCount("height", values.height),
  };
  return { dir, port, restore: false, outputDir, options, reportFile, reportBudget };
}

// The arguments, or the end of the process: the message on standard error, status 2.
export function argumentsOrExit(argv) {
  try {
    return parseArguments(argv);
  } catch (err) {
    if (!(err instanceof UsageError)) throw err;
    console.error(err.message);
    process.exit(2);
  }
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? "").href) {
  console.log(argumentsOrExit(process.argv.slice(2)).port);
}
