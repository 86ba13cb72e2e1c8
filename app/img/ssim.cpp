#include "app/img/ssim.h"

#include <algorithm>
#include <vector>

namespace img {
namespace {

constexpr int kBlock = 4;  // windows are 2x2 blocks, so they step by one block
constexpr int kMaxSide = 65535;
constexpr double kC1 = (0.01 * 255) * (0.01 * 255);
constexpr double kC2 = (0.03 * 255) * (0.03 * 255);

// The sums one window's figure needs, over n pixels: of a, of b, of a^2 + b^2 and of a*b.
struct Sums {
  int64_t a = 0, b = 0, squares = 0, product = 0;
  Sums& operator+=(const Sums& o) {
    a += o.a;
    b += o.b;
    squares += o.squares;
    product += o.product;
    return *this;
  }
};

// SSIM of one window from its sums, scaled through by n^2 so that the variances and the
// covariance are exact integers: identical windows then give exactly 1.
double windowSsim(int64_t n, const Sums& s) {
  const double c1 = kC1 * static_cast<double>(n * n);
  const double c2 = kC2 * static_cast<double>(n * n);
  const int64_t variances = s.squares * n - s.a * s.a - s.b * s.b;  // n^2 (var a + var b)
  const int64_t covariance = s.product * n - s.a * s.b;             // n^2 cov(a, b)
  const double numerator =
      (static_cast<double>(2 * s.a * s.b) + c1) * (static_cast<double>(2 * covariance) + c2);
  const double denominator =
      (static_cast<double>(s.a * s.a + s.b * s.b) + c1) * (static_cast<double>(variances) + c2);
  return numerator / denominator;
}

Sums wholePlaneSums(const LumaView& a, const LumaView& b) {
  Sums sums;
  for (int y = 0; y < a.height; ++y) {
    const uint8_t* rowA = a.pixels + a.stride * static_cast<size_t>(y);
    const uint8_t* rowB = b.pixels + b.stride * static_cast<size_t>(y);
    for (int x = 0; x < a.width; ++x) {
      const int64_t va = rowA[x], vb = rowB[x];
      sums += Sums{va, vb, va * va + vb * vb, va * vb};
    }
  }
  return sums;
}

// Per-column sums over the 4 rows of one band, then per-block sums of 4 columns. Column sums
// keep the inner loop free of dependencies between pixels, so the compiler vectorises it.
class BandSums {
 public:
  explicit BandSums(int width)
      : width_(width), colA_(width), colB_(width), colSquares_(width), colProduct_(width) {}

  void Compute(const LumaView& a, const LumaView& b, int top, std::vector<Sums>& blocks) {
    std::fill(colA_.begin(), colA_.end(), 0);
    std::fill(colB_.begin(), colB_.end(), 0);
    std::fill(colSquares_.begin(), colSquares_.end(), 0);
    std::fill(colProduct_.begin(), colProduct_.end(), 0);
    for (int y = top; y < top + kBlock; ++y) {
      const uint8_t* rowA = a.pixels + a.stride * static_cast<size_t>(y);
      const uint8_t* rowB = b.pixels + b.stride * static_cast<size_t>(y);
      for (int x = 0; x < width_; ++x) {
        const uint32_t va = rowA[x], vb = rowB[x];
        colA_[x] += va;
        colB_[x] += vb;
        colSquares_[x] += va * va + vb * vb;
        colProduct_[x] += va * vb;
      }
    }
    blocks.resize(static_cast<size_t>(width_ / kBlock));
    for (size_t i = 0; i < blocks.size(); ++i) {
      Sums s;
      for (size_t x = i * kBlock; x < (i + 1) * kBlock; ++x) {
        s += Sums{colA_[x], colB_[x], colSquares_[x], colProduct_[x]};
      }
      blocks[i] = s;
    }
  }

 private:
  int width_;
  std::vector<uint32_t> colA_, colB_, colSquares_, colProduct_;
};

}  // namespace

const Error& ErrSsimSizeMismatch = Error::Constant("SSIM_SIZE_MISMATCH");

std::pair<double, Error> Ssim(LumaView a, LumaView b) {
  if (a.width != b.width || a.height != b.height || a.width <= 0 || a.height <= 0 ||
      a.width > kMaxSide || a.height > kMaxSide || a.pixels == nullptr || b.pixels == nullptr) {
    return {0, ErrSsimSizeMismatch};
  }
  constexpr int kWindow = 2 * kBlock;
  if (a.width < kWindow || a.height < kWindow) {
    return {windowSsim(int64_t{a.width} * a.height, wholePlaneSums(a, b)), Error()};
  }
  constexpr int64_t kWindowPixels = kWindow * kWindow;
  BandSums band(a.width);
  std::vector<Sums> above, below;
  band.Compute(a, b, 0, above);
  double total = 0;
  int64_t windows = 0;
  for (int top = kBlock; top + kBlock <= a.height; top += kBlock) {
    band.Compute(a, b, top, below);
    for (size_t i = 0; i + 1 < below.size(); ++i) {
      Sums window = above[i];
      window += above[i + 1];
      window += below[i];
      window += below[i + 1];
      total += windowSsim(kWindowPixels, window);
      ++windows;
    }
    std::swap(above, below);
  }
  return {total / static_cast<double>(windows), Error()};
}

}  // namespace img
