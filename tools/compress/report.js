// The comparison page of a run (--report FILE.html): for every image its original and its result
// side by side, each as a 1:1 crop of the picture's centre and whole at thumbnail size, with both
// sizes, the saving and the similarity figure. The page stands alone: no script, no link, every
// picture inside it as a data: URL.
//
// Pictures are read from the service's routes, so an original replaced in place comes from its
// backup. Each file is embedded once, as a CSS background that its crop and its thumbnail both
// draw: the browser decodes the very bytes the service wrote, and nothing in Node needs to decode
// an image. A folder of camera photos would make a page of hundreds of megabytes, so embedding
// stops at a budget; the rows past it keep their figures and say why they show no picture.
import fs from "node:fs";
import path from "node:path";

import { human, savedPercent, ssimText } from "./figures.js";

// CSS px; at the default zoom one CSS px is one pixel of the picture.
const kCropSide = 256;
// The service's thumbnail box, so that the page looks like the front end's list.
const kThumbnailSide = 120;

const kEntities = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

// Text for HTML content and quoted attribute values.
export function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => kEntities[c]);
}

// A served Content-Type reduced to a media type safe inside a CSS url("data:...").
function mediaType(contentType) {
  const type = (contentType ?? "").split(";")[0].trim().toLowerCase();
  return /^[a-z0-9.+-]+\/[a-z0-9.+-]+$/.test(type) ? type : "application/octet-stream";
}

// Asks the service for one picture of image `id` ("original" or "compressed") without reading
// the body yet. Returns { response, size } or { missing: why }.
async function request(baseUrl, id, kind) {
  try {
    const response = await fetch(`${baseUrl}/image/${id}/${kind}`);
    if (!response.ok) {
      await response.body?.cancel();
      return { missing: `the service answers ${response.status}` };
    }
    const declared = Number(response.headers.get("content-length"));
    return { response, size: Number.isFinite(declared) && declared > 0 ? declared : 0 };
  } catch (err) {
    return { missing: `the service does not answer (${err.cause?.message ?? err.message})` };
  }
}

// Reads an answered request whole: { type, bytes } or { missing: why }.
async function readPicture({ response }) {
  try {
    const bytes = Buffer.from(await response.arrayBuffer());
    return { type: mediaType(response.headers.get("content-type")), bytes };
  } catch (err) {
    return { missing: `reading it failed (${err.message})` };
  }
}

// The picture of an answered request, or why there is none, after `what`.
async function readOrSay(requested, what) {
  const picture = requested.response ? await readPicture(requested) : requested;
  return picture.missing ? { missing: `${what}: ${picture.missing}` } : picture;
}

// Fetches each outcome's original and result while their bytes fit in `budget`. An outcome is
// { id, name, originalSize, resultSize (undefined when no smaller result was kept), ssim, note }.
// Returns a Map id -> { original, result }, each { type, bytes } or { missing: why }, and the
// number of images embedded. A row is embedded whole or not at all, so no row shows one side.
export async function fetchPictures(baseUrl, outcomes, budget) {
  const pictures = new Map();
  let left = budget;
  let embedded = 0;
  for (const o of outcomes) {
    const original = await request(baseUrl, o.id, "original");
    const result = o.resultSize === undefined
      ? { missing: `no result: ${o.note || "the original is kept"}` }
      : await request(baseUrl, o.id, "compressed");
    const answered = [original, result].filter((r) => r.response);
    const size = answered.reduce((sum, r) => sum + r.size, 0);
    if (answered.length > 0 && size > left) {
      await Promise.all(answered.map((r) => r.response.body?.cancel()));
      const why = `not embedded: the page's budget of ${human(budget)} for pictures is spent`;
      pictures.set(o.id, { original: { missing: why }, result: { missing: why } });
      continue;
    }
    const entry = {
      original: await readOrSay(original, "original no longer reachable"),
      result: o.resultSize === undefined ? result : await readOrSay(result, "result not reachable"),
    };
    left -= [entry.original, entry.result].reduce((sum, p) => sum + (p.bytes?.length ?? 0), 0);
    if (entry.original.bytes || entry.result.bytes) embedded++;
    pictures.set(o.id, entry);
  }
  return { pictures, embedded };
}

