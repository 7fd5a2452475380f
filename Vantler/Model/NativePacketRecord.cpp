/*
 * Turns a packet record's time into whole seconds, nanoseconds and shown precision digits. An
 * exact path works from the pcapng raw count and resolution; a fallback splits a floating date at
 * microsecond precision. recordTimestampComponents picks the exact path only when both pcapng
 * values are present and the resolution is representable.
 */
#include "Vantler/Model/NativePacketRecord.hpp"

#include <cmath>
#include <limits>

namespace vantler {

// Example: raw 5123456 at resolution 6 (decimal) gives u = 10^6, whole 5, remainder 123456,
// nanoseconds 123456000 and precision 6.
std::optional<PacketTimestampComponents> pcapNGTimestampComponents(std::uint64_t raw,
                                                                   std::uint8_t resolution,
                                                                   std::int64_t offsetSeconds) {
  const int n = resolution & 0x7F;
  const bool binary = (resolution & 0x80) != 0;
  // Asked for every packet of a load: whole numbers, no pow().
  if (n >= (binary ? 64 : 20)) return std::nullopt;  // a unit finer than a 64-bit count holds
  std::uint64_t u = 1;
  if (binary)
    u <<= n;
  else
    for (int i = 0; i < n; ++i) u *= 10;
  const std::uint64_t whole = raw / u;
  const std::uint64_t remainder = raw % u;
  // remainder can approach 10^19, and multiplying by 10^9 would overflow 64 bits, so the product
  // is formed in 128 bits. The quotient is below 10^9 and fits int32.
  const auto nanoseconds =
      static_cast<std::int32_t>((static_cast<unsigned __int128>(remainder) * 1000000000u) / u);
  // Binary precision rounds up: n = 20 gives ceil(6.02) = 7 digits. Decimal n above 9, such as 12,
  // is clamped to 9.
  int precision = binary ? static_cast<int>(std::ceil(n * 0.3010299956639812)) : n;
  precision = precision < 0 ? 0 : (precision > 9 ? 9 : precision);
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // The whole-second count saturates at the int64 maximum, and adding the offset saturates too:
  // toward the maximum when the offset is positive, otherwise toward the minimum.
  const std::int64_t wholeSeconds =
      whole >= static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(whole);
  std::int64_t seconds = 0;
  if (__builtin_add_overflow(offsetSeconds, wholeSeconds, &seconds)) {
    seconds = offsetSeconds > 0 ? kMax : std::numeric_limits<std::int64_t>::min();
  }
  return PacketTimestampComponents{seconds, nanoseconds, precision};
}

PacketTimestampComponents splitDateSecondsMicroseconds(Date date) {
  const double t = date.secondsSince1970;
  // Saturates instead of converting out of range. NaN is neither above nor below 0, so it gives 0
  // seconds.
  if (!std::isfinite(t) || std::fabs(t) >= 9.2e18) {
    const std::int64_t seconds = t > 0   ? std::numeric_limits<std::int64_t>::max()
                                 : t < 0 ? std::numeric_limits<std::int64_t>::min()
                                         : 0;
    return PacketTimestampComponents{seconds, 0, 6};
  }
  // floor keeps the fraction non-negative for times before 1970: -1.25 gives -2 seconds and
  // 750000000 nanoseconds.
  double s = std::floor(t);
  double m = std::round((t - s) * 1000000.0);
  // Rounding can reach a full second: 3.9999996 rounds to 1000000 microseconds, carried to 4
  // seconds and 0.
  if (m >= 1000000.0) {
    s += 1;
    m -= 1000000.0;
  }
  return PacketTimestampComponents{static_cast<std::int64_t>(s),
                                   static_cast<std::int32_t>(m) * 1000, 6};
}

// Both pcapng fields must be present. An unrepresentable resolution also falls back to the date.
PacketTimestampComponents recordTimestampComponents(const NativePacketRecord& record) {
  if (record.pcapNGTimestampRawValue && record.pcapNGTimestampResolution) {
    if (auto exact = pcapNGTimestampComponents(*record.pcapNGTimestampRawValue,
                                               *record.pcapNGTimestampResolution,
                                               record.pcapNGTimestampOffsetSeconds)) {
      return *exact;
    }
  }
  return splitDateSecondsMicroseconds(record.timestamp);
}

}  // namespace vantler
