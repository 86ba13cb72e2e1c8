// Whole-file decodes of encoder results, each holding as little of the picture as its library
// allows: nothing is kept of what is decoded, only whether it decoded and at what size.
#include "app/img/result_check.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <avif/avif.h>
#include <gif_lib.h>
#include <jpeglib.h>
#include <spng.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include "app/img/img.h"
#include "app/img/img_decode.h"
#include "app/img/jpeg_decompressor.h"
#include "platform/log.h"

namespace img {
namespace {

// Why a check failed: the check's name and the reason, for the warn line.
struct Failure {
  const char* check = nullptr;
  std::string reason;
  explicit operator bool() const { return check != nullptr; }
};

Failure decodeFailure(std::string reason) { return {"decode", std::move(reason)}; }

std::string sizeText(int64_t width, int64_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

Failure checkDimensions(const ExpectedResult& expected, int64_t width, int64_t height) {
  const bool fits = expected.withinBox ? width >= 1 && height >= 1 && width <= expected.width &&
                                             height <= expected.height
                                       : width == expected.width && height == expected.height;
  if (fits) return {};
  return {"dimensions", sizeText(width, height) + (expected.withinBox ? " not within " : " not ") +
                            sizeText(expected.width, expected.height)};
}

// ---- JPEG ----------------------------------------------------------------------------------

// A progressive JPEG re-reads the coefficient buffer once per scan; encoders write about ten.
constexpr int kMaxJpegScans = 500;

// One coefficient array of a multi-scan JPEG: every block of one component, held whole.
struct BlockArray {
  JDIMENSION blocksPerRow = 0;
  JDIMENSION rows = 0;
  JBLOCKARRAY rowPointers = nullptr;  // in the library's image pool
  void* mapping = nullptr;
  size_t mappingBytes = 0;
};

// Everything libjpeg touches after setjmp lives here, outside the frame that calls setjmp, so a
// longjmp from inside the library skips no C++ destructor.
struct JpegCheck {
  JpegCheck() = default;
  JpegCheck(const JpegCheck&) = delete;
  JpegCheck& operator=(const JpegCheck&) = delete;
  ~JpegCheck() {
    // The library lets go of the arrays before they are unmapped; the member's own destroy
    // after this one does nothing.
    jpeg_destroy_decompress(&decompressor.cinfo);
    for (BlockArray& array : blockArrays) {
      if (array.mapping != nullptr) ::munmap(array.mapping, array.mappingBytes);
    }
  }

  JpegDecompressor decompressor;
  jpeg_progress_mgr progress{};
  std::FILE* file = nullptr;
  ExpectedResult expected;
  Failure sizeFailure;
  // The coefficient buffer of a progressive file (one array per component), and the library's
  // own method for the arrays it still allocates itself.
  BlockArray blockArrays[MAX_COMPONENTS];
  int blockArrayCount = 0;
  void (*libraryRealize)(j_common_ptr cinfo) = nullptr;
  LumaPlane* luma = nullptr;  // wanted when set
};

// A warning (level -1) means the library patched over damage, a missing end included: the file
// is not whole. Trace messages (level >= 0) are nothing.
void jpegMessage(j_common_ptr cinfo, int level) {
  if (level < 0) JpegFail(cinfo);
}

void jpegProgress(j_common_ptr cinfo) {
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > kMaxJpegScans) JpegFailWith(cinfo, "too many scans");
}

// A progressive file keeps every coefficient (2 bytes a sample) in arrays the library asks its
// memory manager for. These three methods take that over: the arrays are mapped with transparent
// huge pages where the kernel gives them, since faulting in 24 MP worth of 4 KiB pages one by one
// costs more than decoding the whole file. Fresh mappings are zero, as the library requires.
JpegCheck* jobOf(j_common_ptr cinfo) { return static_cast<JpegCheck*>(cinfo->client_data); }

jvirt_barray_ptr requestBlockArray(j_common_ptr cinfo, int poolId, boolean /*preZero*/,
                                   JDIMENSION blocksPerRow, JDIMENSION rows,
                                   JDIMENSION /*maxAccess*/) {
  JpegCheck* job = jobOf(cinfo);
  if (poolId != JPOOL_IMAGE || job->blockArrayCount == MAX_COMPONENTS || blocksPerRow == 0 ||
      rows == 0) {
    JpegFailWith(cinfo, "unexpected coefficient buffer request");
  }
  BlockArray& array = job->blockArrays[job->blockArrayCount++];
  array.blocksPerRow = blocksPerRow;
  array.rows = rows;
  return reinterpret_cast<jvirt_barray_ptr>(&array);
}

void realizeArrays(j_common_ptr cinfo) {
  JpegCheck* job = jobOf(cinfo);
  job->libraryRealize(cinfo);
  for (int i = 0; i < job->blockArrayCount; ++i) {
    BlockArray& array = job->blockArrays[i];
    if (array.mapping != nullptr) continue;
    const size_t rowBytes = size_t{array.blocksPerRow} * sizeof(JBLOCK);
    const size_t bytes = rowBytes * array.rows;
    void* mapping =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) JpegFailWith(cinfo, "no memory for the coefficient buffer");
    array.mapping = mapping;
    array.mappingBytes = bytes;
    (void)::madvise(mapping, bytes, MADV_HUGEPAGE);  // advice only: small pages work the same
    array.rowPointers = static_cast<JBLOCKARRAY>(
        (*cinfo->mem->alloc_small)(cinfo, JPOOL_IMAGE, sizeof(JBLOCKROW) * array.rows));
    for (JDIMENSION row = 0; row < array.rows; ++row) {
      array.rowPointers[row] =
          reinterpret_cast<JBLOCKROW>(static_cast<char*>(mapping) + rowBytes * row);
    }
  }
}

JBLOCKARRAY accessBlockArray(j_common_ptr cinfo, jvirt_barray_ptr handle, JDIMENSION startRow,
                             JDIMENSION rowCount, boolean /*writable*/) {
  const auto* array = reinterpret_cast<const BlockArray*>(handle);
  if (array->rowPointers == nullptr || startRow > array->rows ||
      rowCount > array->rows - startRow) {
    JpegFailWith(cinfo, "coefficient buffer access out of bounds");
  }
  return array->rowPointers + startRow;
}

// Whether libjpeg gives grayscale output of this colour space: Y of YCbCr as it is, or converted
// from RGB; not from CMYK or YCCK.
bool jpegHasLuma(J_COLOR_SPACE space) {
  return space == JCS_YCbCr || space == JCS_GRAYSCALE || space == JCS_RGB;
}

// kDone: whole and of the expected size; kLibraryError: a library error or warning;
// kRefused: the size is wrong (job->sizeFailure). Only trivially destructible locals live in this
// frame; the job's destructor cleans up after every outcome.
JpegRun runJpegCheck(JpegCheck* job) {
  j_decompress_ptr cinfo = &job->decompressor.cinfo;
  if (setjmp(job->decompressor.err.jump)) return JpegRun::kLibraryError;
  jpeg_create_decompress(cinfo);
  cinfo->client_data = job;
  job->libraryRealize = cinfo->mem->realize_virt_arrays;
  cinfo->mem->request_virt_barray = requestBlockArray;
  cinfo->mem->realize_virt_arrays = realizeArrays;
  cinfo->mem->access_virt_barray = accessBlockArray;
  job->progress.progress_monitor = jpegProgress;
  cinfo->progress = &job->progress;
  jpeg_stdio_src(cinfo, job->file);
  jpeg_read_header(cinfo, TRUE);
  job->sizeFailure = checkDimensions(job->expected, cinfo->image_width, cinfo->image_height);
  if (job->sizeFailure) return JpegRun::kRefused;
  // The cheapest output that still runs every block through the decoder: the fast integer
  // transform, no smoothing of subsampled chroma or of coarse progressive blocks.
  cinfo->dct_method = JDCT_IFAST;
  cinfo->do_fancy_upsampling = FALSE;
  cinfo->do_block_smoothing = FALSE;
  if (job->luma != nullptr && jpegHasLuma(cinfo->jpeg_color_space)) {
    *job->luma = LumaPlane::Allocate(static_cast<int>(cinfo->image_width),
                                     static_cast<int>(cinfo->image_height));
  }
  if (job->luma != nullptr && !job->luma->Empty()) {
    // Y is BT.601 luma already; the accurate transform, since the figure compares two decodes.
    cinfo->out_color_space = JCS_GRAYSCALE;
    cinfo->dct_method = JDCT_ISLOW;
    jpeg_start_decompress(cinfo);
    while (cinfo->output_scanline < cinfo->output_height) {
      JSAMPROW row = job->luma->Row(static_cast<int>(cinfo->output_scanline));
      jpeg_read_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_decompress(cinfo);
    return JpegRun::kDone;
  }
  jpeg_start_decompress(cinfo);
  const JDIMENSION stride = cinfo->output_width * static_cast<JDIMENSION>(cinfo->output_components);
  const JDIMENSION rowsAtOnce = std::max(cinfo->rec_outbuf_height, 1);
  JSAMPARRAY rows = (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
                                                stride, rowsAtOnce);
  while (cinfo->output_scanline < cinfo->output_height) {
    jpeg_read_scanlines(cinfo, rows, rowsAtOnce);
  }
  jpeg_finish_decompress(cinfo);  // reads on to the end of image
  return JpegRun::kDone;
}

Failure checkJpeg(std::FILE* file, const ExpectedResult& expected, LumaPlane* luma) {
  auto job = std::make_unique<JpegCheck>();
  job->file = file;
  job->expected = expected;
  job->luma = luma;
  job->decompressor.err.pub.emit_message = jpegMessage;
  switch (runJpegCheck(job.get())) {
    case JpegRun::kLibraryError:
      return decodeFailure(std::string("jpeg: ") + job->decompressor.err.message);
    case JpegRun::kRefused:
      return job->sizeFailure;
    case JpegRun::kDone:
      break;
  }
  return {};
}

// ---- PNG -----------------------------------------------------------------------------------

struct SpngFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

Failure pngFailure(int code) { return decodeFailure(std::string("png: ") + spng_strerror(code)); }

// Where each Adam7 pass's pixels sit in a row.
constexpr int kAdam7First[7] = {0, 4, 0, 2, 0, 1, 0};
constexpr int kAdam7Step[7] = {8, 8, 4, 4, 2, 2, 1};

// Every row as RGBA into the luma of *luma, which has the image's size. An interlaced image's
// passes land in the same full-width row, each at its own pixels.
Failure decodePngLuma(spng_ctx* ctx, const spng_ihdr& ihdr, LumaPlane* luma) {
  std::vector<uint8_t> row(size_t{ihdr.width} * 4);
  // With tRNS applied: a quantised result keeps transparency there, not in an alpha channel.
  if (int rc = spng_decode_image(ctx, nullptr, 0, SPNG_FMT_RGBA8,
                                 SPNG_DECODE_PROGRESSIVE | SPNG_DECODE_TRNS);
      rc != 0) {
    return pngFailure(rc);
  }
  for (;;) {
    spng_row_info info{};
    int rc = spng_get_row_info(ctx, &info);
    if (rc == 0) rc = spng_decode_row(ctx, row.data(), row.size());
    // The last row comes with SPNG_EOI.
    if (rc != 0 && rc != SPNG_EOI) return pngFailure(rc);
    const bool interlaced = ihdr.interlace_method != SPNG_INTERLACE_NONE;
    const int pass = std::clamp(info.pass, 0, 6);
    LumaOfRgbaRow(row.data(), interlaced ? kAdam7First[pass] : 0, interlaced ? kAdam7Step[pass] : 1,
                  luma->Width(), luma->Row(static_cast<int>(info.row_num)));
    if (rc == SPNG_EOI) break;
  }
  return {};
}

// Rows as stored, unconverted; an interlaced image's passes land in the same full-width row.
Failure decodePngRaw(spng_ctx* ctx, const spng_ihdr& ihdr) {
  size_t imageBytes = 0;
  if (int rc = spng_decoded_image_size(ctx, SPNG_FMT_RAW, &imageBytes); rc != 0) {
    return pngFailure(rc);
  }
  std::vector<uint8_t> row(imageBytes / ihdr.height);
  if (int rc = spng_decode_image(ctx, nullptr, 0, SPNG_FMT_RAW, SPNG_DECODE_PROGRESSIVE); rc != 0) {
    return pngFailure(rc);
  }
  for (;;) {
    int rc = spng_decode_row(ctx, row.data(), row.size());
    if (rc == SPNG_EOI) break;
    if (rc != 0) return pngFailure(rc);
  }
  return {};
}

Failure checkPng(std::FILE* file, const ExpectedResult& expected, LumaPlane* luma) {
  std::unique_ptr<spng_ctx, SpngFree> owner(spng_ctx_new(0));
  spng_ctx* ctx = owner.get();
  if (ctx == nullptr) return decodeFailure("png: out of memory");
  // A damaged byte anywhere, ancillary chunks included, is a damaged result.
  spng_set_crc_action(ctx, SPNG_CRC_ERROR, SPNG_CRC_ERROR);
  spng_set_chunk_limits(ctx, 64 << 20, 64 << 20);
  if (int rc = spng_set_png_file(ctx, file); rc != 0) return pngFailure(rc);
  spng_ihdr ihdr{};
  if (int rc = spng_get_ihdr(ctx, &ihdr); rc != 0) return pngFailure(rc);
  if (Failure f = checkDimensions(expected, ihdr.width, ihdr.height)) return f;

  if (luma != nullptr) {
    *luma = LumaPlane::Allocate(static_cast<int>(ihdr.width), static_cast<int>(ihdr.height));
  }
  if (Failure f = luma != nullptr && !luma->Empty() ? decodePngLuma(ctx, ihdr, luma)
                                                    : decodePngRaw(ctx, ihdr)) {
    return f;
  }
  // The chunks after the image data, up to IEND.
  if (int rc = spng_decode_chunks(ctx); rc != 0) return pngFailure(rc);
  // libspng stops at IEND without minding a short read of its CRC: the 12 bytes it just read
  // must be the whole, fixed IEND chunk.
  static constexpr uint8_t kIend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  uint8_t last[sizeof kIend] = {};
  const long end = std::ftell(file);
  if (end < static_cast<long>(sizeof kIend) ||
      std::fseek(file, end - static_cast<long>(sizeof kIend), SEEK_SET) != 0 ||
      std::fread(last, 1, sizeof last, file) != sizeof last ||
      std::memcmp(last, kIend, sizeof kIend) != 0) {
    return decodeFailure("png: IEND incomplete");
  }
  return {};
}

// ---- GIF -----------------------------------------------------------------------------------

int gifRead(GifFileType* gif, GifByteType* dst, int n) {
  return static_cast<int>(
      std::fread(dst, 1, static_cast<size_t>(n), static_cast<std::FILE*>(gif->UserData)));
}

Failure gifFailure(int code) {
  const char* text = GifErrorString(code);
  return decodeFailure(std::string("gif: ") + (text != nullptr ? text : "decode failed"));
}

struct GifClose {
  void operator()(GifFileType* gif) const {
    int ignored = 0;
    DGifCloseFile(gif, &ignored);
  }
};

// The compressed blocks of the current image, read and dropped.
Failure skipGifImageData(GifFileType* gif) {
  int codeSize = 0;
  GifByteType* block = nullptr;
  if (DGifGetCode(gif, &codeSize, &block) == GIF_ERROR) return gifFailure(gif->Error);
  while (block != nullptr) {
    if (DGifGetCodeNext(gif, &block) == GIF_ERROR) return gifFailure(gif->Error);
  }
  return {};
}

// Every row of the current image; giflib drops the rest of its blocks after the last row.
Failure decodeGifFrame(GifFileType* gif) {
  const GifImageDesc& frame = gif->Image;
  if (frame.Width <= 0 || frame.Height <= 0) return skipGifImageData(gif);
  std::vector<GifPixelType> line(static_cast<size_t>(frame.Width));
  for (int y = 0; y < frame.Height; ++y) {
    if (DGifGetLine(gif, line.data(), frame.Width) == GIF_ERROR) return gifFailure(gif->Error);
  }
  return {};
}

Failure walkGif(std::FILE* file, const ExpectedResult& expected) {
  int openErr = 0;
  std::unique_ptr<GifFileType, GifClose> owner(DGifOpen(file, gifRead, &openErr));
  GifFileType* gif = owner.get();
  if (gif == nullptr) return gifFailure(openErr);
  if (Failure f = checkDimensions(expected, gif->SWidth, gif->SHeight)) return f;

  // The first frame is decoded; later ones are walked through to the trailer, so that a file cut
  // after its first frame fails too.
  bool decodedFirst = false;
  for (;;) {
    GifRecordType record = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &record) == GIF_ERROR) return gifFailure(gif->Error);
    switch (record) {
      case IMAGE_DESC_RECORD_TYPE: {
        if (DGifGetImageDesc(gif) == GIF_ERROR) return gifFailure(gif->Error);
        Failure f = decodedFirst ? skipGifImageData(gif) : decodeGifFrame(gif);
        if (f) return f;
        decodedFirst = true;
        break;
      }
      case EXTENSION_RECORD_TYPE: {
        int code = 0;
        GifByteType* block = nullptr;
        if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return gifFailure(gif->Error);
        while (block != nullptr) {
          if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return gifFailure(gif->Error);
        }
        break;
      }
      case TERMINATE_RECORD_TYPE:
        if (!decodedFirst) return decodeFailure("gif: no image in file");
        return {};
      default:
        return decodeFailure("gif: unexpected record");
    }
  }
}

