/*
 * Converts between points in time held as floating seconds since 1970 and the fixed UTC text
 * YYYY-MM-DDThh:mm:ssZ. Formatting floors the seconds, splits them into whole days and a
 * non-negative second of the day, and turns the days into a calendar date with civilFromDays.
 * Parsing checks the shape and the field ranges first, then counts days with daysFromCivil. Both
 * day converters count from 1970-01-01 as day 0.
 */
#include "netloom-cli/Transport/NetloomCLIDate.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

namespace netloom::cli {

namespace {

// Howard Hinnant's days-from-civil and civil-from-days, proleptic Gregorian.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counts January and February as months of the previous year, so that a leap day falls at the
  // end of the counted year.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of that March-based year, 0 to 365: the month is shifted so that March is 0, and (153 *
  // month + 2) / 5 gives the days before it.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Worked case 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, so 4 * 146097 +
  // 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Inverse of daysFromCivil: day 0 gives year 1970, month 1, day 1, and day -1 gives the last day
// of the year before.
Civil civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // Months 1 and 2 were counted in the March-based year, so the calendar year is one higher for
  // them.
  return {y + (m <= 2), m, d};
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(std::int64_t y, unsigned m) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// Callers pass positions inside a text whose length of 20 was already checked, so no bounds test
// is made here.
std::optional<unsigned> digits(std::string_view text, std::size_t at, std::size_t count) {
  unsigned value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return value;
}

}  // namespace

NetloomCLIDate NetloomCLIDate::now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return {std::chrono::duration<double>(since).count()};
}

std::string formatNetloomCLIDate(NetloomCLIDate date) {
  const double whole = std::floor(date.secondsSince1970);
  // NaN and infinities are written as the epoch rather than cast.
  const auto seconds = std::isfinite(whole) ? static_cast<std::int64_t>(whole) : 0;
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  // Division truncates towards zero, so negative seconds need a correction: -1.5 floors to -2,
  // giving days 0 and rest -2, which becomes rest 86398 on day -1, i.e. 23:59:58 of the day before
  // the epoch.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const Civil civil = civilFromDays(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", civil.year, civil.month, civil.day,
                     rest / 3600, rest / 60 % 60, rest % 60);
}

std::optional<NetloomCLIDate> parseNetloomCLIDate(std::string_view text) {
  // Every separator must be at its fixed place and the text exactly 20 characters long, so
  // fractions and offsets never pass.
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return std::nullopt;
  }
  const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // The year is four digits and therefore never negative; the day is checked against the month's
  // real length, so February 29 passes only in leap years.
  if (*month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  const std::int64_t days = daysFromCivil(*year, *month, *day);
  // Whole seconds only; the result has no fraction.
  return NetloomCLIDate{static_cast<double>(days * 86400 + *hour * 3600 + *minute * 60 + *second)};
}

}  // namespace netloom::cli
