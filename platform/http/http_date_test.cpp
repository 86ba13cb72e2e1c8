#include "platform/http/http_date.h"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

// 2019-05-09 05:46:00 UTC, and the same instant in the three date forms clients send.
constexpr std::time_t kMTime = 1557380760;
constexpr const char* kMTimeText = "Thu, 09 May 2019 05:46:00 GMT";

TEST(HTTPDate, FormatsAndParses) {
  EXPECT_EQ(FormatHTTPDate(kMTime), kMTimeText);
  EXPECT_EQ(ParseHTTPDate("Thu, 09 May 2019 05:46:00 GMT"), kMTime);
  EXPECT_EQ(ParseHTTPDate("Thursday, 09-May-19 05:46:00 GMT"), kMTime);
  EXPECT_EQ(ParseHTTPDate("Thu May  9 05:46:00 2019"), kMTime);
  EXPECT_EQ(ParseHTTPDate("Thu, 09 May 2019 05:46:00 GMT junk"), std::nullopt);
  EXPECT_EQ(ParseHTTPDate(""), std::nullopt);
}

TEST(HTTPDate, ParsesOnlyTheExactLayouts) {
  struct Accepted {
    const char* text;
    std::time_t want;
  };
  const Accepted accepted[] = {
      {"Thu May 19 05:46:00 2019", 1558244760},        // two-digit day fills the padding
      {"Thu May 09 05:46:00 2019", kMTime},            // zero-padded day
      {"Sat, 29 Feb 2020 00:00:00 GMT", 1582934400},   // leap day
      {"Wednesday, 31-Dec-69 23:59:59 GMT", -1},       // two-digit years from 69 are 19xx
      {"Sunday, 01-Jan-68 00:00:00 GMT", 3092601600},  // and below 69 are 20xx
  };
  for (const Accepted& c : accepted) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseHTTPDate(c.text), c.want);
  }
  const char* rejected[] = {
      "Thu, 9 May 2019 05:46:00 GMT",        // one-digit day
      "Thu, 09 May 2019 5:46:00 GMT",        // one-digit hour
      "Thursday, 09 May 2019 05:46:00 GMT",  // full day name in the short form
      "Thu,  09 May 2019 05:46:00 GMT",      // extra space
      "Thu,09 May 2019 05:46:00 GMT",        // missing space
      "Thu, 09 may 2019 05:46:00 GMT",       // month not spelt as in the table
      "Thu, 09 May 19 05:46:00 GMT",         // two-digit year in the short form
      "Thu, 09 May 2019 05:46:00 UTC",       // zone other than GMT
      "Thu, 31 Apr 2019 05:46:00 GMT",       // no such day
      "Fri, 29 Feb 2019 05:46:00 GMT",       // no leap day that year
      "Thu, 09 May 2019 24:00:00 GMT",       // no such hour
      "Thu, 09 May 2019 05:46:60 GMT",       // no such second
      "Thu, 09-May-19 05:46:00 GMT",         // short day name in the RFC 850 form
      "Thursday, 09-May-2019 05:46:00 GMT",  // four-digit year in the RFC 850 form
      "Thu May 9 05:46:00 2019",             // asctime day without its padding
      "Thu May  9 5:46:00 2019",             // one-digit hour in asctime
      "Thu May  0 05:46:00 2019",            // day zero
      "Thu May  9 05:46:00 2019 ",           // trailing space
      "Thu May  9 05:46:00 +019",            // sign in a digit field
  };
  for (const char* text : rejected) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseHTTPDate(text), std::nullopt);
  }
}

TEST(HTTPDate, FormatsEveryFieldAtItsFixedWidth) {
  struct Case {
    std::time_t t;
    const char* want;
  };
  const Case cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {1582934400, "Sat, 29 Feb 2020 00:00:00 GMT"},
      {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatHTTPDate(c.t), c.want);
    EXPECT_EQ(ParseHTTPDate(c.want), c.t);  // what the server sends, it reads back
  }
}

}  // namespace
}  // namespace platform::http