// The luma comes from the picture decoders' first frame on its logical screen, as an original
// GIF's does: a GIF is small, and its rows may come interlaced.
Failure checkGif(std::FILE* file, const ExpectedResult& expected, LumaPlane* luma) {
  if (Failure f = walkGif(file, expected)) return f;
  if (luma == nullptr) return {};
  std::rewind(file);
  auto [image, err] = decodeImageFile(file);
  if (err) return decodeFailure(err.Text());
  *luma = LumaOfImage(image);
  return {};
}

// ---- WebP ----------------------------------------------------------------------------------

// The file's bytes, in a mapping rounded up to whole huge pages: faulting in a few megabytes of
// fresh 4 KiB pages one by one costs a good share of the decode itself. WebP and AVIF containers
// are read whole.
class WholeFile {
 public:
  WholeFile() = default;
  WholeFile(const WholeFile&) = delete;
  WholeFile& operator=(const WholeFile&) = delete;
  ~WholeFile() {
    if (mapping_ != nullptr) ::munmap(mapping_, mappingBytes_);
  }

  std::span<const uint8_t> bytes() const { return {static_cast<const uint8_t*>(mapping_), size_}; }

  // The whole file as it is now: one byte more than its size is asked for, so that a file that
  // grew while being read fails rather than being checked in part.
  Failure read(std::FILE* file) {
    struct stat info {};
    if (::fstat(::fileno(file), &info) != 0 || info.st_size < 0) return {"open", "stat failed"};
    constexpr size_t kHugePage = size_t{2} << 20;
    const size_t fileBytes = static_cast<size_t>(info.st_size);
    mappingBytes_ = (fileBytes + 1 + kHugePage - 1) / kHugePage * kHugePage;
    void* mapping =
        ::mmap(nullptr, mappingBytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return {"open", "no memory for the file"};
    mapping_ = mapping;
    (void)::madvise(mapping_, mappingBytes_, MADV_HUGEPAGE);  // advice only
    size_ = std::fread(mapping_, 1, fileBytes + 1, file);
    if (std::ferror(file)) return {"open", "read failed"};
    if (size_ > fileBytes) return {"open", "file grew while read"};
    return {};
  }

 private:
  void* mapping_ = nullptr;
  size_t mappingBytes_ = 0;
  size_t size_ = 0;
};

const char* webpStatusText(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_STATUS_INVALID_PARAM:
      return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
      return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "unsupported feature";
    case VP8_STATUS_SUSPENDED:
      return "suspended";
    case VP8_STATUS_USER_ABORT:
      return "aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "not enough data";
    case VP8_STATUS_OK:
      break;
  }
  return "failed";
}

