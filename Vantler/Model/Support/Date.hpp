#pragma once

// A point in time: seconds since 1970-01-01 UTC as a double. JSON form: that number.

#include <compare>
#include <cstddef>
#include <functional>

namespace vantler {

struct Date {
  double secondsSince1970 = 0;

  static Date now();
  friend bool operator==(const Date&, const Date&) = default;
  friend auto operator<=>(const Date&, const Date&) = default;
};

}  // namespace vantler

template <>
struct std::hash<vantler::Date> {
  std::size_t operator()(const vantler::Date& d) const noexcept {
    return std::hash<double>{}(d.secondsSince1970 == 0 ? 0.0 : d.secondsSince1970);
  }
};
