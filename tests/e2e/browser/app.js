// The page of the browser test: a miniature front end on Google's gRPC-Web runtime in text mode
// (the front end's default). It includes a folder, shows the progress stream and the thumbnails,
// compresses everything and shows each image's outcome; body[data-state] tells the driver where
// it is ("done" or "error: ...").
import { GrpcWebClientBase, MethodDescriptor } from "grpc-web";
import { create, fromBinary, toBinary } from "@bufbuild/protobuf";

import {
  CompressProgressResponseSchema,
  CompressRequestSchema,
  EmptyRequestSchema,
  IncludeProgressResponseSchema,
  IncludeRequestSchema,
  SuccessResponseSchema,
} from "../gen/rpc_pb.js";

const params = new URLSearchParams(location.search);
const core = params.get("core");
const client = new GrpcWebClientBase({ format: "text" });

function method(name, type, requestSchema, responseSchema) {
  return new MethodDescriptor(`/Service/${name}`, type, Object, Object,
    (message) => toBinary(requestSchema, message),
    (bytes) => fromBinary(responseSchema, bytes));
}
const include = method("Include", "server_streaming", IncludeRequestSchema,
  IncludeProgressResponseSchema);
const compressProgress = method("CompressProgress", "server_streaming", EmptyRequestSchema,
  CompressProgressResponseSchema);
const compress = method("Compress", "unary", CompressRequestSchema, SuccessResponseSchema);

const $ = (id) => document.getElementById(id);
const setState = (state) => { document.body.dataset.state = state; };

function runInclude(folder) {
  return new Promise((resolve, reject) => {
    const stream = client.serverStreaming(`${core}/Service/Include`,
      create(IncludeRequestSchema, { paths: [folder] }), {}, include);
    stream.on("data", (m) => {
      const line = document.createElement("li");
      line.textContent = m.done
        ? `done: ${m.included} new images`
        : `scanning: ${m.included} found, latest ${m.sampleName}`;
      $("progress").append(line);
      if (m.done) resolve(m.images);
    });
    stream.on("error", (err) => reject(new Error(`Include: ${err.code} ${err.message}`)));
  });
}

function showThumbnails(images) {
  return Promise.all(images.map((info) => new Promise((resolve, reject) => {
    const figure = document.createElement("figure");
    const img = document.createElement("img");
    const caption = document.createElement("figcaption");
    caption.id = `status-${info.id}`;
    caption.textContent = info.path.split("/").pop();
    img.onload = resolve;
    img.onerror = () => reject(new Error(`thumbnail ${info.id} did not load`));
    img.src = `${core}/image/${info.id}/thumbnail`;
    figure.append(img, caption);
    $("images").append(figure);
  })));
}

// Subscribes at once, long before the first compression, as the front end does at start-up:
// events that happen while nobody listens are not replayed.
function subscribeProgress() {
  const names = ["START", "SUCCESS", "FAILED"];
  const ended = new Map(); // id -> callbacks waiting for its end
  const stream = client.serverStreaming(`${core}/Service/CompressProgress`,
    create(EmptyRequestSchema), {}, compressProgress);
  stream.on("data", (e) => {
    const caption = $(`status-${e.id}`);
    if (caption) {
      caption.textContent = `${caption.textContent.split(":")[0]}: ${names[e.status]}` +
        (e.status === 1 ? ` ${e.compressedSize} bytes` : "");
    }
    if (e.status !== 0) ended.get(e.id)?.();
  });
  stream.on("error", (err) => setState(`error: CompressProgress ${err.message}`));
  return {
    stream,
    waitEnd: (id) => new Promise((resolve) => ended.set(id, resolve)),
  };
}

async function compressAll(progress, images, outputDir) {
  const ends = images.map((i) => progress.waitEnd(i.id));
  await client.unaryCall(`${core}/Service/Compress`,
    create(CompressRequestSchema, { ids: images.map((i) => i.id), options: { outputDir } }),
    {}, compress);
  await Promise.all(ends);
  progress.stream.cancel();
}

(async () => {
  try {
    const progress = subscribeProgress();
    setState("including");
    const images = await runInclude(params.get("folder"));
    await showThumbnails(images);
    setState("compressing");
    await compressAll(progress, images, params.get("out"));
    setState("done");
  } catch (err) {
    setState(`error: ${err.message}`);
  }
})();