// One frame's bitstream (an optional ALPH chunk and VP8, or VP8L), decoded whole.
Failure decodeWebpFrame(std::span<const uint8_t> bitstream, int frameNumber) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return decodeFailure("webp: library version mismatch");
  const std::string frame = "webp: frame " + std::to_string(frameNumber) + ": ";
  VP8StatusCode status = WebPGetFeatures(bitstream.data(), bitstream.size(), &config.input);
  if (status != VP8_STATUS_OK) return decodeFailure(frame + webpStatusText(status));
  // With alpha asked for, the alpha plane is decoded too.
  config.output.colorspace = config.input.has_alpha ? MODE_YUVA : MODE_YUV;
  // Only the leftmost column is output. Every row is still parsed and rebuilt whole (rows are
  // entropy coded, and predicted from their neighbours), and the crop keeps the full height, so
  // the decode runs to the end of the bitstream; what the crop saves is writing out the picture.
  // The loop filter only smooths pixels that are not kept.
  config.options.use_cropping = 1;
  config.options.crop_left = 0;
  config.options.crop_top = 0;
  config.options.crop_width = 1;
  config.options.crop_height = config.input.height;
  config.options.bypass_filtering = 1;
  status = WebPDecode(bitstream.data(), bitstream.size(), &config);
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) return decodeFailure(frame + webpStatusText(status));
  return {};
}

