#pragma once

// The Retry-After holds of feed URLs, kept in a small file of their own
// beside the feed cache, so that a restart does not ask a server that asked
// to wait.

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "models/timestamp.h"

namespace lumenor {

using FetchHolds = std::map<std::string, Timestamp, std::less<>>;

inline constexpr const char* kFetchHoldsFileName = "fetch_holds.json";

// The holds still running at `now`. A missing, oversized or malformed file
// holds nothing back: at worst a server is asked once more.
FetchHolds read_fetch_holds(const std::filesystem::path& path, const Timestamp& now);

// One object from URL to the RFC 3339 time it may be asked again.
bool write_fetch_holds(std::FILE* out, const FetchHolds& holds);

}  // namespace lumenor
