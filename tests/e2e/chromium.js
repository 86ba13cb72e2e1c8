// Debian's headless Chromium through playwright-core, as the browser tests run it: no downloaded
// browser build, no network services of its own.
import fs from "node:fs";

import { chromium } from "playwright-core";

export const chromiumPath = process.env.PELVO_CHROMIUM || "/usr/bin/chromium";
export const noChromium = !fs.existsSync(chromiumPath) && `no browser at ${chromiumPath}`;

export function launchChromium(extraArgs = []) {
  return chromium.launch({
    executablePath: chromiumPath,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      ...extraArgs],
  });
}

// How many different colours a PNG (a screenshot) holds, counted by the browser's own decoder on
// a blank page: 1 means a blank box.
export async function distinctColours(page, png) {
  return page.evaluate(async (base64) => {
    const img = new Image();
    img.src = `data:image/png;base64,${base64}`;
    await img.decode();
    const canvas = document.createElement("canvas");
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const context = canvas.getContext("2d");
    context.drawImage(img, 0, 0);
    const { data } = context.getImageData(0, 0, canvas.width, canvas.height);
    const colours = new Set();
    for (let i = 0; i < data.length; i += 4) colours.add((data[i] << 16) | (data[i + 1] << 8) | data[i + 2]);
    return colours.size;
  }, png.toString("base64"));
}