struct DemuxDelete {
  void operator()(WebPDemuxer* demux) const { WebPDemuxDelete(demux); }
};

// A still picture's bitstream decoded whole, loop filter included, into YUV planes whose Y plane
// is the luma plane itself; VP8's Y is BT.601 luma in studio range (16..235), brought to full
// range in place. Lossless pictures come out through the library's RGB to YUV conversion, so
// their luma may be one level off the source's here and there.
Failure decodeWebpLuma(std::span<const uint8_t> bitstream, LumaPlane* luma) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return decodeFailure("webp: library version mismatch");
  VP8StatusCode status = WebPGetFeatures(bitstream.data(), bitstream.size(), &config.input);
  if (status != VP8_STATUS_OK) return decodeFailure(std::string("webp: ") + webpStatusText(status));
  const int width = config.input.width, height = config.input.height;
  LumaPlane y = LumaPlane::Allocate(width, height);
  LumaPlane u = LumaPlane::Allocate((width + 1) / 2, (height + 1) / 2);
  LumaPlane v = LumaPlane::Allocate((width + 1) / 2, (height + 1) / 2);
  LumaPlane alpha = config.input.has_alpha ? LumaPlane::Allocate(width, height) : LumaPlane();
  if (y.Empty() || u.Empty() || v.Empty() || (config.input.has_alpha && alpha.Empty())) {
    return decodeWebpFrame(bitstream, 1);  // no memory for a luma: the check alone
  }
  config.output.colorspace = config.input.has_alpha ? MODE_YUVA : MODE_YUV;
  config.output.is_external_memory = 1;
  WebPYUVABuffer& planes = config.output.u.YUVA;
  const auto size = [](const LumaPlane& p) { return size_t{1} * p.Width() * p.Height(); };
  planes.y = y.Row(0);
  planes.y_stride = y.Width();
  planes.y_size = size(y);
  planes.u = u.Row(0);
  planes.u_stride = u.Width();
  planes.u_size = size(u);
  planes.v = v.Row(0);
  planes.v_stride = v.Width();
  planes.v_size = size(v);
  if (!alpha.Empty()) {
    planes.a = alpha.Row(0);
    planes.a_stride = alpha.Width();
    planes.a_size = size(alpha);
  }
  status = WebPDecode(bitstream.data(), bitstream.size(), &config);
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) {
    return decodeFailure(std::string("webp: frame 1: ") + webpStatusText(status));
  }
  uint8_t fullRange[256];
  for (int level = 0; level < 256; ++level) {
    fullRange[level] =
        static_cast<uint8_t>(std::clamp(std::lround((level - 16) * 255.0 / 219), 0L, 255L));
  }
  for (int row = 0; row < height; ++row) {
    uint8_t* pixels = y.Row(row);
    const uint8_t* coverage = alpha.Empty() ? nullptr : alpha.Row(row);
    for (int x = 0; x < width; ++x) {
      const uint8_t full = fullRange[pixels[x]];
      pixels[x] = coverage == nullptr
                      ? full
                      : static_cast<uint8_t>((full * unsigned{coverage[x]} + 127) / 255);
    }
  }
  *luma = std::move(y);
  return {};
}

