/*
 * Turns the date text of a feed into a UTC instant, or into nothing when the text cannot be read.
 * The entry point trims the text and picks one of two readers by whether it opens with a
 * four-digit year. Both move a Cursor through the text, fill a DateFields with the values as
 * written, and must reach the end to succeed. They meet in to_timestamp, which checks calendar and
 * range and applies the zone offset.
 */
#include "worker/feed_dates.h"

#include <array>
#include <chrono>
#include <cstdint>

#include "text/text_case.h"

namespace lumenor {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
// 0000-01-01 and 9999-12-31 as days since the epoch.
constexpr std::int64_t kFirstDay = -719'528;
constexpr std::int64_t kLastDay = 2'932'896;

// Holds the values as written, before any zone shift; offset_seconds is positive east of UTC.
// Month and day start at 0, which to_timestamp refuses, so a reader has to set both.
struct DateFields {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::uint32_t nanoseconds = 0;
  int offset_seconds = 0;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Borrows the text, which must outlive the cursor and the views word() returns. A failed number()
// keeps the digits it consumed, so a caller that wants to try another reading saves position() and
// calls rewind().
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool done() const { return pos_ == text_.size(); }
  char peek() const { return done() ? '\0' : text_[pos_]; }
  std::size_t position() const { return pos_; }
  void rewind(std::size_t pos) { pos_ = pos; }

  bool eat(char c) {
    if (peek() != c || done()) return false;
    ++pos_;
    return true;
  }

  void skip_spaces() {
    while (!done() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\r' || text_[pos_] == '\n')) {
      ++pos_;
    }
  }

  // Between min and max digits; `count` receives how many were read.
  bool number(std::size_t min, std::size_t max, int& value, std::size_t* count = nullptr) {
    std::size_t n = 0;
    int result = 0;
    // Stops at max even if more digits follow, leaving them for the next read. Callers ask for at
    // most four digits, so result cannot overflow.
    while (n < max && !done() && is_digit(text_[pos_])) {
      result = result * 10 + (text_[pos_] - '0');
      ++pos_;
      ++n;
    }
    if (n < min) return false;
    value = result;
    if (count != nullptr) *count = n;
    return true;
  }

