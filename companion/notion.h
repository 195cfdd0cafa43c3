#pragma once

// The Notion relay: pages created in one database through Notion's public
// API with the server's integration token, and names looked up among the
// workspace's users. One request per push or check; nothing is retried.
//
// The database is expected to have these properties: "Title" (title),
// "Authors", "DOI", "Source", "Abstract", "Note" (text), "Link" (URL),
// "Published" (date), "Confidence" (number) and "Assignee" (person).

#include <string>

#include "worker/http_client.h"

namespace lumenor::companion {

inline constexpr std::string_view kNotionApi = "https://api.notion.com";
inline constexpr std::string_view kNotionVersion = "2022-06-28";

struct NotionSettings {
  std::string token;  // empty: Notion is not set up, pushes are only recorded
  std::string database_id;
  std::string api_base{kNotionApi};
  HttpClientOptions http;
  bool configured() const { return !token.empty() && !database_id.empty(); }
};

// The status and text the companion answers with.
struct NotionReply {
  int status = 200;
  std::string text;
};

// Creates the page for a push body already read as a Notion push.
NotionReply create_notion_page(const NotionSettings& settings, const std::string& push_body);
// 200 with the name when a workspace user has exactly this name, else 404.
NotionReply find_notion_user(const NotionSettings& settings, const std::string& name);

}  // namespace lumenor::companion
