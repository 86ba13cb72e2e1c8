#include "platform/http/http_date.h"

#include <array>
#include <cstdio>

namespace platform::http {
namespace {

constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<const char*, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};

// Reads a date text field by field from the front. A step that does not match consumes nothing
// and returns false, so a layout is a chain of steps joined with &&.
class DateCursor {
 public:
  explicit DateCursor(std::string_view text) : rest_(text) {}

  bool Literal(std::string_view expected) {
    if (!rest_.starts_with(expected)) return false;
    rest_.remove_prefix(expected.size());
    return true;
  }
  // Exactly `width` ASCII digits.
  bool Number(std::size_t width, int& out) {
    if (rest_.size() < width) return false;
    int value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      if (rest_[i] < '0' || rest_[i] > '9') return false;
      value = value * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(width);
    out = value;
    return true;
  }
  // One of `names`, spelt exactly; `index` is its place in the table.
  template <std::size_t N>
  bool Name(const std::array<const char*, N>& names, int& index) {
    for (std::size_t i = 0; i < N; ++i) {
      if (Literal(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  bool AtEnd() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

struct DateFields {
  int year = 0;
  int month = 0;  // 0 = January
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

bool readClock(DateCursor& c, DateFields& f) {
  return c.Number(2, f.hour) && c.Literal(":") && c.Number(2, f.minute) && c.Literal(":") &&
         c.Number(2, f.second);
}

// Mon, 02 Jan 2006 15:04:05 GMT
bool readIMFFixdate(std::string_view text, DateFields& f) {
  DateCursor c(text);
  int weekday;
  return c.Name(kDays, weekday) && c.Literal(", ") && c.Number(2, f.day) && c.Literal(" ") &&
         c.Name(kMonths, f.month) && c.Literal(" ") && c.Number(4, f.year) && c.Literal(" ") &&
         readClock(c, f) && c.Literal(" GMT") && c.AtEnd();
}

// Monday, 02-Jan-06 15:04:05 GMT
bool readRFC850(std::string_view text, DateFields& f) {
  DateCursor c(text);
  int weekday;
  if (!(c.Name(kLongDays, weekday) && c.Literal(", ") && c.Number(2, f.day) && c.Literal("-") &&
        c.Name(kMonths, f.month) && c.Literal("-") && c.Number(2, f.year) && c.Literal(" ") &&
        readClock(c, f) && c.Literal(" GMT") && c.AtEnd())) {
    return false;
  }
  f.year += f.year < 69 ? 2000 : 1900;
  return true;
}

// Mon Jan _2 15:04:05 2006: the day takes two places, a space and a digit or two digits.
bool readAsctime(std::string_view text, DateFields& f) {
  DateCursor c(text);
  int weekday;
  return c.Name(kDays, weekday) && c.Literal(" ") && c.Name(kMonths, f.month) && c.Literal(" ") &&
         (c.Literal(" ") ? c.Number(1, f.day) : c.Number(2, f.day)) && c.Literal(" ") &&
         readClock(c, f) && c.Literal(" ") && c.Number(4, f.year) && c.AtEnd();
}

bool isLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// Rejects what the layouts let through but no calendar has (31 April, 25:00).
bool isValidDate(const DateFields& f) {
  static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int monthDays = kMonthDays[f.month] + (f.month == 1 && isLeapYear(f.year) ? 1 : 0);
  return f.day >= 1 && f.day <= monthDays && f.hour <= 23 && f.minute <= 59 && f.second <= 59;
}

}  // namespace

std::string FormatHTTPDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return text;
}

std::optional<std::time_t> ParseHTTPDate(std::string_view text) {
  DateFields f;
  if (!readIMFFixdate(text, f) && !readRFC850(text, f) && !readAsctime(text, f)) {
    return std::nullopt;
  }
  if (!isValidDate(f)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = f.year - 1900;
  tm.tm_mon = f.month;
  tm.tm_mday = f.day;
  tm.tm_hour = f.hour;
  tm.tm_min = f.minute;
  tm.tm_sec = f.second;
  return timegm(&tm);
}

}  // namespace platform::http
