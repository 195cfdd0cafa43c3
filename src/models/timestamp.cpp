/*
 * Converts between a count of seconds since the epoch and calendar text, with the calendar
 * arithmetic left to std::chrono. Formatting splits the count into a day and a second of that day,
 * rounding towards the past so that times before 1970 work too. Parsing checks the text at fixed
 * positions, then builds the same count and moves it to UTC.
 */
#include "models/timestamp.h"

#include <chrono>
#include <cstdio>

namespace lumenor {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
// 0000-01-01 and 9999-12-31 as days since the epoch bound what RFC 3339 can write.
constexpr std::int64_t kFirstDay = -719'528;
constexpr std::int64_t kLastDay = 2'932'896;

// Division rounding down, where plain `/` rounds towards zero. For a = -1 and b = 86400, `/` gives
// 0 with remainder -1, so q is lowered to -1: one second before the epoch belongs to the day
// before it.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::chrono::year_month_day civil_date(const Timestamp& time) {
  std::int64_t days = floor_div(time.seconds, kSecondsPerDay);
  return std::chrono::year_month_day{std::chrono::sys_days{std::chrono::days{days}}};
}

// Reads exactly `count` decimal digits, with no sign or blank allowed. `out` is written only on
// success, and text that is too short fails instead of being read past its end.
bool digits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

}  // namespace

Timestamp Timestamp::now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // Rounding down keeps the nanosecond part within 0 to 999'999'999 even for a clock before 1970:
  // -1 ns becomes second -1 plus 999'999'999 ns.
  std::int64_t secs = floor_div(ns, 1'000'000'000);
  return Timestamp{secs, static_cast<std::uint32_t>(ns - secs * 1'000'000'000)};
}

std::string to_rfc3339(const Timestamp& time) {
  auto ymd = civil_date(time);
  // Never negative: for seconds = -1 the day is -1, and -1 + 86400 gives 86399, printed as
  // 23:59:59.
  std::int64_t of_day = time.seconds - floor_div(time.seconds, kSecondsPerDay) * kSecondsPerDay;
  char buffer[64];
  int n = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d",
                        static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                        static_cast<unsigned>(ymd.day()), static_cast<int>(of_day / 3600),
                        static_cast<int>(of_day / 60 % 60), static_cast<int>(of_day % 60));
  std::string text(buffer, static_cast<std::size_t>(n));
  std::uint32_t ns = time.nanoseconds;
  if (ns != 0) {
    // Tries the coarsest unit first: 250'000'000 gives ".250", 120'000 gives ".000120" and 1'500
    // needs all nine digits, ".000001500".
    if (ns % 1'000'000 == 0) {
      std::snprintf(buffer, sizeof buffer, ".%03u", ns / 1'000'000);
    } else if (ns % 1'000 == 0) {
      std::snprintf(buffer, sizeof buffer, ".%06u", ns / 1'000);
    } else {
      std::snprintf(buffer, sizeof buffer, ".%09u", ns);
    }
    text += buffer;
  }
  text += 'Z';
  return text;
}

std::optional<Timestamp> parse_rfc3339(std::string_view text) {
  int year, month, day, hour, minute, second;
  // The length test comes before any direct indexing; once 19 characters are known to exist, every
  // fixed position up to the seconds can be read.
  if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
      !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day)) {
    return std::nullopt;
  }
  char separator = text[10];
  if (separator != 'T' && separator != 't' && separator != ' ') return std::nullopt;
  if (!digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) ||
      text[16] != ':' || !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::uint32_t nanoseconds = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t first = pos;
    // The weight of the next digit in nanoseconds, so ".5" adds 5 * 100'000'000. After nine digits
    // it has become 0 and further digits add nothing.
    std::uint32_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanoseconds += static_cast<std::uint32_t>(text[pos] - '0') * scale;
      scale /= 10;  // digits past the ninth are truncated
      ++pos;
    }
    if (pos == first) return std::nullopt;
  }
  // An offset is mandatory; a time without one is refused, not taken as UTC.
  if (pos >= text.size()) return std::nullopt;
  int offset_seconds = 0;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    int offset_hours, offset_minutes;
    if (!digits(text, pos + 1, 2, offset_hours) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, offset_minutes) || offset_hours > 23 || offset_minutes > 59) {
      return std::nullopt;
    }
    offset_seconds = (offset_hours * 60 + offset_minutes) * 60;
    if (text[pos] == '-') offset_seconds = -offset_seconds;
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Anything left after the offset makes the whole text invalid.
  if (pos != text.size()) return std::nullopt;

  std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                  std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  if (second == 60) {
    // A leap second is kept as the last instant of its minute.
    second = 59;
    nanoseconds = 999'999'999;
  }
  std::int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
  // Local time is ahead of UTC for a positive offset, hence the subtraction:
  // 1970-01-01T00:30:00+01:00 gives 1800 - 3600 = -1800.
  std::int64_t seconds = days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset_seconds;
  // The range is tested after the offset is applied, since that can cross a year boundary:
  // 0000-01-01T00:00:00+01:00 falls on the day before kFirstDay and is refused.
  std::int64_t utc_day = floor_div(seconds, kSecondsPerDay);
  if (utc_day < kFirstDay || utc_day > kLastDay) return std::nullopt;
  return Timestamp{seconds, nanoseconds};
}

std::string format_date(const Timestamp& time) {
  auto ymd = civil_date(time);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buffer;
}

std::string minute_text(const Timestamp& time) {
  const std::string rfc3339 = to_rfc3339(time);  // YYYY-MM-DDTHH:MM:SS...
  // Cuts at fixed positions, which hold as long as the year has four digits. Seconds are dropped,
  // not rounded.
  return rfc3339.substr(0, 10) + " " + rfc3339.substr(11, 5) + " UTC";
}

}  // namespace lumenor
