#pragma once
// The last step of a PNG made with spng in a test. Header-only, so that any executable already
// linking spng can use it.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>
#include <spng.h>

namespace util::testing {

// Encodes samples (in spng's `format`) with what ctx was set up with, hands back the file and
// frees ctx; ctx must have been made with SPNG_ENCODE_TO_BUFFER set.
inline std::vector<uint8_t> FinishSpngEncoder(spng_ctx* ctx, const std::vector<uint8_t>& samples,
                                              int format) {
  EXPECT_EQ(spng_encode_image(ctx, samples.data(), samples.size(), format, SPNG_ENCODE_FINALIZE),
            0);
  size_t size = 0;
  int err = 0;
  auto* buffer = static_cast<uint8_t*>(spng_get_png_buffer(ctx, &size, &err));
  std::vector<uint8_t> png(buffer, buffer + size);
  std::free(buffer);
  spng_ctx_free(ctx);
  return png;
}

}  // namespace util::testing
