#pragma once
// JPEG fixtures for tests and benchmarks: pictures made in memory, encoded, decoded and
// transcoded with the JPEG library itself. Header-only, so that any executable already linking
// the JPEG library can use it.
#include <setjmp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <jpeglib.h>

namespace util::testing {

struct Picture {
  int width = 0;
  int height = 0;
  int components = 3;
  J_COLOR_SPACE colorSpace = JCS_RGB;
  std::vector<uint8_t> samples;  // rows of width * components bytes
  const uint8_t* at(int x, int y) const {
    return samples.data() + (static_cast<size_t>(y) * width + x) * components;
  }
};

// Four flat quadrants: red, green (top), blue, white (bottom). Their colours show whether every
// scaling step kept each quadrant of the picture in its place.
inline Picture Quadrants(int width, int height) {
  Picture p{width, height, 3, JCS_RGB, std::vector<uint8_t>(size_t(width) * height * 3)};
  static const uint8_t kColours[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint8_t* c = kColours[(y < height / 2 ? 0 : 2) + (x < width / 2 ? 0 : 1)];
      std::copy(c, c + 3, p.samples.begin() + (size_t(y) * width + x) * 3);
    }
  }
  return p;
}

// Random samples: compresses badly, so encoded streams are large.
inline Picture Noise(int width, int height, unsigned seed = 1) {
  Picture p{width, height, 3, JCS_RGB, std::vector<uint8_t>(size_t(width) * height * 3)};
  std::mt19937 rng(seed);
  for (auto& s : p.samples) s = static_cast<uint8_t>(rng());
  return p;
}

inline Picture Flat(int width, int height, J_COLOR_SPACE colorSpace, std::vector<uint8_t> value) {
  Picture p{width, height, static_cast<int>(value.size()), colorSpace, {}};
  p.samples.reserve(size_t(width) * height * value.size());
  for (size_t i = 0; i < size_t(width) * height; ++i)
    p.samples.insert(p.samples.end(), value.begin(), value.end());
  return p;
}

struct EncodeOptions {
  int quality = 75;
  bool progressive = false;
  J_COLOR_SPACE jpegColorSpace = JCS_UNKNOWN;  // library default for the input
  bool withComment = false;                    // adds a COM and an EXIF-like APP1 segment
  int lumaH = 0, lumaV = 0;  // sampling factors of the first component; 0 keeps the default
  std::vector<jpeg_scan_info> scans = {};  // a scan script of its own; empty keeps the default
};

// A compressor that writes its stream into memory; Finish() hands the stream over.
class MemoryCompressor {
 public:
  MemoryCompressor() {
    c.err = jpeg_std_error(&err_);
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, &out_, &size_);
  }
  ~MemoryCompressor() {
    jpeg_destroy_compress(&c);
    std::free(out_);
  }
  MemoryCompressor(const MemoryCompressor&) = delete;
  MemoryCompressor& operator=(const MemoryCompressor&) = delete;

  std::vector<uint8_t> Finish() {
    jpeg_finish_compress(&c);
    return std::vector<uint8_t>(out_, out_ + size_);
  }

  jpeg_compress_struct c{};

 private:
  jpeg_error_mgr err_{};
  unsigned char* out_ = nullptr;
  unsigned long size_ = 0;
};

// Writes row y of the picture, width * components samples, into `row`.
using RowSource = std::function<void(int y, uint8_t* row)>;

// Encodes a picture asked for a row at a time, so that even a large one never needs its pixels
// in memory; only the encoded stream is held.
inline std::vector<uint8_t> EncodeJpegRows(int width, int height, int components,
                                           J_COLOR_SPACE colorSpace, const RowSource& rowAt,
                                           const EncodeOptions& opt = {}) {
  MemoryCompressor compressor;
  jpeg_compress_struct& c = compressor.c;
  c.image_width = width;
  c.image_height = height;
  c.input_components = components;
  c.in_color_space = colorSpace;
  jpeg_set_defaults(&c);
  if (opt.jpegColorSpace != JCS_UNKNOWN) jpeg_set_colorspace(&c, opt.jpegColorSpace);
  jpeg_set_quality(&c, opt.quality, TRUE);
  if (opt.lumaH > 0) c.comp_info[0].h_samp_factor = opt.lumaH;
  if (opt.lumaV > 0) c.comp_info[0].v_samp_factor = opt.lumaV;
  if (opt.progressive) jpeg_simple_progression(&c);
  if (!opt.scans.empty()) {
    c.scan_info = opt.scans.data();
    c.num_scans = static_cast<int>(opt.scans.size());
  }
  jpeg_start_compress(&c, TRUE);
  if (opt.withComment) {
    static const char kComment[] = "made by the test";
    jpeg_write_marker(&c, JPEG_COM, reinterpret_cast<const JOCTET*>(kComment), sizeof kComment);
    static const char kExif[] = "Exif\0\0MM\0*\0\0\0\x08\0\0";
    jpeg_write_marker(&c, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(kExif), sizeof kExif);
  }
  std::vector<uint8_t> row(size_t(width) * components);
  while (c.next_scanline < c.image_height) {
    rowAt(static_cast<int>(c.next_scanline), row.data());
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&c, rows, 1);
  }
  return compressor.Finish();
}

inline std::vector<uint8_t> EncodeJpeg(const Picture& p, const EncodeOptions& opt = {}) {
  const size_t stride = size_t(p.width) * p.components;
  return EncodeJpegRows(
      p.width, p.height, p.components, p.colorSpace,
      [&](int y, uint8_t* row) {
        std::copy_n(p.samples.begin() + static_cast<std::ptrdiff_t>(y * stride), stride, row);
      },
      opt);
}

