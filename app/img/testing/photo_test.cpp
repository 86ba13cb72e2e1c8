#include "app/img/testing/photo.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace util::testing {
namespace {

TEST(PhotoPainter, RowsAreTheSameInAnyOrderAndVaryLikeAPhoto) {
  const std::vector<uint8_t> whole = PhotoRgb(300, 200, 3);
  const PhotoPainter painter(300, 200, 3);
  std::vector<uint8_t> row(300 * 3);
  for (int y : {199, 0, 117}) {
    SCOPED_TRACE(y);
    painter.Row(y, row.data());
    EXPECT_TRUE(std::equal(row.begin(), row.end(), whole.begin() + y * 300 * 3));
  }
  EXPECT_NE(PhotoRgb(300, 200, 4), whole);  // another seed, another picture
  // Neither flat nor saturated: many distinct values, and only its extremes clipped.
  const std::set<uint8_t> values(whole.begin(), whole.end());
  EXPECT_GT(values.size(), 100u);
  EXPECT_LT(std::count(whole.begin(), whole.end(), 0) + std::count(whole.begin(), whole.end(), 255),
            static_cast<long>(whole.size() / 20));
}

}  // namespace
}  // namespace util::testing