  std::string_view word() {
    const std::size_t start = pos_;
    while (!done() && is_letter(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::optional<Timestamp> to_timestamp(const DateFields& f) {
  const std::chrono::year_month_day ymd{std::chrono::year{f.year}, std::chrono::month{static_cast<unsigned>(f.month)},
                                        std::chrono::day{static_cast<unsigned>(f.day)}};
  // ymd.ok() refuses month 0 or 30 February. Second 60 is let through for the leap second step
  // below, while hour 24 is refused.
  if (f.year < 0 || f.year > 9999 || !ymd.ok() || f.hour > 23 || f.minute > 59 || f.second > 60) {
    return std::nullopt;
  }
  int second = f.second;
  std::uint32_t nanoseconds = f.nanoseconds;
  if (second == 60) {
    // A leap second is kept as the last instant of its minute.
    second = 59;
    nanoseconds = 999'999'999;
  }
  const std::int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
  // The offset is subtracted to reach UTC: 05:20 at +02:00 is 19,200 - 7,200 = 12,000 seconds into
  // the day, or 03:20. days is 64-bit, which keeps the product from overflowing.
  const std::int64_t seconds = days * kSecondsPerDay + f.hour * 3600 + f.minute * 60 + second - f.offset_seconds;
  std::int64_t utc_day = seconds / kSecondsPerDay;
  // Division rounds toward zero, so a negative remainder means the day before: second -1 divides
  // to day 0 but belongs to day -1.
  if (seconds % kSecondsPerDay < 0) --utc_day;
  // The year test above saw the local date. This one sees the UTC date, so midnight on 0000-01-01
  // at +01:00 is refused.
  if (utc_day < kFirstDay || utc_day > kLastDay) return std::nullopt;
  return Timestamp{seconds, nanoseconds};
}

// h[h]:mm[:ss[.fraction]]
bool read_time(Cursor& in, DateFields& f) {
  if (!in.number(1, 2, f.hour) || !in.eat(':') || !in.number(2, 2, f.minute)) return false;
  if (!in.eat(':')) return true;
  if (!in.number(2, 2, f.second)) return false;
  if (in.eat('.') || in.eat(',')) {
    // The first digit is worth 100,000,000 ns, so ".25" adds 200,000,000 and then 50,000,000.
    std::uint32_t scale = 100'000'000;
    const std::size_t first = in.position();
    int digit;
    while (in.number(1, 1, digit)) {
      f.nanoseconds += static_cast<std::uint32_t>(digit) * scale;
      scale /= 10;  // digits past the ninth are dropped
    }
    if (in.position() == first) return false;
  }
  return true;
}

// +hh:mm, +hhmm, +hh or +h, the sign already read.
bool read_numeric_offset(Cursor& in, int sign, int& offset_seconds) {
  int value;
  std::size_t count;
  if (!in.number(1, 4, value, &count)) return false;
  int hours = value;
  int minutes = 0;
  // The digit count decides how the number splits: "0530" and "530" both read as 530, giving 5
  // hours 30 minutes, while "05" is hours alone and may be followed by a colon and minutes.
  if (count == 3 || count == 4) {
    hours = value / 100;
    minutes = value % 100;
  } else if (in.eat(':') && !in.number(2, 2, minutes)) {
    return false;
  }
  if (hours > 23 || minutes > 59) return false;
  offset_seconds = sign * (hours * 60 + minutes) * 60;
  return true;
}

struct NamedZone {
  std::string_view name;
  int offset_minutes;
};

// Minutes count east of UTC, so 330 is +05:30. read_zone refuses names over five letters before
// searching, so a longer entry would not be found.
constexpr std::array kNamedZones = {
    NamedZone{"UT", 0},      NamedZone{"UTC", 0},     NamedZone{"GMT", 0},    NamedZone{"Z", 0},
    NamedZone{"EST", -300},  NamedZone{"EDT", -240},  NamedZone{"CST", -360}, NamedZone{"CDT", -300},
    NamedZone{"MST", -420},  NamedZone{"MDT", -360},  NamedZone{"PST", -480}, NamedZone{"PDT", -420},
    NamedZone{"AKST", -540}, NamedZone{"AKDT", -480}, NamedZone{"HST", -600}, NamedZone{"AST", -240},
    NamedZone{"ADT", -180},  NamedZone{"NST", -210},  NamedZone{"NDT", -150}, NamedZone{"WET", 0},
    NamedZone{"WEST", 60},   NamedZone{"BST", 60},    NamedZone{"IST", 330},  NamedZone{"CET", 60},
    NamedZone{"CEST", 120},  NamedZone{"MET", 60},    NamedZone{"MEST", 120}, NamedZone{"EET", 120},
    NamedZone{"EEST", 180},  NamedZone{"MSK", 180},   NamedZone{"JST", 540},  NamedZone{"KST", 540},
    NamedZone{"HKT", 480},   NamedZone{"SGT", 480},   NamedZone{"AWST", 480}, NamedZone{"ACST", 570},
    NamedZone{"ACDT", 630},  NamedZone{"AEST", 600},  NamedZone{"AEDT", 660}, NamedZone{"NZST", 720},
    NamedZone{"NZDT", 780},
};

// A zone: Z, a numeric offset, a name (possibly followed by an offset, as in
// "GMT+0200"), then an optional parenthesised comment.
bool read_zone(Cursor& in, int& offset_seconds) {
  offset_seconds = 0;
  if (in.peek() == '+' || in.peek() == '-') {
    const int sign = in.peek() == '-' ? -1 : 1;
    in.eat(in.peek());
    if (!read_numeric_offset(in, sign, offset_seconds)) return false;
  } else {
    const std::string_view name = in.word();
    if (name.empty() || name.size() > 5) return false;
    bool known = false;
    for (const NamedZone& zone : kNamedZones) {
      if (equals_ignoring_ascii_case(name, zone.name)) {
        offset_seconds = zone.offset_minutes * 60;
        known = true;
        break;
      }
    }
    // Military letters other than Z and unknown abbreviations carry no
    // reliable offset: they are read as UTC.
    if (!known) {
      // Only capitals pass, so "XYZ" counts as UTC while a stray word such as "noon" makes the
      // date unreadable. Names in the table match in either case.
      for (char c : name) {
        if (c < 'A' || c > 'Z') return false;
      }
    }
    if (in.peek() == '+' || in.peek() == '-') {
      const int sign = in.peek() == '-' ? -1 : 1;
      in.eat(in.peek());
      int extra;
      if (!read_numeric_offset(in, sign, extra)) return false;
      // "GMT+0200" gives 0 + 7,200. The sign must follow the name directly, since no spaces are
      // skipped before it.
      offset_seconds += extra;
    }
  }
  in.skip_spaces();
  if (in.eat('(')) {
    while (!in.done() && in.peek() != ')') in.rewind(in.position() + 1);
    if (!in.eat(')')) return false;
  }
  return true;
}

// Text that ends here leaves offset_seconds at its initial 0, so the time is taken as UTC.
// Anything left after the zone fails the whole date.
bool read_zone_to_end(Cursor& in, DateFields& f) {
  in.skip_spaces();
  if (in.done()) return true;
  if (!read_zone(in, f.offset_seconds)) return false;
  in.skip_spaces();
  return in.done();
}

// ISO 8601 calendar dates with an optional time and zone; no zone means UTC.
// W3C-DTF's reduced precision (a year, or a year and month) means its start.
std::optional<Timestamp> parse_iso8601(std::string_view text) {
  Cursor in(text);
  DateFields f;
  f.month = 1;
  f.day = 1;
  if (!in.number(4, 4, f.year)) return std::nullopt;
  if (in.done()) return to_timestamp(f);
  if (!in.eat('-') || !in.number(2, 2, f.month)) return std::nullopt;
  if (in.done()) return to_timestamp(f);
  if (!in.eat('-') || !in.number(2, 2, f.day)) return std::nullopt;
  if (in.done()) return to_timestamp(f);
  if (!in.eat('T') && !in.eat('t')) {
    if (in.peek() != ' ') return std::nullopt;
    in.skip_spaces();
  }
  if (!read_time(in, f)) return std::nullopt;
  if (in.eat('Z') || in.eat('z')) {
    in.skip_spaces();
    return in.done() ? to_timestamp(f) : std::nullopt;
  }
  if (!read_zone_to_end(in, f)) return std::nullopt;
  return to_timestamp(f);
}

// Compares the first three letters only, so "Sept" and "June" are found. The result 0 means no
// month, and callers treat it as a failure.
int month_from_name(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  if (name.size() < 3) return 0;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (equals_ignoring_ascii_case(name.substr(0, 3), kMonths[i])) return static_cast<int>(i) + 1;
  }
  return 0;
}

bool is_weekday_name(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kDays = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  if (name.size() < 3) return false;
  for (std::string_view day : kDays) {
    if (equals_ignoring_ascii_case(name.substr(0, 3), day)) return true;
  }
  return false;
}

bool read_year(Cursor& in, int& year) {
  std::size_t count;
  if (!in.number(2, 4, year, &count)) return false;
  // Two-digit years as RFC 2822 reads them; three digits count from 1900.
  if (count == 2) year += year < 50 ? 2000 : 1900;
  if (count == 3) year += 1900;
  return true;
}

// Takes spaces with at most one dash or comma among them, as in "1-Jun-2025" or "Jun 1, 2025".
// Returning false when nothing was there makes "1Jun" unreadable.
bool skip_separator(Cursor& in) {
  const std::size_t start = in.position();
  in.skip_spaces();
  if (in.eat('-') || in.eat(',')) in.skip_spaces();
  return in.position() != start;
}

// "[Weekday,] 1 Jun 2025 05:20[:54] [zone]", also with dashes between the date
// parts, and the month-first forms "Sun Jun 01 2025 05:20:54 GMT+0000" and
// "Sun Jun  1 05:20:54 2025".
std::optional<Timestamp> parse_rfc822(std::string_view text) {
  Cursor in(text);
  DateFields f;
  std::size_t start = in.position();
  // The weekday is dropped without comparing it with the date. Another word is put back, since it
  // may be the month, as in "Jun 1 2025".
  if (is_weekday_name(in.word())) {
    in.skip_spaces();
    in.eat(',');
    in.skip_spaces();
  } else {
    in.rewind(start);
  }
  bool time_read = false;
  if (is_digit(in.peek())) {
    if (!in.number(1, 2, f.day) || !skip_separator(in)) return std::nullopt;
    f.month = month_from_name(in.word());
    if (f.month == 0 || !skip_separator(in) || !read_year(in, f.year)) return std::nullopt;
  } else {
    f.month = month_from_name(in.word());
    if (f.month == 0 || !skip_separator(in) || !in.number(1, 2, f.day) || !skip_separator(in)) return std::nullopt;
    start = in.position();
    int probe;
    // Tells a time from a year after the day. For "05:20:54 2025" the probe reads 05 and stops at
    // a colon; for "2025 05:20:54" it reads 20 and stops at a 2, so the year comes first. Both
    // ways the cursor goes back to start before the real read.
    if (in.number(1, 2, probe) && in.peek() == ':') {
      in.rewind(start);
      if (!read_time(in, f)) return std::nullopt;
      time_read = true;
      in.skip_spaces();
    } else {
      in.rewind(start);
    }
    if (!read_year(in, f.year)) return std::nullopt;
  }
  in.skip_spaces();
  if (!time_read && is_digit(in.peek()) && !read_time(in, f)) return std::nullopt;
  if (!read_zone_to_end(in, f)) return std::nullopt;
  return to_timestamp(f);
}

std::string_view trim_spaces(std::string_view text) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<Timestamp> parse_feed_date(std::string_view text) {
  text = trim_spaces(text);
  // A fifth character other than a dash sends the text to the other reader, where "20250601" fails
  // because day 20 has no separator after it.
  if (text.size() >= 4 && is_digit(text[0]) && is_digit(text[1]) && is_digit(text[2]) && is_digit(text[3]) &&
      (text.size() == 4 || text[4] == '-')) {
    return parse_iso8601(text);
  }
  return parse_rfc822(text);
}

}  // namespace lumenor
