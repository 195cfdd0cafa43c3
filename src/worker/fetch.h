#pragma once

// Conditional fetching of feed URLs and the merge of one feed's URLs.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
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

// The Retry-After holds the worker has been given, shared by all its jobs:
// a request planned before a server asked to wait still waits.
class RetryHolds {
 public:
  // The time the URL may be asked again, while that is after `now`.
  std::optional<Timestamp> until(const std::string& url, const Timestamp& now) const;
  void hold(const std::string& url, const Timestamp& until);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Timestamp> until_;
};

// "429 Too Many Requests": the status and, for the common ones, its name.
std::string status_text(long status);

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
// Not asked at all: its server's Retry-After still holds (until then, when
// the worker's own holds said so).
struct HeldBack {
  std::optional<Timestamp> until;
};
}  // namespace url_outcome

using UrlOutcome =
    std::variant<url_outcome::Fresh, url_outcome::NotModified, Failure, url_outcome::RetryLater, url_outcome::HeldBack>;

// One URL: a conditional GET, then the parsed document.
UrlOutcome fetch_and_parse(HttpClient& client, const std::string& url, const UrlCacheInfo* cache);

// Every URL of one feed, one after another, merged newest first. A URL that
// `holds` holds back is not asked; a 429 or 503 with Retry-After adds to them.
answer::FeedFetched fetch_feed(HttpClient& client, job::FetchFeed request, RetryHolds* holds = nullptr);

// Every URL of every listed feed at once; `answer` runs with each feed's
// merged answer as soon as its last URL has answered and been parsed. The
// finished transfers are parsed on a few threads while the others go on, so
// `answer` runs on this thread or on one of those, one call at a time, and
// every call has returned when this does.
void refresh_feeds(HttpClient& client, job::RefreshAll request,
                   const std::function<void(answer::FeedFetched)>& answer, RetryHolds* holds = nullptr);

}  // namespace lumenor
