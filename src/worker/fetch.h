#pragma once

// Conditional fetching of feed URLs and the merge of one feed's URLs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "models/jobs.h"
#include "worker/http_client.h"

namespace lumenor {

// The freshness lifetime from the first Cache-Control header, if it gives one.
std::optional<std::uint64_t> parse_max_age(const HttpHeaders& headers);

namespace url_outcome {
struct Fresh {
  FeedView view;
  NewHttpHeaders headers;
};
struct NotModified {};
}  // namespace url_outcome

using UrlOutcome = std::variant<url_outcome::Fresh, url_outcome::NotModified, Failure>;

// One URL: a conditional GET, then the parsed document.
UrlOutcome fetch_and_parse(HttpClient& client, const std::string& url, const UrlCacheInfo* cache);

// Every URL of one feed, one after another, merged newest first.
answer::FeedFetched fetch_feed(HttpClient& client, job::FetchFeed request);

}  // namespace lumenor
