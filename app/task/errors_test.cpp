#include "app/task/errors.h"

#include <gtest/gtest.h>

namespace task {
namespace {

TEST(TaskErrors, ExtendedErrorIsANewValueWithTheSizeAppended) {
  Error extended = ErrorWithSize(ErrorTargetSizeBinarySearchNotFound, 123456);
  EXPECT_EQ(extended.Text(), "TARGET_SIZE_BINARY_SEARCH_NOT_FOUND,123456");
  EXPECT_NE(extended, ErrorTargetSizeBinarySearchNotFound);
  // The constant itself is untouched and still recognised by identity.
  EXPECT_EQ(ErrorTargetSizeBinarySearchNotFound.Text(), "TARGET_SIZE_BINARY_SEARCH_NOT_FOUND");
}

}  // namespace
}  // namespace task
