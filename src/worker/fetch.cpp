/*
 * Asks the servers of feeds for news with conditional HTTP requests, turns each reply into one
 * outcome per URL, and merges the outcomes of a feed's URLs into a single answer. A reply passes
 * through outcome_of, then remember_hold, then merge_outcomes. fetch_feed does this for one feed,
 * URL after URL; refresh_feeds sends the requests of many feeds together and lets ParsingPool
 * spread the parsing over threads. Both skip URLs that are under a hold, and both may be given a
 * null RetryHolds, in which case only the holds listed in the request count. RetryHolds is used
 * from several threads at once, so its methods lock.
 */
#include "worker/fetch.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "models/article_text.h"
#include "models/numbers.h"
#include "worker/feed_dates.h"
#include "worker/feed_parser.h"
#include "text/utf8.h"

namespace lumenor {
namespace {

constexpr long kNotModified = 304;

// Bytes of 0x80 and above fail whether char is signed or not: they are either negative or greater
// than 0x7E. An empty text passes.
bool visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= 0x20 && c <= 0x7E) || c == '\t'; });
}

// Gives the header's value unchanged, or nothing if it holds a control character or a byte outside
// ASCII. A validator is meant to be sent back to the server in a request header, as
// conditional_request does.
std::optional<std::string> validator(const HttpHeaders& headers, std::string_view name) {
  auto value = find_header(headers, name);
  if (!value || !visible_ascii(*value)) return std::nullopt;
  return std::string(*value);
}

}  // namespace

// Walks the comma-separated directives and returns the first max-age that reads as a number.
// "public, max-age=600" is cut into "public", which is passed over, and "max-age=600" after
// trimming, which gives 600.
std::optional<std::uint64_t> parse_max_age(const HttpHeaders& headers) {
  auto value = find_header(headers, "Cache-Control");
  if (!value || !visible_ascii(*value)) return std::nullopt;
  constexpr std::string_view kDirective = "max-age=";
  std::string_view rest = *value;
  for (;;) {
    std::size_t comma = rest.find(',');
    std::string_view piece = trim(rest.substr(0, comma));
    // The strict size comparison demands at least one character after the equals sign. A value
    // that does not parse doesn't end the search; the next directive is tried.
    if (piece.size() > kDirective.size() && piece.substr(0, kDirective.size()) == kDirective) {
      if (auto seconds = parse_decimal<std::uint64_t>(piece.substr(kDirective.size()))) return seconds;
    }
    if (comma == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(comma + 1);
  }
}

// Accepts both forms of the header, a number of seconds or a date, and returns a moment between
// now and kLongestRetryAfterSeconds from now. "120" read at second 1000 gives second 1120. Text
// that is neither form gives nothing, so outcome_of then reports a plain failure.
std::optional<Timestamp> parse_retry_after(const HttpHeaders& headers, const Timestamp& now) {
  auto value = find_header(headers, "Retry-After");
  if (!value) return std::nullopt;
  const std::string_view text = trim(*value);
  std::optional<Timestamp> until;
  if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // A number too large to read waits as long as any.
    const auto seconds = parse_decimal<std::uint64_t>(text).value_or(kLongestRetryAfterSeconds);
    // The minimum is taken while the number is still unsigned, so the cast and the addition can't
    // overflow on a huge value.
    until = Timestamp{now.seconds + static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, kLongestRetryAfterSeconds)),
                      now.nanoseconds};
  } else {
    until = parse_feed_date(text);
  }
  if (!until) return std::nullopt;
  const Timestamp latest{now.seconds + kLongestRetryAfterSeconds, now.nanoseconds};
  // A date already past becomes now, which until() no longer counts as a hold; a date too far
  // ahead is cut to the latest moment allowed.
  return std::clamp(*until, now, latest);
}

// A hold ends at its very moment: when now equals the stored time, the URL may be asked again. The
// passed hold stays in the map until the next call of hold().
std::optional<Timestamp> RetryHolds::until(const std::string& url, const Timestamp& now) const {
  std::lock_guard lock(mutex_);
  auto hold = until_.find(url);
  if (hold == until_.end() || !(hold->second > now)) return std::nullopt;
  return hold->second;
}

