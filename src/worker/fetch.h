#pragma once

// Conditional fetching of feed URLs and the merge of one feed's URLs.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "models/jobs.h"
#include "worker/http_client.h"

namespace lumenor {

// The freshness lifetime from the first Cache-Control header, if it gives one.
std::optional<std::uint64_t> parse_max_age(const HttpHeaders& headers);

// The longest wait a Retry-After header can impose.
inline constexpr std::int64_t kLongestRetryAfterSeconds = 24 * 60 * 60;

// The earliest time to ask again from the first Retry-After header: a number
// of seconds after `now`, or an HTTP date; absent when it says neither. A
// wait beyond a day is shortened to a day, and a date in the past means now.
std::optional<Timestamp> parse_retry_after(const HttpHeaders& headers, const Timestamp& now);

namespace url_outcome {
struct Fresh {
  FeedView view;
  NewHttpHeaders headers;
};
struct NotModified {};
// 429 or 503 with a Retry-After the server wants respected.
struct RetryLater {
  Failure failure;
  Timestamp not_before;
};
// Not asked at all: its server's Retry-After still holds.
struct HeldBack {};
}  // namespace url_outcome

using UrlOutcome =
    std::variant<url_outcome::Fresh, url_outcome::NotModified, Failure, url_outcome::RetryLater, url_outcome::HeldBack>;

// One URL: a conditional GET, then the parsed document.
UrlOutcome fetch_and_parse(HttpClient& client, const std::string& url, const UrlCacheInfo* cache);

// Every URL of one feed, one after another, merged newest first.
answer::FeedFetched fetch_feed(HttpClient& client, job::FetchFeed request);

// Every URL of every listed feed at once; `answer` runs with each feed's
// merged answer as soon as its last URL has answered and been parsed. The
// finished transfers are parsed on a few threads while the others go on, so
// `answer` runs on this thread or on one of those, one call at a time, and
// every call has returned when this does.
void refresh_feeds(HttpClient& client, job::RefreshAll request,
                   const std::function<void(answer::FeedFetched)>& answer);

}  // namespace lumenor
