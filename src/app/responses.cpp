/*
 * Applies the answers of background jobs to the app's state. apply_responses drains the queue and
 * apply_response sends each answer to its handler, holding back those that touch the feed cache
 * while it loads. A fetched feed is matched to its present index by its URLs, then updates the
 * cache records, the view, the counts and the status line. If a refresh was waiting for it, it is
 * tallied too, and the cache write is put off while more answers are due.
 */
#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "app/lumenor_app.h"
#include "models/overloaded.h"

namespace lumenor {

void LumenorApp::apply_responses() {
  // The cache is polled ahead of the answers, because apply_response sets feed answers aside for
  // as long as loading is set.
  if (cache_load.loading) {
    if (auto loaded = cache_load.cache_rx.try_receive()) apply_loaded_cache(std::move(*loaded));
  }
  report_failed_saves();
  apply_library_answers();
  while (auto response = response_rx.try_receive()) apply_response(std::move(*response));
  spread_paper_marks();
}

void LumenorApp::apply_response(JobResponse response) {
  // Answers that change the feed cache wait until it is loaded, so they
  // change the cache that is written back, not an empty one.
  const bool changes_cache = std::holds_alternative<answer::FeedFetched>(response) ||
                             std::holds_alternative<answer::SyncPulled>(response);
  if (cache_load.loading && changes_cache) {
    cache_load.held_responses.push_back(std::move(response));
    return;
  }
  // The generic last handler takes each answer type not named above it, so a new type goes to
  // apply_companion_response unless it gets a handler of its own here.
  std::visit(Overloaded{
                 [&](answer::FeedFetched& fetched) { apply_feed_fetched(std::move(fetched)); },
                 [&](answer::UpdateAvailable& available) {
                   // An update this build cannot verify could only fail: none is offered.
                   if (!can_verify_releases) {
                     update_state = update::Idle{};
                     return;
                   }
                   update_state = update::Available{std::move(available.url), std::move(available.filename),
                                                    std::move(available.tag)};
                 },
                 [&](answer::UpdateInstalled& installed) { apply_update_installed(std::move(installed)); },
                 [&](answer::UpToDate&) { update_state = update::Idle{}; },
                 [&](answer::UpdateCheckFailed& failed) { update_state = update::Failed{std::move(failed.message)}; },
                 [&](auto& companion) { apply_companion_response(std::move(companion)); },
             },
             response);
}

// With feeds A, B and C, an answer for C carries index 2. Once A is removed that index is past the
// end, and the search finds C at 1. A feed whose URLs were edited since the request matches
// nothing, so its outdated answer is dropped.
std::optional<FeedIndex> LumenorApp::feed_fetched_for(const answer::FeedFetched& fetched) const {
  // Indices shift when a feed is removed while its fetch is in flight; the
  // URLs say which feed the answer belongs to.
  if (fetched.feed_index < state.feeds.size() && feed_urls(state.feeds[fetched.feed_index]) == fetched.urls) {
    return fetched.feed_index;
  }
  for (FeedIndex feed = 0; feed < state.feeds.size(); ++feed) {
    if (feed_urls(state.feeds[feed]) == fetched.urls) return feed;
  }
  return std::nullopt;
}

// Compares ids with the view now held, so it must run before replace_view; without a view each
// entry counts as new. The set only points into the old entries' ids, which stay unchanged during
// the count.
std::size_t LumenorApp::count_new_entries(FeedIndex feed, const FeedView& view) const {
  auto old = articles.feed_views.find(feed);
  if (old == articles.feed_views.end()) return view.entries.size();
  std::unordered_set<std::string_view> known;
  known.reserve(old->second.entries.size());
  for (const EntryView& entry : old->second.entries) known.insert(entry.id);
  return static_cast<std::size_t>(std::count_if(view.entries.begin(), view.entries.end(),
                                                [&](const EntryView& entry) { return !known.contains(entry.id); }));
}

void LumenorApp::replace_view(FeedIndex feed, FeedView view) {
  // The old view must still be in place here, since keep_departed is given only the new one.
  if (library) keep_departed(feed, view);
  articles.feed_views.insert_or_assign(feed, std::move(view));
  // Makes unread_count recount this feed; its remembered number would otherwise outlive the
  // entries it was counted from.
  ++articles.feed_generation[feed];
  ++articles.views_generation;
}

void LumenorApp::apply_feed_fetched(answer::FeedFetched fetched) {
  articles.fetching.erase(fetched.urls);
  // Must come before count_refresh_answer, which takes an empty awaited set as the end of the
  // refresh.
  const bool awaited = refresh.awaited.erase(fetched.urls) > 0;
  if (awaited) refresh.answered.insert(fetched.urls);
  // Read now because fetched is moved from on the next line.
  const bool more_to_come = fetched.more_to_come;
  const std::optional<FetchResult> result = apply_fetched_feed(std::move(fetched));
  if (awaited) {
    if (result) {
      count_refresh_answer(*result);
    } else {
      --refresh.asked;  // the feed is gone
    }
  }
  if (!articles.feed_cache_unsaved) return;
  // Within a refresh the cache is written once at its end, or a few seconds
  // after the first unsaved answer while a slow feed keeps it going.
  if (more_to_come || !refresh.awaited.empty()) {
    // Only the first unsaved answer sets the time; moving it with each answer would keep pushing
    // the write back.
    if (!articles.feed_cache_unsaved_since) articles.feed_cache_unsaved_since = now();
  } else {
    save_feed_cache();
  }
}

void LumenorApp::count_refresh_answer(FetchResult result) {
  switch (result) {
    case FetchResult::Updated: ++refresh.updated; break;
    case FetchResult::Unchanged: ++refresh.unchanged; break;
    case FetchResult::Failed: ++refresh.failed; break;
  }
  // While feeds are still awaited only the progress is shown. After the last one, three answers of
  // different kinds read "Refreshed 3 feeds: 1 updated, 1 unchanged, 1 failed", and the tallies
  // return to zero for the next refresh.
  if (!refresh.awaited.empty()) {
    status = refresh_progress();
    return;
  }
  const std::size_t answered = refresh.updated + refresh.unchanged + refresh.failed;
  status = "Refreshed " + std::to_string(answered) + (answered == 1 ? " feed: " : " feeds: ") +
           std::to_string(refresh.updated) + " updated, " + std::to_string(refresh.unchanged) + " unchanged, " +
           std::to_string(refresh.failed) + " failed";
  refresh.answered.clear();
  refresh.asked = refresh.updated = refresh.unchanged = refresh.failed = 0;
}

std::string LumenorApp::refresh_progress() const {
  const std::size_t answered = refresh.updated + refresh.unchanged + refresh.failed;
  return "Refreshing: " + std::to_string(answered) + " of " + std::to_string(refresh.asked) + "\u2026";
}

// Holds are kept by URL, not by feed index, so they survive a change in the feed list. The file is
// written only when a hold expired, appeared or moved to another time.
void LumenorApp::take_fetch_holds(const std::map<std::string, Timestamp>& holds) {
  if (holds.empty()) return;
  const Timestamp now = Timestamp::now();
  bool changed = std::erase_if(articles.fetch_not_before, [&](const auto& hold) { return !(hold.second > now); }) > 0;
  for (const auto& [url, not_before] : holds) {
    auto [hold, added] = articles.fetch_not_before.try_emplace(url, not_before);
    if (!added && hold->second == not_before) continue;
    hold->second = not_before;
    changed = true;
  }
  if (changed) save_fetch_holds();
}

std::optional<LumenorApp::FetchResult> LumenorApp::apply_fetched_feed(answer::FeedFetched fetched) {
  // Taken before the feed is looked up, so a server's wish to wait is kept even when the feed is
  // gone.
  take_fetch_holds(fetched.retry_after);
  auto target = feed_fetched_for(fetched);
  if (!target) return std::nullopt;  // the feed is gone; its articles have nowhere to go
  const FeedIndex feed = *target;

  if (fetched.held_back) {
    // Nothing was asked; what the last answer said still stands.
    const std::string& name = state.feeds[feed].name;
    if (auto until = fetch_held_until(feed, Timestamp::now())) {
      status = name + " is not fetched before " + minute_text(*until) + ": its server asked to wait.";
    }
    // Counts as failed in the refresh tally, but leaves failed_feeds, last_answer and the view as
    // they were.
    return FetchResult::Failed;
  }
  if (!fetched.result.ok()) {
    const std::string& error = fetched.result.failure().outermost();
    articles.last_answer.insert_or_assign(feed, fetched.error_detail.value_or(error));
    articles.failed_feeds.insert(feed);
    // A failure never removes a view: a feed that has one is marked offline and keeps showing it,
    // and one without has only the error to show.
    if (articles.feed_views.contains(feed)) {
      articles.offline_feeds.insert(feed);
      status = "Fetch failed \u2014 showing cached data. (" + error + ")";
    } else {
      status = "Fetch failed: " + error;
    }
    return FetchResult::Failed;
  }
  articles.failed_feeds.erase(feed);

  FeedView& view = fetched.result.value();
  const Timestamp now = Timestamp::now();
  articles.last_fetched.insert_or_assign(feed, now);
  articles.offline_feeds.erase(feed);

  const std::vector<std::string> urls = feed_urls(state.feeds[feed]);
  bool cache_changed = false;
  std::vector<std::string> answered_urls;
  for (const auto& url : urls) {
    // A URL without new headers keeps its record whole, including its fetch time and validators.
    auto headers = fetched.new_headers.find(url);
    if (headers == fetched.new_headers.end()) continue;
    cache_changed = true;
    answered_urls.push_back(url);
    CachedEntry& record = articles.feed_cache[url];
    record.fetched_at = now;
    record.etag = headers->second.etag;
    record.last_modified = headers->second.last_modified;
    record.max_age_secs = headers->second.max_age_secs;
    // Each URL keeps its own document, which a later 304 answer reuses.
    if (urls.size() == 1) {
      // Copied rather than moved, because the view is still counted and then handed to
      // replace_view below.
      record.view = view;
    } else if (auto own = fetched.fresh_views.find(url); own != fetched.fresh_views.end()) {
      record.view = std::move(own->second);
    }
  }

  // A 304 answer says the same articles are still present.
  record_in_library(answered_urls, now);

  if (fetched.not_modified) {
    status = "Feed up to date (304 Not Modified).";
    articles.last_answer.insert_or_assign(feed, "304 Not Modified");
  } else {
    status = "Fetched " + std::to_string(view.entries.size()) + " entries.";
    // The number of new articles has to be taken while feed_views still holds the previous view.
    articles.last_answer.insert_or_assign(feed, std::to_string(count_new_entries(feed, view)) + " new article(s)");
    if (fetched.code_points) {
      // The generation rises only when add reports a change, so known characters cause no further
      // work for whoever watches it.
      if (articles.code_points.add(*fetched.code_points)) ++articles.code_point_generation;
    } else {
      collect_code_points(view);
    }
    replace_view(feed, std::move(view));
  }
  recompute_topic_counts(feed);
  // A 304 answer changes no record, so there is nothing to write.
  if (cache_changed) articles.feed_cache_unsaved = true;
  return fetched.not_modified ? FetchResult::Unchanged : FetchResult::Updated;
}

}  // namespace lumenor