Failure checkWebp(std::FILE* file, const ExpectedResult& expected, LumaPlane* luma) {
  WholeFile bytes;
  if (Failure f = bytes.read(file)) return f;
  // The container is parsed whole: a file cut anywhere, or whose chunks disagree with its size,
  // is refused here.
  const WebPData data{bytes.bytes().data(), bytes.bytes().size()};
  std::unique_ptr<WebPDemuxer, DemuxDelete> demux(WebPDemux(&data));
  if (!demux) return decodeFailure("webp: container incomplete or malformed");
  if (Failure f = checkDimensions(expected, WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH),
                                  WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT))) {
    return f;
  }
  WebPIterator iter;
  if (!WebPDemuxGetFrame(demux.get(), 1, &iter)) return decodeFailure("webp: no frame");
  Failure failure;
  const bool still =
      WebPDemuxGetI(demux.get(), WEBP_FF_FRAME_COUNT) == 1 && iter.x_offset == 0 &&
      iter.y_offset == 0 &&
      iter.width == static_cast<int>(WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH)) &&
      iter.height == static_cast<int>(WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT));
  if (luma != nullptr && still) {
    failure = decodeWebpLuma({iter.fragment.bytes, iter.fragment.size}, luma);
    WebPDemuxReleaseIterator(&iter);
    return failure;
  }
  do {
    failure = decodeWebpFrame({iter.fragment.bytes, iter.fragment.size}, iter.frame_num);
  } while (!failure && WebPDemuxNextFrame(&iter));
  WebPDemuxReleaseIterator(&iter);
  return failure;
}

