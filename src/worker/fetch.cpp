#include "worker/fetch.h"

#include <algorithm>

#include "models/numbers.h"
#include "worker/feed_parser.h"
#include "text/utf8.h"

namespace lumenor {
namespace {

constexpr long kNotModified = 304;

bool visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= 0x20 && c <= 0x7E) || c == '\t'; });
}

std::optional<std::string> validator(const HttpHeaders& headers, std::string_view name) {
  auto value = find_header(headers, name);
  if (!value || !visible_ascii(*value)) return std::nullopt;
  return std::string(*value);
}

}  // namespace

std::optional<std::uint64_t> parse_max_age(const HttpHeaders& headers) {
  auto value = find_header(headers, "Cache-Control");
  if (!value || !visible_ascii(*value)) return std::nullopt;
  constexpr std::string_view kDirective = "max-age=";
  std::string_view rest = *value;
  for (;;) {
    std::size_t comma = rest.find(',');
    std::string_view piece = trim(rest.substr(0, comma));
    if (piece.size() > kDirective.size() && piece.substr(0, kDirective.size()) == kDirective) {
      if (auto seconds = parse_decimal<std::uint64_t>(piece.substr(kDirective.size()))) return seconds;
    }
    if (comma == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(comma + 1);
  }
}

UrlOutcome fetch_and_parse(HttpClient& client, const std::string& url, const UrlCacheInfo* cache) {
  HttpRequest request;
  request.url = url;
  if (cache != nullptr) {
    if (cache->etag) request.headers.emplace_back("If-None-Match", *cache->etag);
    if (cache->last_modified) request.headers.emplace_back("If-Modified-Since", *cache->last_modified);
  }
  // The body of a 304 or of an error page is never needed.
  auto result = client.perform(request, [](long status) { return status != kNotModified && status < 400; });
  if (auto* failure = std::get_if<HttpFailure>(&result)) {
    const char* context = failure->stage == HttpStage::Request ? "request failed" : "read body failed";
    return Failure::of(failure->message).context(context);
  }
  HttpResponse& response = std::get<HttpResponse>(result);
  if (response.status == kNotModified) return url_outcome::NotModified{};
  if (response.status >= 400 && response.status <= 599) {
    return Failure::of("status " + std::to_string(response.status)).context("non-200 response");
  }

  NewHttpHeaders headers{validator(response.headers, "ETag"), validator(response.headers, "Last-Modified"),
                         parse_max_age(response.headers)};
  auto view = parse_feed(response.body, url);
  if (!view) return std::move(view).failure();
  return url_outcome::Fresh{std::move(view).value(), std::move(headers)};
}

answer::FeedFetched fetch_feed(HttpClient& client, job::FetchFeed request) {
  FeedView merged;
  std::map<std::string, NewHttpHeaders> new_headers;
  std::map<std::string, FeedView> fresh_views;
  bool any_fresh = false;
  bool any_not_modified = false;
  std::optional<std::string> last_error;

  for (const auto& url : request.urls) {
    auto cached = request.cache.find(url);
    const UrlCacheInfo* info = cached == request.cache.end() ? nullptr : &cached->second;
    UrlOutcome outcome = fetch_and_parse(client, url, info);

    if (std::holds_alternative<url_outcome::NotModified>(outcome)) {
      any_not_modified = true;
      if (info != nullptr && info->view) {
        if (merged.title.empty()) {
          merged.title = info->view->title;
          merged.home = info->view->home;
        }
        merged.entries.insert(merged.entries.end(), info->view->entries.begin(), info->view->entries.end());
      }
    } else if (auto* fresh = std::get_if<url_outcome::Fresh>(&outcome)) {
      if (!any_fresh && !any_not_modified) {
        merged.title = fresh->view.title;
        merged.home = fresh->view.home;
      }
      any_fresh = true;
      merged.entries.insert(merged.entries.end(), fresh->view.entries.begin(), fresh->view.entries.end());
      new_headers.insert_or_assign(url, std::move(fresh->headers));
      fresh_views.insert_or_assign(url, std::move(fresh->view));
    } else {
      last_error = std::get<Failure>(outcome).outermost();
    }
  }

  answer::FeedFetched response{Failure::of(last_error.value_or("No URLs to fetch")), {}, request.feed_index, false,
                               std::move(request.urls), {}};
  if (!any_fresh && !any_not_modified) return response;

  sort_newest_first(merged.entries);
  auto duplicate = std::unique(merged.entries.begin(), merged.entries.end(),
                               [](const EntryView& a, const EntryView& b) { return a.id == b.id; });
  merged.entries.erase(duplicate, merged.entries.end());
  response.result = std::move(merged);
  response.new_headers = std::move(new_headers);
  if (response.urls.size() > 1) response.fresh_views = std::move(fresh_views);
  response.not_modified = any_not_modified && !any_fresh;
  return response;
}

}  // namespace lumenor