void RetryHolds::hold(const std::string& url, const Timestamp& until) {
  std::lock_guard lock(mutex_);
  // Passed holds go, so the map stays as small as the servers that asked.
  const Timestamp now = Timestamp::now();
  std::erase_if(until_, [&](const auto& held) { return !(held.second > now); });
  // A newer request to wait replaces the older one for the same URL, even if it ends sooner.
  until_.insert_or_assign(url, until);
}

// Gives "404 Not Found" for 404, and "status 418" for a number that is not in the table.
std::string status_text(long status) {
  static const std::map<long, std::string_view> kNames = {
      {400, "Bad Request"},           {401, "Unauthorized"},       {403, "Forbidden"},
      {404, "Not Found"},             {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {408, "Request Timeout"},       {410, "Gone"},               {429, "Too Many Requests"},
      {451, "Unavailable For Legal Reasons"},                      {500, "Internal Server Error"},
      {501, "Not Implemented"},       {502, "Bad Gateway"},        {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  auto name = kNames.find(status);
  if (name == kNames.end()) return "status " + std::to_string(status);
  return std::to_string(status) + " " + std::string(name->second);
}

namespace {

constexpr long kTooManyRequests = 429;
constexpr long kServiceUnavailable = 503;

// Copies the URL and the cached validators into the request, so it stays valid after the job it
// was built from is moved away. With no cache entry, or one without validators, the request is
// unconditional.
HttpRequest conditional_request(const std::string& url, const UrlCacheInfo* cache) {
  HttpRequest request;
  request.url = url;
  if (cache != nullptr) {
    if (cache->etag) request.headers.emplace_back("If-None-Match", *cache->etag);
    if (cache->last_modified) request.headers.emplace_back("If-Modified-Since", *cache->last_modified);
  }
  return request;
}

// The body of a 304 or of an error page is never needed.
bool wants_feed_body(long status) { return status != kNotModified && status < 400; }

// `url` is the document's address, against which its relative links resolve.
UrlOutcome outcome_of(HttpClient::Result result, const std::string& url) {
  // A transfer that failed has no response at all, so this must be settled before the variant is
  // read as an HttpResponse.
  if (auto* failure = std::get_if<HttpFailure>(&result)) {
    const char* context = failure->stage == HttpStage::Request ? "request failed" : "read body failed";
    return Failure::of(failure->message).context(context);
  }
  HttpResponse& response = std::get<HttpResponse>(result);
  if (response.status == kNotModified) return url_outcome::NotModified{};
  // Statuses past 599 are not defined; like errors, they are no feed.
  if (response.status >= 400) {
    // The status text is the inner message and "non-200 response" the outer one. error_detail
    // compares against exactly this outer text to find the status, so the two strings must change
    // together.
    Failure failure = Failure::of(status_text(response.status)).context("non-200 response");
    // Only these two statuses can lead to a hold, and only with a readable Retry-After; otherwise
    // they end as an ordinary failure.
    if (response.status == kTooManyRequests || response.status == kServiceUnavailable) {
      if (auto until = parse_retry_after(response.headers, Timestamp::now())) {
        return url_outcome::RetryLater{std::move(failure), *until};
      }
    }
    return failure;
  }

  NewHttpHeaders headers{validator(response.headers, "ETag"), validator(response.headers, "Last-Modified"),
                         parse_max_age(response.headers)};
  auto view = parse_feed(response.body, url);
  if (!view) return std::move(view).failure();
  return url_outcome::Fresh{std::move(view).value(), std::move(headers)};
}

// The pointer leads into request.cache, so it may be used only while the request is alive and has
// not been moved from.
const UrlCacheInfo* cache_info(const job::FetchFeed& request, const std::string& url) {
  auto cached = request.cache.find(url);
  return cached == request.cache.end() ? nullptr : &cached->second;
}

constexpr std::string_view kHeldBackMessage = "not asked: its server asked to wait";

// What the failure says beyond its outermost message: the status a server
// answered, or the whole chain of causes.
std::string error_detail(const Failure& failure) {
  // For a 503 this gives "503 Service Unavailable", the innermost message, without the general
  // words around it.
  if (failure.outermost() == "non-200 response" && failure.chain.size() > 1) return failure.chain.back();
  return failure.full();
}

// A server's request to wait holds for every later request of the worker.
UrlOutcome remember_hold(UrlOutcome outcome, const std::string& url, RetryHolds* holds) {
  if (auto* later = std::get_if<url_outcome::RetryLater>(&outcome); later != nullptr && holds != nullptr) {
    holds->hold(url, later->not_before);
  }
  return outcome;
}

// Held back by the request itself or by a hold the worker learned since it was made.
std::optional<url_outcome::HeldBack> held_back(const job::FetchFeed& request, const std::string& url,
                                               const RetryHolds* holds, const Timestamp& now) {
  // A hold from the request carries no time, so merge_outcomes adds no retry_after entry for it;
  // one found in RetryHolds does carry its end.
  if (request.held_back.contains(url)) return url_outcome::HeldBack{};
  if (holds == nullptr) return std::nullopt;
  if (auto until = holds->until(url, now)) return url_outcome::HeldBack{until};
  return std::nullopt;
}

// Merges the outcomes of a feed's URLs, given in the order of its URLs.
answer::FeedFetched merge_outcomes(job::FetchFeed request, std::vector<UrlOutcome> outcomes) {
  // Entries from fresh replies and from the cache are gathered here side by side, so a feed with
  // one changed and one unchanged URL still shows both.
  FeedView merged;
  std::map<std::string, NewHttpHeaders> new_headers;
  std::map<std::string, FeedView> fresh_views;
  std::map<std::string, Timestamp> retry_after;
  bool any_fresh = false;
  bool any_not_modified = false;
  bool any_held_back = false;  // its cached title comes first, as a 304's would
  std::optional<Failure> last_error;

  auto append_cached = [&](const UrlCacheInfo* info) {
    if (info == nullptr || !info->view) return;
    // The first cached view with a title supplies title and home together, unless an earlier URL
    // has already set the title.
    if (merged.title.empty()) {
      merged.title = info->view->title;
      merged.home = info->view->home;
    }
    merged.entries.insert(merged.entries.end(), info->view->entries.begin(), info->view->entries.end());
  };

  for (std::size_t i = 0; i < request.urls.size(); ++i) {
    const std::string& url = request.urls[i];
    UrlOutcome& outcome = outcomes[i];
    if (std::holds_alternative<url_outcome::NotModified>(outcome)) {
      any_not_modified = true;
      append_cached(cache_info(request, url));
    } else if (auto* held = std::get_if<url_outcome::HeldBack>(&outcome)) {
      any_held_back = true;
      if (held->until) retry_after.insert_or_assign(url, *held->until);
      append_cached(cache_info(request, url));
    } else if (auto* fresh = std::get_if<url_outcome::Fresh>(&outcome)) {
      // Only the first URL that yielded a view may name the feed. A fresh reply that follows a 304
      // or a held URL leaves the title alone, even if the cache had none to give.
      if (!any_fresh && !any_not_modified && !any_held_back) {
        merged.title = fresh->view.title;
        merged.home = fresh->view.home;
      }
      any_fresh = true;
      merged.entries.insert(merged.entries.end(), fresh->view.entries.begin(), fresh->view.entries.end());
      // Headers and view are moved out only now, after the title and entries have been copied from
      // them.
      new_headers.insert_or_assign(url, std::move(fresh->headers));
      fresh_views.insert_or_assign(url, std::move(fresh->view));
    } else if (auto* later = std::get_if<url_outcome::RetryLater>(&outcome)) {
      last_error = later->failure;
      retry_after.insert_or_assign(url, later->not_before);
    } else {
      last_error = std::get<Failure>(outcome);
    }
  }

  // A single failure or answered URL makes this false. A feed with one held URL and one that gave
  // a 404 therefore reports the 404, not the wait.
  const bool every_url_held = any_held_back && !any_fresh && !any_not_modified && !last_error;
  std::string error = every_url_held ? std::string(kHeldBackMessage)
                                     : last_error ? last_error->outermost() : std::string("No URLs to fetch");
  answer::FeedFetched response{Failure::of(error), {}, request.feed_index, false,
                               std::move(request.urls), {}, std::move(retry_after), {}, false, {}, false};
  // Set even when the result is a success: with one URL fresh and another answering 404, the
  // answer holds the merged entries and "404 Not Found" as detail.
  if (last_error) response.error_detail = error_detail(*last_error);
  response.held_back = every_url_held;
  // Without a fresh or unchanged URL the answer stays a failure, and cached entries gathered for
  // held URLs are dropped.
  if (!any_fresh && !any_not_modified) return response;

  sort_newest_first(merged.entries);
  // std::unique compares neighbours only, so it has to run after the sort; of neighbours with the
  // same id the first stays.
  auto duplicate = std::unique(merged.entries.begin(), merged.entries.end(),
                               [](const EntryRef& a, const EntryRef& b) { return a->id == b->id; });
  merged.entries.erase(duplicate, merged.entries.end());
  response.result = std::move(merged);
  response.new_headers = std::move(new_headers);
  // The count is read from response.urls because request.urls has been moved there. With one URL
  // the result already holds the entries of its only view.
  if (response.urls.size() > 1) response.fresh_views = std::move(fresh_views);
  // One fresh URL is enough to make the whole feed count as changed, whatever the others answered.
  response.not_modified = any_not_modified && !any_fresh;
  // Only a fresh result shows new text.
  if (!response.not_modified) add_article_text(response.code_points.emplace(), response.result.value());
  return response;
}

// The finished transfers of a refresh wait here for one of a few threads to
// parse them, so parsing runs beside the transfers and on every core.
class ParsingPool {
 public:
  using Parse = std::function<void(std::size_t index, HttpClient::Result result)>;

  ParsingPool(std::size_t threads, Parse parse) : parse_(std::move(parse)) {
    try {
      for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      // Fewer threads, or none: the caller parses what they cannot take.
    }
  }
  ~ParsingPool() { finish(); }
  ParsingPool(const ParsingPool&) = delete;
  ParsingPool& operator=(const ParsingPool&) = delete;

  // Queues a finished transfer. While as many wait as there are threads, the
  // caller parses it itself, so that no more than a few bodies are held.
  void add(std::size_t index, HttpClient::Result result) {
    {
      std::lock_guard lock(mutex_);
      // With 4 threads, up to 4 results wait here while 4 more are being parsed; the next one is
      // parsed by the caller, which slows the intake. With no threads the condition is never true,
      // and the caller parses everything.
      if (queue_.size() < threads_.size()) {
        queue_.emplace_back(index, std::move(result));
        ready_.notify_one();
        return;
      }
    }
    parse_(index, std::move(result));
  }

  // Parses what is still queued, with the threads, and waits for them.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      // Set under the lock so that a thread between testing the condition and going to sleep can't
      // miss the change.
      closing_ = true;
    }
    ready_.notify_all();
    // The calling thread helps to empty the queue, which also covers a pool that could start no
    // threads. A second call, such as the destructor's, finds the queue and the thread list empty
    // and returns at once.
    run();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  void run() {
    for (;;) {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      // An empty queue here means closing_ is set. While results remain, closing doesn't stop the
      // loop, so whatever was queued still gets parsed.
      if (queue_.empty()) return;
      auto [index, result] = std::move(queue_.front());
      queue_.pop_front();
      // Parsing happens outside the lock; otherwise the threads would work one at a time and add()
      // would block.
      lock.unlock();
      parse_(index, std::move(result));
    }
  }

  Parse parse_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::pair<std::size_t, HttpClient::Result>> queue_;
  bool closing_ = false;
  // Declared last, so that the mutex, the condition variable and the queue exist before the
  // constructor starts threads that use them.
  std::vector<std::thread> threads_;
};

// hardware_concurrency may return 0 when the number is unknown, and the minimum of two covers
// that.
std::size_t parsing_threads() { return std::max(2u, std::thread::hardware_concurrency()); }

}  // namespace

UrlOutcome fetch_and_parse(HttpClient& client, const std::string& url, const UrlCacheInfo* cache) {
  return outcome_of(client.perform(conditional_request(url, cache), wants_feed_body), url);
}

answer::FeedFetched fetch_feed(HttpClient& client, job::FetchFeed request, RetryHolds* holds) {
  std::vector<UrlOutcome> outcomes;
  outcomes.reserve(request.urls.size());
  for (const auto& url : request.urls) {
    // The time is read anew for each URL, and a hold learned from one reply already applies if the
    // same URL comes again later in the list.
    if (auto held = held_back(request, url, holds, Timestamp::now())) {
      outcomes.emplace_back(*held);
    } else {
      outcomes.push_back(remember_hold(fetch_and_parse(client, url, cache_info(request, url)), url, holds));
    }
  }
  return merge_outcomes(std::move(request), std::move(outcomes));
}

// Calls answer once per feed, in the order the feeds are completed rather than the order of the
// request. The calls never overlap, but they may come from a parsing thread.
void refresh_feeds(HttpClient& client, job::RefreshAll request,
                   const std::function<void(answer::FeedFetched)>& answer, RetryHolds* holds) {
  const Timestamp now = Timestamp::now();
  struct Pending {
    std::vector<UrlOutcome> outcomes;
    std::size_t unanswered = 0;
  };
  std::vector<Pending> feeds(request.feeds.size());
  std::vector<HttpRequest> requests;
  std::vector<std::pair<std::size_t, std::size_t>> asked;  // (feed, URL) of each request
  for (std::size_t feed = 0; feed < request.feeds.size(); ++feed) {
    const job::FetchFeed& fetch = request.feeds[feed];
    // HeldBack is only a placeholder that gives the vector its full size, so that each result can
    // be stored at the index of its URL in any order.
    feeds[feed].outcomes.resize(fetch.urls.size(), url_outcome::HeldBack{});
    for (std::size_t url = 0; url < fetch.urls.size(); ++url) {
      if (auto held = held_back(fetch, fetch.urls[url], holds, now)) {
        feeds[feed].outcomes[url] = *held;
        continue;
      }
      requests.push_back(conditional_request(fetch.urls[url], cache_info(fetch, fetch.urls[url])));
      // Kept in step with requests: the index of a transfer is also the index of its feed and URL
      // here.
      asked.emplace_back(feed, url);
      ++feeds[feed].unanswered;
    }
  }
  // Every answer but the last says that more follow.
  std::size_t answered = 0;
  auto send = [&](answer::FeedFetched fetched) {
    // With three feeds the flag is true, true and then false. The counter has no lock of its own:
    // it is first used before the pool exists, and afterwards only under answer_mutex.
    fetched.more_to_come = ++answered < feeds.size();
    answer(std::move(fetched));
  };
  // Feeds with nothing to ask answer first.
  for (std::size_t feed = 0; feed < feeds.size(); ++feed) {
    // Moving these feeds away is harmless to the transfers, since asked has no entry for them.
    if (feeds[feed].unanswered == 0) send(merge_outcomes(std::move(request.feeds[feed]), std::move(feeds[feed].outcomes)));
  }

  std::mutex pending_mutex;
  std::mutex answer_mutex;
  auto parse = [&](std::size_t index, HttpClient::Result result) {
    const auto [feed, url] = asked[index];
    const std::string& address = request.feeds[feed].urls[url];
    // Parsing is done before pending_mutex is taken, so threads wait for each other only while
    // storing an outcome.
    UrlOutcome outcome = remember_hold(outcome_of(std::move(result), address), address, holds);
    Pending& pending = feeds[feed];
    {
      std::lock_guard lock(pending_mutex);
      pending.outcomes[url] = std::move(outcome);
      // The count drops under the same lock that guards the outcomes, so the thread that reaches
      // zero sees all the outcomes the others stored.
      if (--pending.unanswered != 0) return;
    }
    // Only the thread that parsed the feed's last URL gets here.
    answer::FeedFetched merged = merge_outcomes(std::move(request.feeds[feed]), std::move(pending.outcomes));
    std::lock_guard lock(answer_mutex);
    send(std::move(merged));
  };
  // Declared after the mutexes and the lambda, which it uses by reference, so its destructor joins
  // the threads before those go, even when an exception leaves this function.
  ParsingPool pool(std::min<std::size_t>(parsing_threads(), requests.size()), parse);
  client.perform_all(requests, wants_feed_body,
                     [&](std::size_t index, HttpClient::Result result) { pool.add(index, std::move(result)); });
  // Returns once the queued results are parsed and the threads have ended, so no call of answer
  // comes after refresh_feeds returns.
  pool.finish();
}

}  // namespace lumenor
