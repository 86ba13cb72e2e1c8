/*
 * Checks that UniqueFd closes its descriptor exactly once after moves, and not at all after
 * Release, while Close and Reset close it at once.
 */
#include "platform/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <gtest/gtest.h>

namespace platform {
namespace {

// F_GETFD fails on a descriptor that is not open, which makes it a probe for whether UniqueFd
// closed it.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesExactlyOnceWhoeverHoldsIt) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd first(raw);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.Get(), raw);
    UniqueFd third;
    third = std::move(second);
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw));

  // The temporary below dies at the end of its statement, but having released the descriptor it
  // leaves it open.
  int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  { EXPECT_EQ(UniqueFd(kept).Release(), kept); }
  EXPECT_TRUE(isOpen(kept));
  UniqueFd closing(kept);
  EXPECT_EQ(closing.Close(), 0);
  EXPECT_FALSE(isOpen(kept));
  EXPECT_FALSE(closing);
}

TEST(UniqueFd, ResetClosesTheOldDescriptor) {
  int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  UniqueFd fd(a);
  fd.Reset(b);
  EXPECT_FALSE(isOpen(a));
  EXPECT_EQ(fd.Get(), b);
}

}  // namespace
}  // namespace platform
