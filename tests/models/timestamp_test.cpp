/*
 * Checks how a Timestamp turns into RFC 3339 text, how such text is read back, and which UTC day
 * an instant falls on. The first three tests run tables of cases through the writer, the parser or
 * both, with SCOPED_TRACE naming the failing row. Fixed texts anchor both directions, so an error
 * that the writer and the parser share would still show.
 */
#include "models/timestamp.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lumenor {
namespace {

constexpr std::int64_t k2024Feb29Noon = 1'709'208'000;  // 2024-02-29T12:00:00Z

TEST(Rfc3339, WritesUtcWithShortestExactFractionAndReadsItBack) {
  struct Case {
    std::int64_t seconds;
    // Counts forward from the second even before the epoch: -1 with 500'000'000 is half a second
    // before 1970, written as 23:59:59.500.
    std::uint32_t nanoseconds;
    std::string text;
  };
  // Fractions take three, six or nine digits, the fewest that lose nothing: 100'000'000 ns gives
  // .100, 1'000 ns gives .000001, and 1 ns needs all nine. A zero fraction drops the dot as well.
  const std::vector<Case> cases = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1'709'210'096, 0, "2024-02-29T12:34:56Z"},
      {k2024Feb29Noon, 123'000'000, "2024-02-29T12:00:00.123Z"},
      {k2024Feb29Noon, 100'000'000, "2024-02-29T12:00:00.100Z"},
      {k2024Feb29Noon, 123'456'000, "2024-02-29T12:00:00.123456Z"},
      {k2024Feb29Noon, 1'000, "2024-02-29T12:00:00.000001Z"},
      {k2024Feb29Noon, 123'456'789, "2024-02-29T12:00:00.123456789Z"},
      {k2024Feb29Noon, 1, "2024-02-29T12:00:00.000000001Z"},
      {k2024Feb29Noon, 999'999'999, "2024-02-29T12:00:00.999999999Z"},
      // Before the epoch the day and time of day must still come out positive.
      {-1, 500'000'000, "1969-12-31T23:59:59.500Z"},
      {-86'400, 0, "1969-12-31T00:00:00Z"},
      // The first and last instants four-digit years can express.
      {-62'167'219'200, 0, "0000-01-01T00:00:00Z"},
      {253'402'300'799, 999'999'999, "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Timestamp time = Timestamp::from_unix(c.seconds, c.nanoseconds);
    EXPECT_EQ(to_rfc3339(time), c.text);
    // An empty result compares unequal to any Timestamp, so a failed parse fails here without a
    // separate check.
    EXPECT_EQ(parse_rfc3339(c.text), time);
  }
}

TEST(Rfc3339, ReadsAnyOffsetAndConvertsToUtc) {
  struct Case {
    std::string input;
    std::string utc;
  };
  // UTC is the local time minus the offset: 18:30 at -05:30 becomes 24:00, which is midnight on 1
  // March.
  const std::vector<Case> cases = {
      {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z"},
      {"2024-02-29t12:00:00z", "2024-02-29T12:00:00Z"},
      {"2024-02-29T12:00:00+00:00", "2024-02-29T12:00:00Z"},
      {"2024-02-29T12:00:00-00:00", "2024-02-29T12:00:00Z"},
      // Offsets that move the instant across a day, month and year boundary.
      {"2024-03-01T01:00:00+02:00", "2024-02-29T23:00:00Z"},
      {"2024-02-29T18:30:00-05:30", "2024-03-01T00:00:00Z"},
      {"2025-01-01T00:15:00+01:00", "2024-12-31T23:15:00Z"},
      // The fraction is kept exactly, whatever its length.
      {"2024-02-29T12:00:00.5+01:00", "2024-02-29T11:00:00.500Z"},
      {"2024-02-29T12:00:00.000000001-00:01", "2024-02-29T12:01:00.000000001Z"},
      {"2024-02-29T12:00:00.1234567Z", "2024-02-29T12:00:00.123456700Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto parsed = parse_rfc3339(c.input);
    // Stops the test here, because the next line dereferences the optional.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(to_rfc3339(*parsed), c.utc);
  }
}

TEST(Rfc3339, RejectsMalformedTextAndImpossibleDates) {
  // The last row has valid fields and fails only once its offset is applied, so the year range has
  // to hold for the UTC result too.
  const std::vector<std::string> cases = {
      "",
      "2024-02-29",
      "2024-02-29T12:00:00",         // no offset
      "2024-02-29T12:00Z",           // no seconds
      "2024-02-30T12:00:00Z",        // no such day
      "2023-02-29T12:00:00Z",        // not a leap year
      "2024-13-01T12:00:00Z",
      "2024-00-10T12:00:00Z",
      "2024-02-00T12:00:00Z",
      "2024-02-29T25:00:00Z",
      "2024-02-29T24:00:00Z",
      "2024-02-29T12:60:00Z",
      "2024-02-29T12:00:61Z",
      "2024-02-29T12:00:00.Z",       // a dot needs digits
      "2024-02-29T12:00:00+0200",    // offset needs its colon
      "2024-02-29T12:00:00+02",
      "2024-02-29T12:00:00+24:00",
      "2024-02-29T12:00:00+02:60",
      "2024-02-29X12:00:00Z",
      "2024-2-29T12:00:00Z",
      "2024-02-29T12:00:00Z ",
      " 2024-02-29T12:00:00Z",
      "2024-02-29T12:00:00ZZ",
      "+2024-02-29T12:00:00Z",
      "9999-12-31T23:00:00-01:00",   // UTC lands in year 10000
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_rfc3339(text), std::nullopt);
  }
}

TEST(Timestamp, CalendarDateIsTheUtcDay) {
  EXPECT_EQ(format_date(Timestamp::from_unix(k2024Feb29Noon)), "2024-02-29");
  // One nanosecond before the epoch; rounding toward zero would give 1970-01-01.
  EXPECT_EQ(format_date(Timestamp::from_unix(-1, 999'999'999)), "1969-12-31");
  EXPECT_EQ(format_date(*parse_rfc3339("2024-03-01T01:00:00+02:00")), "2024-02-29");
}

TEST(Timestamp, NowIsACurrentInstantThatRoundTrips) {
  const Timestamp now = Timestamp::now();
  // The bounds are wide enough to outlast the calendar, yet would catch a millisecond count taken
  // for seconds.
  EXPECT_GT(now, *parse_rfc3339("2024-01-01T00:00:00Z"));
  EXPECT_LT(now, *parse_rfc3339("2200-01-01T00:00:00Z"));
  EXPECT_LT(now.nanoseconds, 1'000'000'000u);
  EXPECT_EQ(parse_rfc3339(to_rfc3339(now)), now);
}

}  // namespace
}  // namespace lumenor
