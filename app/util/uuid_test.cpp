/*
 * Checks that one NewUUID result matches the canonical version-4 pattern, and that a second call
 * returns a different string.
 */
#include "app/util/uuid.h"

#include <regex>

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(NewUUID, IsAFreshVersion4UUIDInCanonicalForm) {
  // Version nibble 4, variant bits 10xx.
  const std::regex canonical("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string first = NewUUID();
  EXPECT_TRUE(std::regex_match(first, canonical)) << first;
  EXPECT_NE(NewUUID(), first);
}

}  // namespace
}  // namespace util
