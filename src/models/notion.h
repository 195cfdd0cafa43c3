#pragma once

#include <optional>
#include <string>
#include <vector>

namespace lumenor {

// One article as the companion server relays it to Notion.
struct NotionPushPayload {
  std::string guid;
  std::string title;
  std::string url;
  std::string feed_name;
  std::string abstract;
  std::vector<std::string> authors;
  std::optional<std::string> published_at;
  std::optional<std::string> doi;
  std::optional<std::string> assignee;
};

}  // namespace lumenor
