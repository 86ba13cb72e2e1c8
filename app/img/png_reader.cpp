/*
 * Wraps libspng decoding. NewPngDecoder makes a context over a file or buffer, and ReadPngHeader
 * reads IHDR and any tRNS into a PngHeader with the matching DecodeConfig. PngRowFormatOf picks
 * libspng's output format from that header, and UnpackPngRow converts raw rows when that format
 * needs it. PngPalette joins PLTE with the tRNS alpha, and both take the header read first.
 */
#include "app/img/png_reader.h"

#include <cstring>
#include <string>

namespace img {

Error PngError(int code) { return Error::New(std::string("png: ") + spng_strerror(code)); }

namespace {

// Sample x of a row stored the PNG way: big-endian, sub-byte samples packed from the high bit.
unsigned pngSample(const uint8_t* row, size_t x, int depth) {
  // At depth 2 and x = 3, bit is 6, the shift is 0 and the mask is 3. At depth 1, pixel 0 is the
  // top bit.
  switch (depth) {
    case 16:
      return (unsigned{row[2 * x]} << 8) | row[2 * x + 1];
    case 8:
      return row[x];
    default: {
      size_t bit = x * static_cast<size_t>(depth);
      unsigned shift = 8 - depth - static_cast<unsigned>(bit % 8);
      return (row[bit / 8] >> shift) & ((1u << depth) - 1);
    }
  }
}

}  // namespace

std::pair<SpngCtx, Error> NewPngDecoder(Source& src) {
  SpngCtx ctx(spng_ctx_new(0));
  if (!ctx) return {nullptr, Error::New("png: out of memory")};
  // Ancillary chunks are kept in memory; a file must not make that unbounded.
  spng_set_chunk_limits(ctx.get(), 64 << 20, 64 << 20);
  int rc = src.File() != nullptr
               ? spng_set_png_file(ctx.get(), src.File())
               : spng_set_png_buffer(ctx.get(), src.Bytes().data(), src.Bytes().size());
  if (rc != 0) return {nullptr, PngError(rc)};
  return {std::move(ctx), Error()};
}

std::pair<PngHeader, Error> ReadPngHeader(spng_ctx* ctx) {
  PngHeader h;
  if (int rc = spng_get_ihdr(ctx, &h.ihdr); rc != 0) return {h, PngError(rc)};
  // SPNG_ECHUNKAVAIL means the file has no tRNS, which is not an error.
  int rc = spng_get_trns(ctx, &h.trns);
  if (rc == 0) {
    h.hasTrns = true;
  } else if (rc != SPNG_ECHUNKAVAIL) {
    return {h, PngError(rc)};
  }
  h.config.width = static_cast<int>(h.ihdr.width);
  h.config.height = static_cast<int>(h.ihdr.height);
  // Depths below 8 are reported as 8 because rows come out one sample per byte.
  h.config.depth = h.ihdr.bit_depth == 16 ? 16 : 8;
  h.config.interlaced = h.ihdr.interlace_method != 0;
  switch (h.ihdr.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE:
      // A tRNS colour key on gray or RGB gives the image an alpha channel.
      h.config.colorType = h.hasTrns ? ColorType::kGrayAlpha : ColorType::kGray;
      break;
    case SPNG_COLOR_TYPE_TRUECOLOR:
      h.config.colorType = h.hasTrns ? ColorType::kRGBA : ColorType::kRGB;
      break;
    case SPNG_COLOR_TYPE_INDEXED:
      h.config.colorType = ColorType::kPaletted;
      h.config.depth = 8;
      break;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
      h.config.colorType = ColorType::kGrayAlpha;
      break;
    default:
      h.config.colorType = ColorType::kRGBA;
      break;
  }
  return {h, Error()};
}

PngRowFormat PngRowFormatOf(const PngHeader& h) {
  const int depth = h.ihdr.bit_depth;
  const uint8_t ct = h.ihdr.color_type;
  // RGB with a colour key uses libspng's own RGBA expansion; SPNG_DECODE_TRNS turns the key
  // transparent.
  if (ct == SPNG_COLOR_TYPE_TRUECOLOR && h.hasTrns) {
    return {depth == 16 ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8, SPNG_DECODE_TRNS, false};
  }
  const bool sameLayout =
      (depth == 8 || depth == 16) && !(ct == SPNG_COLOR_TYPE_GRAYSCALE && h.hasTrns);
  if (sameLayout) return {SPNG_FMT_PNG, 0, false};
  // Sub-byte samples, or gray with a transparent value: unpacked by us.
  return {SPNG_FMT_RAW, 0, true};
}

void UnpackPngRow(const PngHeader& h, const uint8_t* in, uint8_t* out, size_t width) {
  const int depth = h.ihdr.bit_depth;
  const uint8_t ct = h.ihdr.color_type;
  // Without tRNS, gray is scaled to 0..255: at depth 2 the value 2 becomes 2 * 255 / 3 = 170. With
  // tRNS the key is compared with the unscaled sample, and a match gives alpha 0.
  const unsigned maxValue = (1u << depth) - 1;
  for (size_t x = 0; x < width; ++x) {
    unsigned v = pngSample(in, x, depth);
    if (ct == SPNG_COLOR_TYPE_INDEXED) {
      out[x] = static_cast<uint8_t>(v);
    } else if (!h.hasTrns) {
      out[x] = static_cast<uint8_t>(v * 255 / maxValue);
    } else if (depth == 16) {
      // Value and alpha are written as native uint16_t, the layout SPNG_FMT_PNG gives for 16-bit
      // rows.
      uint16_t pair[2] = {static_cast<uint16_t>(v),
                          static_cast<uint16_t>(v == h.trns.gray ? 0 : 0xFFFF)};
      std::memcpy(out + 4 * x, pair, sizeof pair);
    } else {
      out[2 * x] = static_cast<uint8_t>(v * 255 / maxValue);
      out[2 * x + 1] = v == h.trns.gray ? 0 : 255;
    }
  }
}

std::pair<std::vector<PaletteColor>, Error> PngPalette(spng_ctx* ctx, const PngHeader& h) {
  spng_plte plte{};
  if (int rc = spng_get_plte(ctx, &plte); rc != 0) return {{}, PngError(rc)};
  std::vector<PaletteColor> palette(plte.n_entries);
  for (uint32_t i = 0; i < plte.n_entries; ++i) {
    const spng_plte_entry& e = plte.entries[i];
    // Entries past the tRNS table, or every entry when there is no tRNS, are opaque.
    uint8_t alpha = h.hasTrns && i < h.trns.n_type3_entries ? h.trns.type3_alpha[i] : 255;
    palette[i] = {e.red, e.green, e.blue, alpha};
  }
  return {std::move(palette), Error()};
}

}  // namespace img
