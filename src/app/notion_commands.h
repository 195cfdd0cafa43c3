#pragma once

// What a card sends to Notion, built from the article it shows.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/notion.h"
#include "models/records.h"

namespace lumenor {

// The pieces of `text` between commas, each trimmed; empty pieces dropped.
std::vector<std::string> split_trimmed_at_commas(std::string_view text);

// RFC 3339 with the numeric offset +00:00 rather than Z.
std::string to_rfc3339_utc_offset(const Timestamp& time);

NotionPushPayload notion_payload(const EntryView& entry, std::string_view feed_name,
                                 const std::optional<std::string>& assignee);

}  // namespace lumenor
