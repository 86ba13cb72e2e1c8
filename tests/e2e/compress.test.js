// The command-line client (tools/compress) against a real service: with --out, the output folder
// ends up complete and holds no file larger than its original; --restore gives back every original
// replaced in place; a second run in the same service shows what one after a restart shows; bad
// arguments cost nothing.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { promisify } from "node:util";
import { after, before, describe, test } from "node:test";

import { distinctColours, launchChromium, noChromium } from "./chromium.js";
import { freePort, startCore } from "./core.js";
import { magick } from "./photos.js";
import { human } from "../../tools/compress/figures.js";
import { writeReport } from "../../tools/compress/report.js";

const binDir = process.env.PELVO_BIN_DIR;
const artifactDir = process.env.PELVO_ARTIFACT_DIR || os.tmpdir();
const client = path.resolve(import.meta.dirname, "../../tools/compress/compress.js");
const script = path.resolve(import.meta.dirname, "../../scripts/compress.sh");
const testdata = path.resolve(import.meta.dirname, "../../testdata");

// The client notes the images it registered under $XDG_STATE_HOME: this file's own, never the
// user's.
process.env.XDG_STATE_HOME = fs.mkdtempSync(path.join(os.tmpdir(), "pelvo-client-state-"));
after(() => fs.rmSync(process.env.XDG_STATE_HOME, { recursive: true, force: true }));

// Runs the client to its end: its exit status and output, whatever the status.
async function runClient(args) {
  try {
    const { stdout, stderr } = await promisify(execFile)(process.execPath, [client, ...args]);
    return { code: 0, stdout, stderr };
  } catch (err) {
    if (typeof err.code !== "number") throw err;
    return { code: err.code, stdout: err.stdout, stderr: err.stderr };
  }
}

// The restore table's rows by file name: { result, original, outcome } as printed.
function restoreRows(stdout) {
  const lines = stdout.split("\n");
  const header = lines.findIndex((l) => /^file\s+result\s+original\s+restore$/.test(l));
  const rows = new Map();
  if (header < 0) return rows;
  for (const line of lines.slice(header + 1)) {
    if (line.startsWith("restored ")) break;
    const m = /^(.*?)\s{2,}(\d.*?B)\s{2,}(\d.*?B)\s{2}(\S.*)$/.exec(line);
    assert.ok(m, `not a restore row: ${line}`);
    rows.set(m[1], { result: m[2], original: m[3], outcome: m[4] });
  }
  return rows;
}

// Every file of a folder (sub-folders included), by name relative to it: its bytes.
function folderBytes(dir) {
  return Object.fromEntries(fs.readdirSync(dir, { recursive: true }).sort()
    .filter((name) => fs.statSync(path.join(dir, name)).isFile())
    .map((name) => [name, fs.readFileSync(path.join(dir, name))]));
}

// The final table's rows by file name: { before, after, saved, ssim } as printed.
function tableRows(stdout) {
  const lines = stdout.split("\n");
  const header = lines.findIndex((l) => /^file\s+before\s+after\s+saved\s+SSIM$/.test(l));
  assert.ok(header >= 0, `no table header in:\n${stdout}`);
  const rows = new Map();
  for (const line of lines.slice(header + 1)) {
    if (line.startsWith("total:")) break;
    const m = /^(.*?)\s{2,}(\d.*?B)\s{2,}(.*?)\s{2,}(?:(\d+\.\d%)\s{2,})?(-|\d\.\d{4})$/.exec(line);
    assert.ok(m, `not a table row: ${line}`);
    rows.set(m[1], { before: m[2], after: m[3], saved: m[4], ssim: m[5] });
  }
  return rows;
}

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
    // A lossy AVIF of a tiny JPEG is larger than it: only big.jpg keeps its result.
    { name: "lossy AVIF", args: ["--avif"], out: { "big.jpg.avif": "smaller", "tiny.jpg": "original" } },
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
        const original = originals[file.replace(/\.(webp|avif)$/, "")];
        const written = fs.readFileSync(path.join(out, file));
        if (kind === "original") {
          assert.deepEqual(written, original, `${file} is not a copy of the original`);
          const row = stdout.split("\n").find((line) => line.startsWith(file));
          assert.match(row ?? "", /kept \(.*original copied\)/, stdout);
        } else {
          assert.ok(written.length < original.length, `${file}: ${written.length} bytes`);
          if (file.endsWith(".avif")) assert.equal(written.subarray(4, 12).toString(), "ftypavif", file);
        }
      }
      for (const [file, bytes] of Object.entries(originals)) {
        assert.deepEqual(fs.readFileSync(path.join(input, file)), bytes, `${file} changed`);
      }
    });
  }
});

