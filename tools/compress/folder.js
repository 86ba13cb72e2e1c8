// The images of a folder as the service sees them, the same whether or not it registered them
// before in this process. Include answers with the images it registers now; one a running service
// registered earlier is absent from its answer, and the service has no call that lists it. This
// client notes the identifiers it was given (known.js), finds those images again, and makes the
// service see them as a service started afresh would:
//   - an image it compressed in place stays registered as it is (listed compressed, with its
//     sizes): re-registered, one whose result the user changed since would come back as a new
//     image, and its backup would be out of Restore's reach;
//   - any other is removed from the service's registry (Remove touches neither the image nor a
//     result) and included again, so that it comes back as new, or compressed in place when a
//     result with its stamp stands at its path.
import fs from "node:fs";

import { classify } from "./known.js";

// Includes `dir` and returns every image of it: { images: [{ id, path, originalSize,
// compressedSize }] sorted by path, compressedSize > 0 for those compressed in place,
// unlisted: how many files of the folder the service registered that the client cannot find }.
// `progress(message)` receives Include's progress messages.
export async function registerFolder({ client, baseUrl, dir, known, progress }) {
  const include = async () => {
    let images = [];
    for await (const m of client.include({ paths: [dir] })) {
      if (m.done) images = m.images;
      else progress(m);
    }
    for (const i of images) known.registered(i);
    return images.map(({ id, path, originalSize, compressedSize }) => ({ id, path, originalSize, compressedSize }));
  };

  const images = await include();
  const fresh = new Set(images.map((i) => i.path));
  const again = [];
  let unlisted = 0;
  for (const entry of known.under(dir).filter((e) => !fresh.has(e.path))) {
    const found = await classify(baseUrl, entry);
    if (found.state === "inPlace") {
      images.push({ id: entry.id, path: entry.path, originalSize: found.originalSize, compressedSize: found.compressedSize });
    } else if (found.state === "other") {
      again.push(entry);
    } else {
      known.forget(entry.path);
      // Its file is there, yet Include did not list it: registered under an identifier unknown here.
      if (["", ".webp", ".avif"].some((ext) => fs.existsSync(entry.path + ext))) unlisted++;
    }
  }
  if (again.length > 0) {
    await client.remove({ ids: again.map((e) => e.id) });
    for (const e of again) known.forget(e.path);
    images.push(...await include());
  }
  images.sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
  return { images, unlisted };
}