// Whole-pixel line heights and fixed column widths put every crop on whole pixels: a box at a
// fractional position would be resampled, and a 1:1 crop is there to show pixels unchanged.
const kStyle = `
body{font:14px/20px system-ui,sans-serif;margin:16px;color:#222;background:#fff}
h1{font-size:20px;line-height:28px;margin:0 0 8px}
p{margin:4px 0}
table{border-collapse:separate;border-spacing:0;table-layout:fixed;margin-top:12px}
th,td{padding:6px 8px;border-bottom:1px solid #ddd;vertical-align:top;text-align:left;
overflow-wrap:anywhere}
th{background:#f4f4f4}
td.num{text-align:right;white-space:nowrap;overflow-wrap:normal}
.view{display:flex;flex-direction:column;gap:6px}
.crop,.whole{background-color:#ccc;background-repeat:no-repeat;background-position:center}
.crop{width:${kCropSide}px;height:${kCropSide}px;background-size:auto}
.whole{width:${kThumbnailSide}px;height:${kThumbnailSide}px;background-size:contain}
.missing{box-sizing:border-box;width:${kCropSide}px;height:${kCropSide}px;padding:12px;display:flex;
align-items:center;justify-content:center;text-align:center;background:#f4f4f4;color:#555}
`;

// file, original, result (a crop and its padding), before, after, saved, SSIM.
const kColumns = [160, kCropSide + 16, kCropSide + 16, 88, 88, 72, 72];

// The class naming one embedded picture, e.g. "p12o" for image 12's original.
function pictureClass(id, side) {
  return `p${id}${side === "original" ? "o" : "r"}`;
}

function pictureRule(id, side, { type, bytes }) {
  return `.${pictureClass(id, side)}{background-image:url("data:${type};base64,${bytes.toString("base64")}")}`;
}

function viewCell(id, side, picture) {
  if (!picture?.bytes) {
    return `<td class="${side}"><div class="missing">${escapeHtml(picture?.missing ?? "not embedded")}</div></td>`;
  }
  const cls = pictureClass(id, side);
  return `<td class="${side}"><div class="view">` +
    `<div class="crop ${cls}" role="img" aria-label="centre of the ${side} at 1:1"></div>` +
    `<div class="whole ${cls}" role="img" aria-label="the whole ${side}"></div></div></td>`;
}

function row(o, picture) {
  const kept = o.resultSize === undefined;
  return `<tr class="image"><td class="file">${escapeHtml(o.name)}</td>` +
    viewCell(o.id, "original", picture?.original) + viewCell(o.id, "result", picture?.result) +
    `<td class="num before">${human(o.originalSize)}</td>` +
    `<td class="num after">${kept ? "kept" : human(o.resultSize)}</td>` +
    `<td class="num saved">${kept ? "-" : savedPercent(o.originalSize, o.resultSize)}</td>` +
    `<td class="num ssim">${kept ? "-" : ssimText(o.ssim)}</td></tr>`;
}

// The whole page. `summary` is a list of plain-text lines shown under the title.
export function renderReport({ title, summary, outcomes, pictures }) {
  const rules = [];
  for (const [id, entry] of pictures) {
    for (const side of ["original", "result"]) {
      if (entry[side]?.bytes) rules.push(pictureRule(id, side, entry[side]));
    }
  }
  return `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>${escapeHtml(title)}</title>
<style>${kStyle}</style>
<style>
${rules.join("\n")}
</style></head>
<body>
<h1>${escapeHtml(title)}</h1>
${summary.map((line) => `<p>${escapeHtml(line)}</p>`).join("\n")}
<p>Crops show the centre ${kCropSide}&times;${kCropSide} pixels of each picture at 1:1 (zoom 100%);
a resized result shows its own centre. SSIM compares the result with its original (1 = alike);
"-" where the service gave no figure.</p>
<table style="width:${kColumns.reduce((sum, w) => sum + w, 0)}px">
<colgroup>${kColumns.map((w) => `<col style="width:${w}px">`).join("")}</colgroup>
<thead><tr><th>file</th><th>original</th><th>result</th><th>before</th><th>after</th><th>saved</th><th>SSIM</th></tr></thead>
<tbody>
${outcomes.map((o) => row(o, pictures.get(o.id))).join("\n")}
</tbody></table>
</body></html>
`;
}

// Fetches the pictures and writes the page through a scratch name, so that `file` holds either
// its old content or the whole page. Returns how many images have pictures in it.
export async function writeReport(file, { baseUrl, budget, title, summary, outcomes }) {
  const { pictures, embedded } = await fetchPictures(baseUrl, outcomes, budget);
  const html = renderReport({ title, summary, outcomes, pictures });
  const scratch = path.join(path.dirname(file), `.${path.basename(file)}.${process.pid}.tmp`);
  try {
    fs.writeFileSync(scratch, html);
    fs.renameSync(scratch, file);
  } catch (err) {
    fs.rmSync(scratch, { force: true });
    throw err;
  }
  return embedded;
}