describe("compress.js refuses contradictory flags before touching anything", () => {
  const cases = [
    { args: ["--restore", "--webp", "lossy"], says: /--restore takes no --out, --webp/ },
    { args: ["--webp", "lossy", "--avif"], says: /--webp and --avif exclude each other/ },
    { args: ["--report", "photo.jpg"], says: /--report: the file must end in \.html/ },
    { args: ["--report-budget", "10m"], says: /--report-budget needs --report/ },
    { args: ["--report", "r.html", "--report-budget", "lots"], says: /--report-budget: not a size: lots/ },
  ];
  for (const { args, says } of cases) {
    test(args.join(" "), async () => {
      const work = fs.mkdtempSync(path.join(os.tmpdir(), "pelvo-flags-"));
      try {
        const out = path.join(work, "out");
        // Port 1: nothing answers there, so a client that went on would fail otherwise.
        const { code, stderr } = await runClient([work, "--out", out, "--port", "1", ...args]);
        assert.equal(code, 2, stderr);
        assert.match(stderr, says);
        assert.ok(!fs.existsSync(out), "the output folder was made");
      } finally {
        fs.rmSync(work, { recursive: true, force: true });
      }
    });
  }
});

describe("compress.js --keep-dates", { skip: !binDir && "PELVO_BIN_DIR not set" }, () => {
  let core, work;
  before(async () => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), "pelvo-dates-"));
    core = await startCore({ binDir, cacheDir: path.join(work, "cache") });
  });
  after(async () => {
    await core?.stop();
    if (work && !process.env.PELVO_KEEP) fs.rmSync(work, { recursive: true, force: true });
  });

  test("every file in the output folder has its original's modification time", async () => {
    const input = path.join(work, "in");
    const out = path.join(work, "out");
    makeFolder(input);
    const taken = new Date("2001-02-03T04:05:06Z");
    for (const name of fs.readdirSync(input)) fs.utimesSync(path.join(input, name), taken, taken);
    const port = new URL(core.baseUrl).port;
    const { code, stdout, stderr } = await runClient([input, "--out", out, "--port", port, "--keep-dates"]);
    assert.equal(code, 0, stderr);

    // big.jpg is the service's result, tiny.jpg the client's copy of its original.
    assert.deepEqual(fs.readdirSync(out).sort(), ["big.jpg", "tiny.jpg"], stdout);
    for (const name of ["big.jpg", "tiny.jpg"]) {
      assert.equal(fs.statSync(path.join(out, name)).mtime.toISOString(), taken.toISOString(), name);
    }
  });
});

