/*
 * Runs date texts as feeds write them through parse_feed_date and checks the moment each one
 * gives. Accepted texts are turned back into text by to_rfc3339 and compared in UTC, so one string
 * covers the offset arithmetic, the fraction digits and the calendar at once; a mismatch can
 * therefore come from either function. Two tables hold accepted spellings, by family of format,
 * and a third holds texts that must give no date at all.
 */
#include "worker/feed_dates.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lumenor {
namespace {

TEST(FeedDates, ReadsRfc822AndItsCommonVariants) {
  struct Case {
    std::string text;
    std::string utc;
  };
  // The offset is subtracted to reach UTC: 05:20 at -0330 is 08:50, and 05:20 at +05:30 falls back
  // to 23:50 on the day before. A missing zone means UTC. Two-digit years land in either century,
  // 25 in 2025 and 98 in 1998.
  const std::vector<Case> cases = {
      {"Sun, 01 Jun 2025 05:20:54 +0000", "2025-06-01T05:20:54Z"},
      {"01 Jun 2025 05:20:54 GMT", "2025-06-01T05:20:54Z"},
      {"Sun, 01 Jun 2025 05:20 GMT", "2025-06-01T05:20:00Z"},
      {"Sun, 1 Jun 2025 5:20:54 UT", "2025-06-01T05:20:54Z"},
      {"Sun, 01 Jun 2025 05:20:54 Z", "2025-06-01T05:20:54Z"},
      {"Sun, 01 Jun 2025 05:20:54 EST", "2025-06-01T10:20:54Z"},
      {"Sun, 01 Jun 2025 05:20:54 EDT", "2025-06-01T09:20:54Z"},
      {"Sun, 01 Jun 2025 05:20:54 PST", "2025-06-01T13:20:54Z"},
      {"Sun, 01 Jun 2025 05:20:54 pdt", "2025-06-01T12:20:54Z"},
      {"Sun, 01 Jun 2025 05:20:54 -0330", "2025-06-01T08:50:54Z"},
      {"Sun, 01 Jun 2025 05:20:54 +05:30", "2025-05-31T23:50:54Z"},
      {"Sun, 01 Jun 2025 05:20:54", "2025-06-01T05:20:54Z"},
      {"Sun, 01 Jun 25 05:20:54 GMT", "2025-06-01T05:20:54Z"},
      {"Thu, 01 Jan 98 00:00:00 GMT", "1998-01-01T00:00:00Z"},
      {"  Sun ,  01   Jun\t2025  05:20:54   GMT  ", "2025-06-01T05:20:54Z"},
      {"Sunday, 01-Jun-25 05:20:54 GMT", "2025-06-01T05:20:54Z"},
      {"Sun, 01 June 2025 05:20:54 +0000", "2025-06-01T05:20:54Z"},
      {"Sun Jun 01 2025 05:20:54 GMT+0200 (Central European Summer Time)", "2025-06-01T03:20:54Z"},
      {"Sun Jun  1 05:20:54 2025", "2025-06-01T05:20:54Z"},
      {"Wed, 31 Dec 2025 23:30:00 -0100", "2026-01-01T00:30:00Z"},
      {"Sat, 29 Feb 2020 12:00:00 GMT", "2020-02-29T12:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_feed_date(c.text);
    // The next line dereferences the result, so a failure has to stop here; it ends the whole
    // test, and later cases do not run.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(to_rfc3339(*parsed), c.utc);
  }
}

TEST(FeedDates, ReadsRfc3339AndIso8601WithUtcWhenNoZoneIsGiven) {
  struct Case {
    std::string text;
    std::string utc;
  };
  // Fractions are kept to nanoseconds and printed in groups of three digits: ",5" reads as .500,
  // and twelve digits are cut to nine without rounding. A leap second, 23:59:60, becomes the last
  // nanosecond of that day instead of moving into the next year.
  const std::vector<Case> cases = {
      {"2025-06-01", "2025-06-01T00:00:00Z"},
      // W3C-DTF with reduced precision.
      {"2025-06", "2025-06-01T00:00:00Z"},
      {"2025", "2025-01-01T00:00:00Z"},
      {"2025-06-01T05:20:54", "2025-06-01T05:20:54Z"},
      {"2025-06-01T05:20:54Z", "2025-06-01T05:20:54Z"},
      {"2025-06-01t05:20:54z", "2025-06-01T05:20:54Z"},
      {"2025-06-01T05:20:54.032+02:00", "2025-06-01T03:20:54.032Z"},
      {"2025-06-01T05:20:54,5-01:00", "2025-06-01T06:20:54.500Z"},
      {"2025-06-01 05:20:54+0200", "2025-06-01T03:20:54Z"},
      {"2025-06-01T05:20Z", "2025-06-01T05:20:00Z"},
      {"2025-06-01T05:20:54 UTC", "2025-06-01T05:20:54Z"},
      {" 2025-06-01T05:20:54.123456789123Z\n", "2025-06-01T05:20:54.123456789Z"},
      {"1999-12-31T23:00:00-02:00", "2000-01-01T01:00:00Z"},
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:59.999999999Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_feed_date(c.text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(to_rfc3339(*parsed), c.utc);
  }
}

TEST(FeedDates, AnythingElseIsAbsent) {
  // A valid date followed by other text is refused as a whole, not read up to the text. The year
  // range applies after the shift to UTC: 00:30 at +01:00 on the first day of year 0000 is 23:30
  // in the year before, so it is absent.
  const std::vector<std::string> cases = {
      "",
      "yesterday",
      "not a date at all",
      "2025-13",
      "2025-6",
      "2025-13-01",
      "2025-02-30T00:00:00Z",
      "2025-06-01T25:00:00Z",
      "2025-06-01T05:20:54+2500",
      "2025-06-01T05:20:54 and more",
      "2025-06-01T05:20:54.Z",
      "32 Jun 2025 00:00:00 GMT",
      "Sun, 01 Foo 2025 05:20:54 GMT",
      "Sun, 01 Jun 2025 05:20:54 +0000 trailing",
      "Sun, 01 Jun 2025 05:61:00 GMT",
      "Sun, 01 Jun 2025 05:20:54 Mars/Olympus",
      "06/01/2025",
      "1748755254",
      // Outside the years 0000 to 9999 once in UTC.
      "0000-01-01T00:30:00+01:00",
      "9999-12-31T23:59:59-01:00",
      "10000-01-01T00:00:00Z",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_feed_date(text), std::nullopt);
  }
}

}  // namespace
}  // namespace lumenor