// The same coefficients under another scan script and restart interval, by the library's
// lossless transcoding; an empty script gives the library's standard progression.
inline std::vector<uint8_t> RescanJpeg(const std::vector<uint8_t>& jpeg,
                                       const std::vector<jpeg_scan_info>& script = {},
                                       unsigned restartInterval = 0) {
  jpeg_decompress_struct d{};
  jpeg_error_mgr dErr{};
  d.err = jpeg_std_error(&dErr);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, jpeg.data(), jpeg.size());
  jpeg_read_header(&d, TRUE);
  jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&d);

  MemoryCompressor compressor;
  jpeg_compress_struct& c = compressor.c;
  jpeg_copy_critical_parameters(&d, &c);
  if (script.empty()) {
    jpeg_simple_progression(&c);
  } else {
    c.scan_info = script.data();
    c.num_scans = static_cast<int>(script.size());
  }
  c.restart_interval = restartInterval;
  jpeg_write_coefficients(&c, coefficients);
  std::vector<uint8_t> bytes = compressor.Finish();
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return bytes;
}

// jpeg with the sides of its frame header (baseline or progressive) replaced: a few hundred bytes
// that claim any size, for limits judged on the header. Bytes without a frame header are a
// broken fixture, which stops the run rather than letting a test pass on a file of no format.
inline std::vector<uint8_t> ClaimingSize(std::vector<uint8_t> jpeg, int width, int height) {
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
      jpeg[i + 5] = uint8_t(height >> 8), jpeg[i + 6] = uint8_t(height);
      jpeg[i + 7] = uint8_t(width >> 8), jpeg[i + 8] = uint8_t(width);
      return jpeg;
    }
  }
  std::fprintf(stderr, "ClaimingSize: no frame header in %zu bytes\n", jpeg.size());
  std::abort();
}

struct Decoded {
  bool ok = false;
  Picture picture;
  J_COLOR_SPACE jpegColorSpace = JCS_UNKNOWN;
  std::vector<std::pair<int, int>> sampling;  // h, v per component
  std::vector<int> lumaQuant;                 // table 0 in natural order
};

struct JumpingError {
  jpeg_error_mgr pub;
  jmp_buf jump;
};
[[noreturn]] inline void jumpOnError(j_common_ptr c) {
  longjmp(reinterpret_cast<JumpingError*>(c->err)->jump, 1);
}

// Decodes a whole stream in the colour space the library proposes; ok is false for any error.
inline Decoded DecodeJpeg(const std::vector<uint8_t>& bytes) {
  // Heap objects: locals changed after setjmp would be indeterminate after the jump.
  auto d = std::make_unique<Decoded>();
  auto c = std::make_unique<jpeg_decompress_struct>();
  auto err = std::make_unique<JumpingError>();
  c->err = jpeg_std_error(&err->pub);
  err->pub.error_exit = jumpOnError;
  jpeg_create_decompress(c.get());
  if (setjmp(err->jump) == 0) {
    jpeg_mem_src(c.get(), bytes.data(), bytes.size());
    jpeg_read_header(c.get(), TRUE);
    d->jpegColorSpace = c->jpeg_color_space;
    for (int i = 0; i < c->num_components; ++i)
      d->sampling.emplace_back(c->comp_info[i].h_samp_factor, c->comp_info[i].v_samp_factor);
    if (c->quant_tbl_ptrs[0])
      d->lumaQuant.assign(c->quant_tbl_ptrs[0]->quantval,
                          c->quant_tbl_ptrs[0]->quantval + DCTSIZE2);
    jpeg_start_decompress(c.get());
    Picture& p = d->picture;
    p.width = c->output_width;
    p.height = c->output_height;
    p.components = c->output_components;
    p.colorSpace = c->out_color_space;
    p.samples.resize(size_t(p.width) * p.height * p.components);
    while (c->output_scanline < c->output_height) {
      JSAMPROW row = p.samples.data() + size_t(c->output_scanline) * p.width * p.components;
      jpeg_read_scanlines(c.get(), &row, 1);
    }
    jpeg_finish_decompress(c.get());
    d->ok = true;
  }
  jpeg_destroy_decompress(c.get());
  return std::move(*d);
}

// Marker codes of the segments before the first scan.
inline std::vector<int> HeaderMarkers(const std::vector<uint8_t>& bytes) {
  std::vector<int> markers;
  size_t i = 2;
  while (i + 4 <= bytes.size() && bytes[i] == 0xFF) {
    int marker = bytes[i + 1];
    markers.push_back(marker);
    if (marker == 0xDA) break;
    i += 2 + (size_t(bytes[i + 2]) << 8 | bytes[i + 3]);
  }
  return markers;
}

// Writes the components of pixel x, y into px.
using PixelFill = std::function<void(int x, int y, uint8_t* px)>;

// A quality-95 JPEG of width x height in colour space `space` whose pixels fill sets; stored,
// when not JCS_UNKNOWN, is the colour space written to the file.
inline std::vector<uint8_t> FilledJpeg(int width, int height, J_COLOR_SPACE space, int components,
                                       const PixelFill& fill, bool progressive = false,
                                       J_COLOR_SPACE stored = JCS_UNKNOWN) {
  Picture picture{width, height, components, space,
                  std::vector<uint8_t>(static_cast<size_t>(width) * height * components)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      fill(x, y, picture.samples.data() + (static_cast<size_t>(y) * width + x) * components);
    }
  }
  return EncodeJpeg(picture, {.quality = 95, .progressive = progressive, .jpegColorSpace = stored});
}

// A flat orange RGB JPEG.
inline std::vector<uint8_t> FlatRgbJpeg(int width, int height) {
  return FilledJpeg(width, height, JCS_RGB, 3,
                    [](int, int, uint8_t* px) { px[0] = 200, px[1] = 100, px[2] = 50; });
}

}  // namespace util::testing
