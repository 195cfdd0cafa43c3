/*
 * A plain record whose initial values double as the JSON defaults: read_journal starts from them,
 * so an absent max_results stays 50 and an absent source stays "crossref".
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lumenor {

// One journal source that the companion server harvests.
struct JournalConfig {
  std::string name;
  std::string short_name;
  std::string source = "crossref";
  std::string api_base;
  std::string issn;
  std::uint32_t max_results = 50;
  std::string auth_type = "none";
  std::string auth_env_var;
  std::string auth_header_name;
  std::string auth_query_name;
  std::vector<std::string> arxiv_categories;
  bool operator==(const JournalConfig&) const = default;
};

}  // namespace lumenor
