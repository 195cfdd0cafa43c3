#pragma once

#include <optional>
#include <string_view>

#include "models/timestamp.h"

namespace lumenor {

// The dates feeds write: RFC 822 and its common variants (no weekday, no
// seconds, named or military zones, two-digit years, the asctime and
// JavaScript forms), RFC 3339 and ISO 8601 (date only, no zone meaning UTC).
// Anything else, and any instant outside the years 0000 to 9999, is absent.
std::optional<Timestamp> parse_feed_date(std::string_view text);

}  // namespace lumenor