// ---- AVIF ----------------------------------------------------------------------------------

struct AvifDecoderDestroy {
  void operator()(avifDecoder* decoder) const { avifDecoderDestroy(decoder); }
};

Failure avifFailure(const char* step, avifResult result) {
  return decodeFailure(std::string("avif: ") + step + ": " + avifResultToString(result));
}

// Every image of the file (a still picture is one) decoded whole, colour and alpha, by the AV1
// decoder libavif picks. The file is read whole first: a box cut anywhere fails its parse or the
// read of an item's data.
// The luma of a decoded still AVIF from its Y plane, at any depth and either range; only where Y
// is BT.601 luma (the matrix avifenc writes by default) or the picture is grey.
void avifLuma(const avifImage& image, LumaPlane* luma) {
  const bool bt601 = image.matrixCoefficients == AVIF_MATRIX_COEFFICIENTS_BT601 ||
                     image.matrixCoefficients == AVIF_MATRIX_COEFFICIENTS_BT470BG ||
                     image.yuvFormat == AVIF_PIXEL_FORMAT_YUV400;
  if (!bt601 || image.yuvPlanes[AVIF_CHAN_Y] == nullptr) return;
  LumaPlane plane =
      LumaPlane::Allocate(static_cast<int>(image.width), static_cast<int>(image.height));
  if (plane.Empty()) return;
  const bool wide = image.depth > 8;
  const int shift = static_cast<int>(image.depth) - 8;
  const bool full = image.yuvRange == AVIF_RANGE_FULL;
  const double top = full ? ((1 << image.depth) - 1) : (219 << shift);
  const double bottom = full ? 0 : (16 << shift);
  auto sample = [&](const uint8_t* row, uint32_t x) -> int {
    return wide ? reinterpret_cast<const uint16_t*>(row)[x] : row[x];
  };
  // Every level of the plane's depth to 8-bit full range, looked up rather than computed a
  // pixel at a time.
  std::vector<uint8_t> levels(size_t{1} << image.depth);
  for (size_t level = 0; level < levels.size(); ++level) {
    levels[level] = static_cast<uint8_t>(
        std::clamp(std::lround((static_cast<double>(level) - bottom) * 255 / top), 0L, 255L));
  }
  for (uint32_t y = 0; y < image.height; ++y) {
    const uint8_t* row = image.yuvPlanes[AVIF_CHAN_Y] + size_t{image.yuvRowBytes[AVIF_CHAN_Y]} * y;
    const uint8_t* alpha =
        image.alphaPlane != nullptr ? image.alphaPlane + size_t{image.alphaRowBytes} * y : nullptr;
    uint8_t* out = plane.Row(static_cast<int>(y));
    for (uint32_t x = 0; x < image.width; ++x) {
      const unsigned level = levels[static_cast<size_t>(sample(row, x)) & (levels.size() - 1)];
      out[x] =
          alpha == nullptr
              ? static_cast<uint8_t>(level)
              : static_cast<uint8_t>((level * unsigned(sample(alpha, x) >> shift) + 127) / 255);
    }
  }
  *luma = std::move(plane);
}

