// A folder of real photos of every kind the service handles, made fresh for each test run from
// the checked-in fixtures and ImageMagick.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

const testdata = path.resolve(import.meta.dirname, "../../testdata");
const convert = fs.existsSync("/usr/bin/convert") ? "/usr/bin/convert" : "convert";

export function magick(...args) {
  execFileSync(convert, args, { stdio: ["ignore", "ignore", "inherit"] });
}

// Fills `dir` and returns the image files in the order the service numbers them (path order).
export function makePhotos(dir) {
  const nested = path.join(dir, "nested", "deeper");
  fs.mkdirSync(nested, { recursive: true });
  // JPEG with an EXIF preview, progressive JPEG, a large high-quality JPEG that compresses well.
  fs.copyFileSync(path.join(testdata, "camera_le.jpg"), path.join(dir, "camera.jpg"));
  fs.copyFileSync(path.join(testdata, "progressive.jpg"), path.join(dir, "progressive.jpg"));
  magick("-seed", "5", "-size", "480x360", "plasma:fractal", "-quality", "98",
    path.join(dir, "big.jpg"));
  // PNG with and without alpha, animated GIF.
  magick("-size", "96x96", "radial-gradient:white-none", path.join(dir, "alpha.png"));
  magick("-seed", "3", "-size", "160x120", "plasma:fractal", path.join(dir, "opaque.png"));
  magick("-delay", "20", "-size", "48x48", "xc:red", "xc:green", "xc:blue", "-loop", "0",
    path.join(dir, "anim.gif"));
  // Not an image, and an image two folders down.
  fs.writeFileSync(path.join(dir, "notes.txt"), "not a picture\n");
  fs.copyFileSync(path.join(testdata, "plain.jpg"), path.join(nested, "photo.jpg"));
  return ["alpha.png", "anim.gif", "big.jpg", "camera.jpg", "nested/deeper/photo.jpg",
    "opaque.png", "progressive.jpg"].map((name) => path.join(dir, name));
}
