/*
 * Decodes a PNG from a source into an Image. It opens an spng decoder, reads the header into the
 * caller's config, and stops there when only the header is wanted. Otherwise it checks the
 * declared size against the pixel limit before allocating. Pixels go straight into the image when
 * the row format needs no unpacking, or into a raw buffer that is unpacked row by row. Indexed
 * pictures get their palette before the pixels and a PadPalette call after them.
 */
#include "app/img/png_decode.h"

#include <new>

#include "app/img/png_reader.h"

namespace img {
namespace {

// Decodes into the image buffer directly when the PNG layout is ours; otherwise through a
// temporary raw copy.
Error decodePngPixels(spng_ctx* ctx, const PngHeader& h, Image& image) {
  // The size spng reports for the format must equal the buffer length exactly, so a layout
  // mismatch fails before anything is written.
  auto decodeInto = [&](void* out, size_t len, int fmt, int flags) -> Error {
    size_t want = 0;
    if (int rc = spng_decoded_image_size(ctx, fmt, &want); rc != 0) return PngError(rc);
    if (want != len) return Error::New("png: unexpected decoded size");
    if (int rc = spng_decode_image(ctx, out, len, fmt, flags); rc != 0) return PngError(rc);
    return Error();
  };

  const PngRowFormat format = PngRowFormatOf(h);
  if (!format.unpack) {
    if (Error err = decodeInto(image.Bytes().data(), image.ByteSize(), format.fmt, format.flags)) {
      return err;
    }
  } else {
    size_t rawSize = 0;
    if (int rc = spng_decoded_image_size(ctx, SPNG_FMT_RAW, &rawSize); rc != 0) {
      return PngError(rc);
    }
    // With nothrow, a raw buffer too large to allocate becomes an error instead of an exception.
    std::unique_ptr<uint8_t[]> raw(new (std::nothrow) uint8_t[rawSize]);
    if (!raw) return Error::New("png: out of memory");
    if (Error err = decodeInto(raw.get(), rawSize, SPNG_FMT_RAW, 0)) return err;
    // Every raw row gets an equal share of the buffer; for example, 1200 raw bytes over 10 rows
    // give a stride of 120.
    const size_t rawStride = rawSize / h.ihdr.height;
    for (int y = 0; y < image.Height(); ++y) {
      UnpackPngRow(h, raw.get() + rawStride * static_cast<size_t>(y), image.Row(y),
                   static_cast<size_t>(image.Width()));
    }
  }
  if (h.ihdr.color_type == SPNG_COLOR_TYPE_INDEXED) PadPalette(image);
  return Error();
}

}  // namespace

std::pair<Image, Error> DecodePng(Source& src, bool headerOnly, int64_t maxPixels,
                                  DecodeConfig* config) {
  auto [ctx, err] = NewPngDecoder(src);
  if (err) return {Image(), err};
  auto [h, headerErr] = ReadPngHeader(ctx.get());
  if (headerErr) return {Image(), headerErr};
  *config = h.config;
  if (headerOnly) return {Image(), Error()};

  int64_t bpp = ChannelCount(h.config.colorType) * (h.config.depth / 8);
  // This runs before the Image is built, so an oversized declared size is refused without
  // allocating its buffer.
  if (Error e = CheckDecodeSize(h.ihdr.width, h.ihdr.height, bpp, maxPixels)) return {Image(), e};

  Image image(h.config.width, h.config.height, h.config.colorType, h.config.depth);
  if (image.Empty()) return {Image(), Error::New("png: out of memory")};
  if (h.ihdr.color_type == SPNG_COLOR_TYPE_INDEXED) {
    auto [palette, paletteErr] = PngPalette(ctx.get(), h);
    if (paletteErr) return {Image(), paletteErr};
    image.palette = std::move(palette);
  }
  if (Error e = decodePngPixels(ctx.get(), h, image)) return {Image(), e};
  return {std::move(image), Error()};
}

}  // namespace img