Failure checkAvif(std::FILE* file, const ExpectedResult& expected, LumaPlane* luma) {
  WholeFile bytes;
  if (Failure f = bytes.read(file)) return f;
  std::unique_ptr<avifDecoder, AvifDecoderDestroy> decoder(avifDecoderCreate());
  if (!decoder) return decodeFailure("avif: out of memory");
  // One thread: the workers already keep every processor busy.
  decoder->maxThreads = 1;
  decoder->ignoreExif = AVIF_TRUE;
  decoder->ignoreXMP = AVIF_TRUE;
  if (avifResult r =
          avifDecoderSetIOMemory(decoder.get(), bytes.bytes().data(), bytes.bytes().size());
      r != AVIF_RESULT_OK) {
    return avifFailure("read", r);
  }
  if (avifResult r = avifDecoderParse(decoder.get()); r != AVIF_RESULT_OK) {
    return avifFailure("parse", r);
  }
  if (Failure f = checkDimensions(expected, decoder->image->width, decoder->image->height)) {
    return f;
  }
  for (;;) {
    const avifResult r = avifDecoderNextImage(decoder.get());
    if (r == AVIF_RESULT_NO_IMAGES_REMAINING) break;
    if (r != AVIF_RESULT_OK) {
      return avifFailure(("image " + std::to_string(decoder->imageIndex + 1)).c_str(), r);
    }
  }
  if (decoder->imageIndex < 0) return decodeFailure("avif: no image");
  if (luma != nullptr && decoder->imageCount == 1) avifLuma(*decoder->image, luma);
  return {};
}

