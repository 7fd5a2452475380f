#pragma once

// Points in time of request files: seconds since 1970, written as YYYY-MM-DDThh:mm:ssZ.

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace netloom::cli {

struct NetloomCLIDate {
  double secondsSince1970 = 0;
  auto operator<=>(const NetloomCLIDate&) const = default;

  static NetloomCLIDate now();
};

// Whole seconds (the fraction is dropped, rounding towards the past), UTC, trailing "Z".
std::string formatNetloomCLIDate(NetloomCLIDate date);

// Only the exact pattern YYYY-MM-DDThh:mm:ssZ with a valid calendar date; no fraction, no offset.
std::optional<NetloomCLIDate> parseNetloomCLIDate(std::string_view text);

}  // namespace netloom::cli
