/*
 * Checks that Error values compare by identity, so two errors with equal text differ, and that
 * FromErrno joins the operation, the path and the system message.
 */
#include "platform/errors.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace {

TEST(Error, ComparesByIdentityNotText) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none, Error());
  EXPECT_EQ(none.Text(), "");

  // Two New calls with the same text make two errors; only a copy shares identity.
  Error a = Error::New("boom");
  Error b = Error::New("boom");
  Error copyOfA = a;
  EXPECT_TRUE(a);
  EXPECT_EQ(a, copyOfA);
  EXPECT_NE(a, b);
  EXPECT_NE(a, none);
  EXPECT_EQ(a.Text(), b.Text());
}

TEST(Error, FromErrnoNamesOperationAndPath) {
  Error err = Error::FromErrno(ENOENT, "open", "/no/such");
  EXPECT_EQ(err.Text(), "open /no/such: No such file or directory");
}

}  // namespace