// ---- dispatch ------------------------------------------------------------------------------

ImageFormat sniffResult(std::FILE* file) {
  uint8_t head[12] = {};
  const size_t got = std::fread(head, 1, sizeof head, file);
  std::rewind(file);
  if (got == sizeof head && std::memcmp(head, "RIFF", 4) == 0 &&
      std::memcmp(head + 8, "WEBP", 4) == 0) {
    return ImageFormat::kWebp;
  }
  // An ISO media file whose major brand is the AVIF still picture.
  if (got == sizeof head && std::memcmp(head + 4, "ftypavif", 8) == 0) return ImageFormat::kAvif;
  return sniffDecodableFormat({head, got});
}

std::string_view formatText(ImageFormat format) {
  std::string_view name = imageFormatName(format);
  return name.empty() ? "unknown" : name;
}

bool isCheckable(ImageFormat format) {
  switch (format) {
    case ImageFormat::kJpeg:
    case ImageFormat::kPng:
    case ImageFormat::kGif:
    case ImageFormat::kWebp:
    case ImageFormat::kAvif:
      return true;
    case ImageFormat::kBmp:
    case ImageFormat::kUnknown:
      break;
  }
  return false;
}

Failure check(const std::string& path, const ExpectedResult& expected, LumaPlane* luma) {
  if (expected.format == ImageFormat::kUnknown) {
    // Any of the checkable formats: the one the file has.
    auto [file, openErr] = openRegularFile(path);
    if (openErr) return {"open", openErr.Text()};
    const ImageFormat found = sniffResult(file.get());
    if (!isCheckable(found)) return {"format", std::string(formatText(found))};
    ExpectedResult asFound = expected;
    asFound.format = found;
    file.reset();
    return check(path, asFound, luma);
  }
  switch (expected.format) {
    case ImageFormat::kJpeg:
    case ImageFormat::kPng:
    case ImageFormat::kGif:
    case ImageFormat::kWebp:
    case ImageFormat::kAvif:
      break;
    case ImageFormat::kBmp:
    case ImageFormat::kUnknown:
      return {"format", "no check for " + std::string(formatText(expected.format))};
  }
  auto [file, openErr] = openRegularFile(path);
  if (openErr) return {"open", openErr.Text()};
  const ImageFormat found = sniffResult(file.get());
  if (found != expected.format) {
    return {"format", std::string(formatText(found)) + " instead of " +
                          std::string(formatText(expected.format))};
  }
  switch (found) {
    case ImageFormat::kJpeg:
      return checkJpeg(file.get(), expected, luma);
    case ImageFormat::kPng:
      return checkPng(file.get(), expected, luma);
    case ImageFormat::kGif:
      return checkGif(file.get(), expected, luma);
    case ImageFormat::kWebp:
      return checkWebp(file.get(), expected, luma);
    case ImageFormat::kAvif:
      return checkAvif(file.get(), expected, luma);
    case ImageFormat::kBmp:
    case ImageFormat::kUnknown:
      break;
  }
  return {"format", "unknown"};
}

}  // namespace

const Error& ErrResultInvalid = Error::Constant("RESULT_INVALID");

namespace {

Failure checkKeepingLuma(const std::string& path, const ExpectedResult& expected, LumaPlane* luma) {
  if (luma != nullptr) *luma = LumaPlane();
  Failure failure = check(path, expected, luma);
  if (failure && luma != nullptr) *luma = LumaPlane();  // half decoded: no figure from it
  return failure;
}

}  // namespace

Error DecodeWhole(const std::string& path, const ExpectedResult& expected, LumaPlane* luma) {
  Failure failure = checkKeepingLuma(path, expected, luma);
  if (!failure) return Error();
  return Error::New(std::string(failure.check) + ": " + failure.reason);
}

Error VerifyResult(const std::string& path, const ExpectedResult& expected, LumaPlane* luma) {
  if (expected.format == ImageFormat::kUnknown) {
    platform::log::Warn("result invalid",
                        {{"check", "format"}, {"path", path}, {"reason", "no check for unknown"}});
    return ErrResultInvalid;
  }
  Failure failure = checkKeepingLuma(path, expected, luma);
  if (!failure) return Error();
  platform::log::Warn("result invalid",
                      {{"check", failure.check}, {"path", path}, {"reason", failure.reason}});
  return ErrResultInvalid;
}

}  // namespace img
