#pragma once
// The libspng plumbing that the whole-image decoder and the row reader share: a decoder on a
// Source, the header in our terms, and rows in the layout of an Image row. Internal to the
// image units.
#include <memory>
#include <utility>
#include <vector>

#include <spng.h>

#include "app/img/decode_config.h"
#include "app/img/decode_source.h"
#include "platform/errors.h"

namespace img {

struct SpngFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using SpngCtx = std::unique_ptr<spng_ctx, SpngFree>;

// "png: " and libspng's text for code.
Error PngError(int code);

struct PngHeader {
  spng_ihdr ihdr{};
  bool hasTrns = false;
  spng_trns trns{};
  DecodeConfig config;
};

// A decoder reading src, which must outlive it; ancillary chunks are bounded.
std::pair<SpngCtx, Error> NewPngDecoder(Source& src);
std::pair<PngHeader, Error> ReadPngHeader(spng_ctx* ctx);

// How spng delivers rows of an image: straight in our layout (SPNG_FMT_PNG gives 16-bit samples
// in host order), or big-endian and packed (SPNG_FMT_RAW) for UnpackPngRow.
struct PngRowFormat {
  int fmt;
  int flags;
  bool unpack;
};
PngRowFormat PngRowFormatOf(const PngHeader& h);

// One SPNG_FMT_RAW row into the layout of an Image row.
void UnpackPngRow(const PngHeader& h, const uint8_t* in, uint8_t* out, size_t width);

// The colours of a paletted PNG, with the alpha of its tRNS chunk.
std::pair<std::vector<PaletteColor>, Error> PngPalette(spng_ctx* ctx, const PngHeader& h);

}  // namespace img
