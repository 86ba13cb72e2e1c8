/*
 * Implements PngRows over a libspng decoder held in State. Open rewinds the file, checks that it
 * is a PNG, reads the header and palette, and works out the byte size of one delivered row. Next
 * starts the progressive decode on its first call, then yields one row per call. When the format
 * is SPNG_FMT_RAW, each row goes through a spare buffer and is unpacked. Rows come top to bottom.
 */
#include "app/img/png_rows.h"

#include "app/img/decode_source.h"
#include "app/img/png_reader.h"

namespace img {

struct PngRows::State {
  explicit State(std::FILE* file) : src(file) {}
  Source src;
  SpngCtx ctx;
  PngHeader header;
  PngRowFormat format{};
  std::vector<PaletteColor> palette;
  std::vector<uint8_t> raw;  // one packed row, when the format needs unpacking
  size_t rowBytes = 0;       // of the rows spng delivers
  bool started = false;
};

PngRows::PngRows(std::unique_ptr<State> state) : state_(std::move(state)) {}
PngRows::~PngRows() = default;

std::pair<std::unique_ptr<PngRows>, Error> PngRows::Open(std::FILE* file) {
  std::rewind(file);
  auto state = std::make_unique<State>(file);
  // For a file that is not a PNG, Open returns no reader and no error, so callers can tell it from
  // a failure.
  if (SniffSource(state->src) != ImageFormat::kPng) return {nullptr, Error()};
  auto [ctx, err] = NewPngDecoder(state->src);
  if (err) return {nullptr, err};
  state->ctx = std::move(ctx);
  auto [h, headerErr] = ReadPngHeader(state->ctx.get());
  if (headerErr) return {nullptr, headerErr};
  state->header = h;
  // Rows come one at a time, so the whole-image memory budget of CheckDecodeSize does not apply.
  if (h.ihdr.width == 0 || h.ihdr.height == 0) {
    return {nullptr, Error::New("image: zero width or height")};
  }
  if (h.ihdr.color_type == SPNG_COLOR_TYPE_INDEXED) {
    auto [palette, paletteErr] = PngPalette(state->ctx.get(), h);
    if (paletteErr) return {nullptr, paletteErr};
    state->palette = std::move(palette);
  }
  state->format = PngRowFormatOf(h);
  size_t imageBytes = 0;
  if (int rc = spng_decoded_image_size(state->ctx.get(), state->format.fmt, &imageBytes); rc != 0) {
    return {nullptr, PngError(rc)};
  }
  // One delivered row is the whole-image size divided by the height: a 100×100 8-bit RGBA image
  // gives 40000 / 100 = 400 bytes.
  state->rowBytes = imageBytes / h.ihdr.height;
  if (state->format.unpack) state->raw.resize(state->rowBytes);
  return {std::unique_ptr<PngRows>(new PngRows(std::move(state))), Error()};
}

const DecodeConfig& PngRows::Config() const { return state_->header.config; }

bool PngRows::Interlaced() const { return state_->header.ihdr.interlace_method != 0; }

const std::vector<PaletteColor>& PngRows::Palette() const { return state_->palette; }

Error PngRows::Next(uint8_t* out) {
  State& s = *state_;
  if (!s.started) {
    s.started = true;
    // With a null buffer and SPNG_DECODE_PROGRESSIVE, this call only sets up decoding; each row
    // then comes from spng_decode_row.
    int rc = spng_decode_image(s.ctx.get(), nullptr, 0, s.format.fmt,
                               s.format.flags | SPNG_DECODE_PROGRESSIVE);
    if (rc != 0) return PngError(rc);
  }
  uint8_t* dst = s.format.unpack ? s.raw.data() : out;
  // The last row answers SPNG_EOI.
  if (int rc = spng_decode_row(s.ctx.get(), dst, s.rowBytes); rc != 0 && rc != SPNG_EOI) {
    return PngError(rc);
  }
  if (s.format.unpack) {
    UnpackPngRow(s.header, s.raw.data(), out, static_cast<size_t>(s.header.config.width));
  }
  return Error();
}

}  // namespace img
