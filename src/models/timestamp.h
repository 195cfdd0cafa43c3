#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumenor {

// A UTC date and time with nanosecond resolution, for any year 0000 to 9999.
struct Timestamp {
  std::int64_t seconds = 0;      // since 1970-01-01T00:00:00Z
  std::uint32_t nanoseconds = 0; // 0 .. 999'999'999

  auto operator<=>(const Timestamp&) const = default;
  bool operator==(const Timestamp&) const = default;

  static Timestamp now();
  static Timestamp from_unix(std::int64_t seconds, std::uint32_t nanoseconds = 0) {
    return Timestamp{seconds, nanoseconds};
  }
};

// RFC 3339 in UTC with the suffix Z; fractional seconds only when not zero,
// in 3, 6 or 9 digits, whichever is the shortest exact.
std::string to_rfc3339(const Timestamp& time);

// Any RFC 3339 date-time; its offset is converted to UTC.
std::optional<Timestamp> parse_rfc3339(std::string_view text);

// The calendar date in UTC, "%Y-%m-%d".
std::string format_date(const Timestamp& time);

// To the minute in UTC, "%Y-%m-%d %H:%M UTC".
std::string minute_text(const Timestamp& time);

}  // namespace lumenor
