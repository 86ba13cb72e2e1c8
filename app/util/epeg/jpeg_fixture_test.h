// JPEG fixtures for the engine, binding and image-library tests: pictures made in memory, encoded
// with the JPEG library itself, and a scratch directory per test suite.
#pragma once
#include <setjmp.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jpeglib.h>

namespace epeg::fixture {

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
// scaling step kept each part of the picture in its place.
inline Picture quadrants(int width, int height) {
  Picture p{width, height, 3, JCS_RGB, std::vector<uint8_t>(size_t(width) * height * 3)};
  static const uint8_t colours[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint8_t* c = colours[(y < height / 2 ? 0 : 2) + (x < width / 2 ? 0 : 1)];
      std::copy(c, c + 3, p.samples.begin() + (size_t(y) * width + x) * 3);
    }
  }
  return p;
}

// Random samples: compresses badly, so encoded streams are large.
inline Picture noise(int width, int height, unsigned seed = 1) {
  Picture p{width, height, 3, JCS_RGB, std::vector<uint8_t>(size_t(width) * height * 3)};
  std::mt19937 rng(seed);
  for (auto& s : p.samples) s = static_cast<uint8_t>(rng());
  return p;
}

inline Picture flat(int width, int height, J_COLOR_SPACE colorSpace, std::vector<uint8_t> value) {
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
};

inline std::vector<uint8_t> encode(const Picture& p, EncodeOptions opt = {}) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = p.width;
  c.image_height = p.height;
  c.input_components = p.components;
  c.in_color_space = p.colorSpace;
  jpeg_set_defaults(&c);
  if (opt.jpegColorSpace != JCS_UNKNOWN) jpeg_set_colorspace(&c, opt.jpegColorSpace);
  jpeg_set_quality(&c, opt.quality, TRUE);
  if (opt.lumaH > 0) c.comp_info[0].h_samp_factor = opt.lumaH;
  if (opt.lumaV > 0) c.comp_info[0].v_samp_factor = opt.lumaV;
  if (opt.progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  if (opt.withComment) {
    static const char comment[] = "made by the test";
    jpeg_write_marker(&c, JPEG_COM, reinterpret_cast<const JOCTET*>(comment), sizeof comment);
    static const char exif[] = "Exif\0\0MM\0*\0\0\0\x08\0\0";
    jpeg_write_marker(&c, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(exif), sizeof exif);
  }
  std::vector<JSAMPROW> rows(p.height);
  for (int y = 0; y < p.height; ++y)
    rows[y] = const_cast<JSAMPROW>(p.samples.data() + size_t(y) * p.width * p.components);
  while (c.next_scanline < c.image_height)
    jpeg_write_scanlines(&c, rows.data() + c.next_scanline, c.image_height - c.next_scanline);
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<uint8_t> bytes(out, out + size);
  std::free(out);
  return bytes;
}

// jpeg with the sides of its frame header (baseline or progressive) replaced: a few hundred bytes
// that claim any size, for limits judged on the header.
inline std::vector<uint8_t> claimingSize(std::vector<uint8_t> jpeg, int width, int height) {
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
      jpeg[i + 5] = uint8_t(height >> 8), jpeg[i + 6] = uint8_t(height);
      jpeg[i + 7] = uint8_t(width >> 8), jpeg[i + 8] = uint8_t(width);
      return jpeg;
    }
  }
  ADD_FAILURE() << "no frame header";
  return jpeg;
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
inline Decoded decode(const std::vector<uint8_t>& bytes) {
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
inline std::vector<int> headerMarkers(const std::vector<uint8_t>& bytes) {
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

// Expects the sample at (x, y) to be within tolerance of want, component by component.
inline void expectNear(const Picture& p, int x, int y, std::vector<int> want, int tolerance) {
  SCOPED_TRACE("at " + std::to_string(x) + "," + std::to_string(y));
  ASSERT_EQ(static_cast<size_t>(p.components), want.size());
  for (int i = 0; i < p.components; ++i) EXPECT_NEAR(p.at(x, y)[i], want[i], tolerance);
}

// The four quadrant colours, sampled in the middle of each quadrant.
inline void expectQuadrants(const Picture& p) {
  expectNear(p, p.width / 4, p.height / 4, {255, 0, 0}, 40);
  expectNear(p, 3 * p.width / 4, p.height / 4, {0, 255, 0}, 40);
  expectNear(p, p.width / 4, 3 * p.height / 4, {0, 0, 255}, 40);
  expectNear(p, 3 * p.width / 4, 3 * p.height / 4, {255, 255, 255}, 40);
}

inline std::vector<uint8_t> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A scratch directory removed with its contents when the object goes.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "epeg_test.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name, const std::vector<uint8_t>& bytes) const {
    writeFile(path_ / name, bytes);
    return (path_ / name).string();
  }

 private:
  std::filesystem::path path_;
};

inline int openDescriptorCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

}  // namespace epeg::fixture