// The bytes a report page embeds, by file name: { original, result }, each a Buffer or undefined.
function embeddedPictures(html) {
  const rules = new Map([...html.matchAll(/\.(p\w+)\{background-image:url\("data:[^;]+;base64,([^"]+)"\)\}/g)]
    .map((m) => [m[1], Buffer.from(m[2], "base64")]));
  const unescape = (t) => t.replace(/&lt;|&gt;|&quot;|&#39;|&amp;/g,
    (e) => ({ "&lt;": "<", "&gt;": ">", "&quot;": '"', "&#39;": "'", "&amp;": "&" })[e]);
  const pictures = new Map();
  for (const row of html.split('<tr class="image">').slice(1)) {
    const file = unescape(/<td class="file">([^<]*)</.exec(row)[1]);
    const picture = (side) => rules.get(new RegExp(`<td class="${side}">.*?class="crop (p\\w+)"`).exec(row)?.[1]);
    pictures.set(file, { original: picture("original"), result: picture("result") });
  }
  return pictures;
}

// Sizes, saving and similarity as the page shows them, and the boxes its pictures fill.
async function reportRows(page) {
  return page.$$eval("tr.image", (rows) => rows.map((row) => {
    const box = (selector) => {
      const r = row.querySelector(selector)?.getBoundingClientRect();
      return r && { x: r.x, y: r.y + window.scrollY, width: r.width, height: r.height };
    };
    const text = (selector) => row.querySelector(selector).textContent;
    return {
      file: text(".file"), before: text(".before"), after: text(".after"), saved: text(".saved"),
      ssim: text(".ssim"), resultText: text(".result"),
      originalCrop: box(".original .crop"), resultCrop: box(".result .crop") ?? box(".result .missing"),
      thumbnails: row.querySelectorAll(".whole").length,
      // Lines of text in each figure's cell: a wrapped "0.99|89" reads as another figure.
      figureLines: [...row.querySelectorAll("td.num")].map((cell) => {
        const range = document.createRange();
        range.selectNodeContents(cell);
        return new Set([...range.getClientRects()].map((r) => r.top)).size;
      }),
    };
  }));
}

// Mean difference per channel between the centre 256x256 pixels of `picture` (decoded by the
// browser at its own size) and a screenshot of a crop box: near 0 only for a 1:1 centre crop.
async function centreDifference(page, picture, shot) {
  return page.evaluate(async ([pictureUrl, shotUrl]) => {
    const pixels = async (url, side, centred) => {
      const img = new Image();
      img.src = url;
      await img.decode();
      const canvas = document.createElement("canvas");
      canvas.width = side;
      canvas.height = side;
      const x = centred ? (side - img.naturalWidth) / 2 : 0;
      const y = centred ? (side - img.naturalHeight) / 2 : 0;
      canvas.getContext("2d").drawImage(img, Math.round(x), Math.round(y));
      return canvas.getContext("2d").getImageData(0, 0, side, side).data;
    };
    const want = await pixels(pictureUrl, 256, true);
    const got = await pixels(shotUrl, 256, false);
    let sum = 0;
    for (let i = 0; i < want.length; i += 4) {
      for (let c = 0; c < 3; c++) sum += Math.abs(want[i + c] - got[i + c]);
    }
    return sum / ((want.length / 4) * 3);
  }, [`data:image/jpeg;base64,${picture.toString("base64")}`, `data:image/png;base64,${shot.toString("base64")}`]);
}

describe("compress.js --report", { skip: (!binDir && "PELVO_BIN_DIR not set") || noChromium }, () => {
  // A name that is markup if not escaped.
  const oddName = `<b>&'x".png`;
  let core, work, browser, page, blank, input, out, reportFile, stdout, requests;

  before(async () => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), "pelvo-report-"));
    core = await startCore({ binDir, cacheDir: path.join(work, "cache") });
    input = path.join(work, "in");
    out = path.join(work, "out");
    makeFolder(input); // big.jpg is wider than a crop; tiny.jpg is kept
    for (const name of ["camera_le.jpg", "progressive.jpg", "plain.png"]) {
      fs.copyFileSync(path.join(testdata, name), path.join(input, name));
    }
    fs.copyFileSync(path.join(testdata, "srgb.png"), path.join(input, oddName));
    reportFile = path.join(work, "report.html");
    const port = new URL(core.baseUrl).port;
    const run = await runClient([input, "--out", out, "--port", port, "--report", reportFile]);
    assert.equal(run.code, 0, run.stderr);
    stdout = run.stdout;

    browser = await launchChromium();
    page = await browser.newPage({ viewport: { width: 1100, height: 800 } });
    blank = await browser.newPage();
    requests = [];
    page.on("request", (r) => requests.push(r.url()));
    await page.goto(pathToFileURL(reportFile).href);
  });

  after(async () => {
    await browser?.close();
    await core?.stop();
    if (work && !process.env.PELVO_KEEP) fs.rmSync(work, { recursive: true, force: true });
  });

  test("the page stands alone: nothing to fetch but its own data: URLs", () => {
    const html = fs.readFileSync(reportFile, "utf8");
    assert.doesNotMatch(html, /https?:/i);
    assert.doesNotMatch(html, /<(script|link|iframe|object|embed|img)\b/i);
    const urls = [...html.matchAll(/url\(\s*["']?([^"')]{0,16})/g)].map((m) => m[1]);
    assert.ok(urls.length > 0);
    for (const url of urls) assert.match(url, /^data:image\//);
    assert.deepEqual(requests.filter((u) => !/^(file|data):/.test(u)), []);
  });

  test("one row per image, with both sizes, the saving and the SSIM figure of the table", async () => {
    const rows = await reportRows(page);
    const table = tableRows(stdout);
    assert.deepEqual(rows.map((r) => r.file).sort(), fs.readdirSync(input).sort());
    assert.equal(await page.$$eval("b", (found) => found.length), 0, "a file name became markup");
    for (const row of rows) {
      const printed = table.get(row.file);
      assert.ok(printed, `${row.file} is not in the table`);
      assert.equal(row.before, human(fs.statSync(path.join(input, row.file)).size), row.file);
      assert.equal(row.ssim, printed.ssim, row.file);
      if (row.file === "tiny.jpg") {
        assert.deepEqual([row.after, row.saved], ["kept", "-"]);
        assert.match(row.resultText, /no result: kept \(.*original copied\)/);
        continue;
      }
      assert.equal(row.after, human(fs.statSync(path.join(out, row.file)).size), row.file);
      assert.equal(row.saved, printed.saved, row.file);
      // Every result here keeps its original's dimensions, so the service measured each one.
      assert.match(row.ssim, /^[01]\.\d{4}$/, row.file);
      assert.ok(Number(row.ssim) > 0.5 && Number(row.ssim) <= 1, `${row.file}: ${row.ssim}`);
    }
  });

  test("a resized result has no SSIM figure: '-' in the table and on the page", async () => {
    const folder = path.join(work, "resized");
    makeFolder(folder);
    const file = path.join(work, "resized.html");
    const port = new URL(core.baseUrl).port;
    const run = await runClient([folder, "--out", path.join(work, "resized-out"), "--port", port,
      "--target-size", "20k", "--width", "200", "--height", "150", "--report", file]);
    assert.equal(run.code, 0, run.stderr);

    const printed = tableRows(run.stdout).get("big.jpg");
    assert.match(printed?.saved ?? "", /%$/, run.stdout); // resized and kept, yet not measured
    assert.equal(printed.ssim, "-");
    const row = fs.readFileSync(file, "utf8").split('<tr class="image">').find((r) => r.includes(">big.jpg<"));
    assert.match(row, /<td class="num ssim">-<\/td>/);
  });

  test("originals and results side by side at one scale, thumbnails shown, pictures not blank", async (t) => {
    fs.mkdirSync(artifactDir, { recursive: true });
    const screenshot = path.join(artifactDir, "compress-report.png");
    await page.screenshot({ path: screenshot, fullPage: true });
    t.diagnostic(`report screenshot: ${screenshot}`);

    for (const row of await reportRows(page)) {
      const { originalCrop: o, resultCrop: r } = row;
      assert.deepEqual([o.width, o.height, r.width, r.height], [256, 256, 256, 256], row.file);
      assert.equal(r.y, o.y, `${row.file}: crops at different heights`);
      assert.ok(r.x >= o.x + o.width, `${row.file}: the result is not right of the original`);
      assert.equal(row.thumbnails, row.file === "tiny.jpg" ? 1 : 2, row.file);
      assert.deepEqual(row.figureLines, [1, 1, 1, 1], `${row.file}: a figure wraps`);
    }
    // Every picture but tiny.jpg (one flat colour) shows many colours; an empty box shows one.
    for (const box of await page.locator("tr.image:not(:has-text('tiny.jpg')) :is(.crop, .whole)").all()) {
      assert.ok(await box.isVisible());
      const colours = await distinctColours(blank, await box.screenshot());
      assert.ok(colours > 8, `${await box.getAttribute("aria-label")}: ${colours} colours`);
    }
    // big.jpg is larger than the box both ways: its crop must be its centre, pixel for pixel.
    const bigRow = page.locator("tr.image", { hasText: "big.jpg" });
    const shot = await bigRow.locator(".original .crop").screenshot();
    const difference = await centreDifference(blank, fs.readFileSync(path.join(input, "big.jpg")), shot);
    assert.ok(difference < 2, `the crop is not the 1:1 centre (mean difference ${difference})`);
  });

  // In place, WebP deletes each original from the folder: the page must show it from its backup.
  test("after --in-place --webp lossy the originals come from the service's backups", async () => {
    const folder = path.join(work, "in-place");
    const originals = makeFolder(folder);
    const file = path.join(work, "in-place.html");
    const port = new URL(core.baseUrl).port;
    const run = await runClient([folder, "--in-place", "--webp", "lossy", "--port", port, "--report", file]);
    assert.equal(run.code, 0, run.stderr);

    const pictures = embeddedPictures(fs.readFileSync(file, "utf8"));
    assert.deepEqual([...pictures.keys()].sort(), Object.keys(originals).sort());
    for (const [name, bytes] of Object.entries(originals)) {
      assert.ok(pictures.get(name).original?.equals(bytes), `${name}: not its original`);
    }
    assert.ok(!fs.existsSync(path.join(folder, "big.jpg")), "big.jpg was not replaced");
    assert.ok(pictures.get("big.jpg").result?.equals(fs.readFileSync(path.join(folder, "big.jpg.webp"))));
  });
});

describe("report pictures the service cannot give", () => {
  const png = fs.readFileSync(path.join(testdata, "plain.png"));
  let server, baseUrl, work;
  before(async () => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), "pelvo-report-unit-"));
    // A stand-in for the service's picture routes: image 1's original is gone (a backup the user
    // removed), every other picture is plain.png.
    server = http.createServer((req, res) => {
      if (req.url === "/image/1/original") {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { "Content-Type": "image/png", "Content-Length": png.length }).end(png);
    });
    const port = await freePort();
    await new Promise((resolve) => server.listen(port, "127.0.0.1", resolve));
    baseUrl = `http://127.0.0.1:${port}`;
  });
  after(() => {
    server?.close();
    fs.rmSync(work, { recursive: true, force: true });
  });

  const outcome = (id) => ({ id: BigInt(id), name: `${id}.png`, originalSize: 300n, resultSize: 200n });
  const cases = [
    {
      name: "an original no longer reachable is said in its row",
      budget: 1 << 20, service: "up",
      want: [["original no longer reachable: the service answers 404", 1], [null, 5]],
    },
    {
      name: "rows past the budget keep their figures, without pictures",
      budget: 2 * png.length, service: "up",
      want: [["original no longer reachable", 1], [null, 1], ["budget of", 2]],
    },
    {
      name: "a service that stopped leaves every row without pictures",
      budget: 1 << 20, service: "down",
      want: [["original no longer reachable: the service does not answer", 3], ["result not reachable", 3], [null, 0]],
    },
  ];
  for (const { name, budget, service, want } of cases) {
    test(name, async () => {
      const file = path.join(work, `${name.replace(/\W+/g, "-")}.html`);
      const outcomes = [outcome(1), outcome(2), outcome(3)];
      const url = service === "up" ? baseUrl : `http://127.0.0.1:${await freePort()}`;
      await writeReport(file, { baseUrl: url, budget, title: "t", summary: [], outcomes });

      const rows = fs.readFileSync(file, "utf8").split('<tr class="image">').slice(1);
      assert.equal(rows.length, 3);
      for (const row of rows) assert.match(row, /300 B.*200 B.*33\.3%/s);
      // [text a row shows (null: count embedded pictures instead), how many]
      for (const [text, count] of want) {
        const found = text === null
          ? rows.reduce((n, r) => n + (r.match(/class="crop /g)?.length ?? 0), 0)
          : rows.filter((r) => r.includes(text)).length;
        assert.equal(found, count, `${text ?? "embedded crops"} in:\n${rows.join("\n")}`);
      }
    });
  }
});

// A service started again on the same cache folder: it numbers its images afresh and knows the
// results placed in place by their backups' stamps.
async function restartable(cacheDir) {
  let core = await startCore({ binDir, cacheDir });
  return {
    port: () => new URL(core.baseUrl).port,
    restart: async () => {
      await core.stop();
      core = await startCore({ binDir, cacheDir });
    },
    stop: () => core?.stop(),
  };
}

// The checks of a second run's table against the first's: every image listed once more, those the
// first run replaced in place with the sizes they had and "(earlier)", not compressed again; the
// others compressed again as before (kept again, or a result in another folder again).
function assertRunAgain(first, second, originals, inPlace) {
  const firstRows = tableRows(first);
  const rows = tableRows(second);
  assert.deepEqual([...rows.keys()], Object.keys(originals).sort(), second);
  for (const [file, firstRow] of firstRows) {
    const row = rows.get(file);
    assert.equal(row.before, human(originals[file].length), file);
    const replaced = inPlace && /B$/.test(firstRow.after);
    assert.equal(row.after, replaced ? `${firstRow.after} (earlier)` : firstRow.after, `${file}:\n${second}`);
    assert.equal(row.saved, firstRow.saved, file);
  }
  return rows;
}

describe("compress.js run again, then --restore", { skip: !binDir && "PELVO_BIN_DIR not set" }, () => {
  let service, work;
  before(async () => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), "pelvo-restore-"));
    service = await restartable(path.join(work, "cache"));
  });
  after(async () => {
    await service?.stop();
    if (work && !process.env.PELVO_KEEP) fs.rmSync(work, { recursive: true, force: true });
  });

  // `restored`: the images whose originals a result replaced, so that --restore lists them.
  // tiny.jpg is as small as a JPEG gets: in place, the service keeps it as it is (COMPRESS_LARGER),
  // except as lossy WebP. Into another folder (a new one beside the folder each run) nothing in
  // the folder was replaced: nothing to undo, and the output folders are left whole.
  const cases = [
    { name: "in place", args: ["--in-place"], restored: ["big.jpg"] },
    { name: "WebP in place", args: ["--in-place", "--webp", "lossy"], restored: ["big.jpg", "tiny.jpg"] },
    { name: "into another folder", args: [], restored: [] },
  ];
  // A second run's table by case, in the same service, for the runs after a restart to match.
  const secondTables = new Map();
  for (const restart of [false, true]) {
    for (const { name, args, restored } of cases) {
      // After a restart the service finds a result in place by its backup's stamp: one case shows
      // it (the WebP one differs only in the name it frees); an image put into another folder is
      // simply new again.
      if (restart && name !== "in place") continue;
      const when = restart ? "after a restart of the service" : "in the same service";
      test(`${name}, run again and --restore ${when}: the earlier results listed, every original back byte for byte`, async () => {
        const input = path.join(work, `${name} ${restart}`, "in");
        const originals = makeFolder(input);
        const first = await runClient([input, "--port", service.port(), ...args]);
        assert.equal(first.code, 0, first.stderr);
        if (restored.length > 0) assert.notDeepEqual(folderBytes(input), originals, "nothing was replaced");
        if (restart) await service.restart();

        const second = await runClient([input, "--port", service.port(), ...args]);
        assert.equal(second.code, 0, second.stderr);
        const rows = assertRunAgain(first.stdout, second.stdout, originals, restored.length > 0);
        if (restored.length > 0) assert.match(second.stdout, /\(earlier\)/);
        if (restart) assert.deepEqual(rows, secondTables.get(name), "the table differs from the same service's");
        else secondTables.set(name, rows);
        const outputs = fs.readdirSync(path.dirname(input)).filter((f) => f.startsWith("in-compressed"));
        assert.deepEqual(outputs.sort(), restored.length > 0 ? [] : ["in-compressed", "in-compressed-2"]);
        const results = outputs.map((f) => folderBytes(path.join(path.dirname(input), f)));

        const run = await runClient([input, "--restore", "--port", service.port()]);
        assert.equal(run.code, 0, `${run.stdout}\n${run.stderr}`);
        const restoredRows = restoreRows(run.stdout);
        assert.deepEqual([...restoredRows.keys()], restored, run.stdout);
        for (const [file, row] of restoredRows) {
          assert.equal(row.outcome, "restored", file);
          assert.equal(row.original, human(originals[file].length), file);
        }
        assert.deepEqual(folderBytes(input), originals);
        assert.deepEqual(outputs.map((f) => folderBytes(path.join(path.dirname(input), f))), results,
          "an output folder changed");
        if (restored.length === 0) assert.match(run.stdout, /Nothing to restore/);

        if (name === "in place" && !restart) {
          // Undone once: a second --restore finds nothing left to undo.
          const again = await runClient([input, "--restore", "--port", service.port()]);
          assert.equal(again.code, 0, again.stderr);
          assert.match(again.stdout, /Nothing to restore/);
          assert.deepEqual(folderBytes(input), originals);
        }
      });
    }
  }

  test("a file changed since its compression is not restored: exit 1, the reason, the file kept", async () => {
    const input = path.join(work, "changed", "in");
    const originals = makeFolder(input);
    magick("-seed", "7", "-size", "300x200", "plasma:fractal", path.join(input, "other.jpg"));
    const compressed = await runClient([input, "--in-place", "--port", service.port()]);
    assert.equal(compressed.code, 0, compressed.stderr);
    const edited = Buffer.from("the user's newer file");
    fs.writeFileSync(path.join(input, "big.jpg"), edited);

    const run = await runClient([input, "--restore", "--port", service.port()]);
    assert.equal(run.code, 1, run.stdout);
    const rows = restoreRows(run.stdout);
    assert.match(rows.get("big.jpg")?.outcome ?? "", /^not restored: the file changed since/, run.stdout);
    assert.equal(rows.get("other.jpg")?.outcome, "restored", run.stdout);
    assert.match(run.stdout, /restored 1 of 2: .*; 1 not restored/);
    assert.deepEqual(fs.readFileSync(path.join(input, "big.jpg")), edited);
    assert.deepEqual(fs.readFileSync(path.join(input, "tiny.jpg")), originals["tiny.jpg"]);
  });
});

describe("scripts/compress.sh checks its arguments before it starts a service", () => {
  const cases = [
    { args: ["/no/such/folder"], says: /^not a folder: \/no\/such\/folder$/m },
    { args: ["/no/such/folder", "--restore"], says: /^not a folder: \/no\/such\/folder$/m },
    { args: [os.tmpdir(), "--restore", "--in-place"], says: /--restore takes no --in-place/ },
    { args: [os.tmpdir(), "--no-such-flag"], says: /no-such-flag/ },
  ];
  for (const { args, says } of cases) {
    test(args.join(" "), async () => {
      const port = await freePort();
      let result;
      try {
        const { stdout, stderr } = await promisify(execFile)(script, args, { env: { ...process.env, PORT: String(port) } });
        result = { code: 0, stdout, stderr };
      } catch (err) {
        result = { code: err.code, stdout: err.stdout, stderr: err.stderr };
      }
      assert.equal(result.code, 2, `${result.stdout}\n${result.stderr}`);
      assert.match(result.stderr, says);
      assert.equal(result.stdout, "", "something started");
      await assert.rejects(fetch(`http://127.0.0.1:${port}/info`), "a service answers on the port");
    });
  }
});
