#pragma once

// JSON forms of the records sent to and read from the companion server.

#include <string>
#include <string_view>
#include <vector>

#include "models/journal_config.h"
#include "models/notion.h"
#include "models/outcome.h"

namespace lumenor {

// All eleven keys, always, compact.
std::string to_json(const JournalConfig& journal);
std::string to_json(const std::vector<JournalConfig>& journals);
// Compact; absent optional keys are left out.
std::string to_json(const NotionPushPayload& payload);

Outcome<JournalConfig> journal_from_json(std::string_view text);
Outcome<std::vector<JournalConfig>> journals_from_json(std::string_view text);

}  // namespace lumenor
