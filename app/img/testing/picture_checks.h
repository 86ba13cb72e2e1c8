#pragma once
// GoogleTest expectations on decoded pictures.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/img/testing/jpeg.h"

namespace util::testing {

// Expects the sample at (x, y) to be within tolerance of want, component by component.
inline void ExpectNear(const Picture& p, int x, int y, std::vector<int> want, int tolerance) {
  SCOPED_TRACE("at " + std::to_string(x) + "," + std::to_string(y));
  ASSERT_EQ(static_cast<size_t>(p.components), want.size());
  for (int i = 0; i < p.components; ++i) EXPECT_NEAR(p.at(x, y)[i], want[i], tolerance);
}

// The four colours of Quadrants, sampled in the middle of each quadrant.
inline void ExpectQuadrants(const Picture& p) {
  ExpectNear(p, p.width / 4, p.height / 4, {255, 0, 0}, 40);
  ExpectNear(p, 3 * p.width / 4, p.height / 4, {0, 255, 0}, 40);
  ExpectNear(p, p.width / 4, 3 * p.height / 4, {0, 0, 255}, 40);
  ExpectNear(p, 3 * p.width / 4, 3 * p.height / 4, {255, 255, 255}, 40);
}

}  // namespace util::testing
