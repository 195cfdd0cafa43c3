/*
 * Carries out the commands on the feed list: adding and removing feeds, fetching one or refreshing
 * all, clearing the feed cache, and reading and writing OPML. Feeds are known by their position in
 * state.feeds, so removing one has to renumber the containers keyed by that position. A fetch is
 * first judged by plan_fetch(), from the cached copies and the servers' holds, and then handed to
 * the worker by post_fetch(), which also marks it as running. While the cache is still loading,
 * fetches and refreshes are only noted for later. What happened is told to the user through
 * status, where the last writer wins.
 */
#include "app/lumenor_app.h"
#include "text/utf8.h"


namespace lumenor {
namespace {

// The start of the line that asks for the second press of "Remove".
constexpr std::string_view kRemovePrompt = "Click again to remove \"";

// Feed indices after removing the feed at `removed`: gone for it, one lower above it.
std::optional<FeedIndex> shifted(FeedIndex index, FeedIndex removed) {
  // With feed 2 removed, index 1 stays 1, index 2 becomes nothing and index 3 becomes 2.
  if (index == removed) return std::nullopt;
  return index > removed ? index - 1 : index;
}

// Renumbers a map or set after a feed was removed. `feed_of` reads the feed from an item, and an
// item for which it gives none is kept unchanged; `rekey` builds the item again under its new
// index. With feed 2 removed, keys 1, 2, 3 become 1, 2, where 2 now holds what 3 held.
template <class Map, class KeyOf, class Rekey>
void shift_map(Map& map, FeedIndex removed, KeyOf feed_of, Rekey rekey) {
  // Built in a second container because keys cannot be changed in place, and because feed 3 moving
  // to 2 could meet the old 2 there.
  Map moved;
  for (auto& item : map) {
    auto feed = feed_of(item);
    if (!feed) {
      moved.insert(std::move(item));
      continue;
    }
    if (auto index = shifted(*feed, removed)) moved.insert(rekey(std::move(item), *index));
  }
  map = std::move(moved);
}

template <class Map>
void shift_by_feed(Map& map, FeedIndex removed) {
  shift_map(
      map, removed, [](const auto& item) { return std::optional<FeedIndex>(item.first); },
      [](auto item, FeedIndex index) { return typename Map::value_type(index, std::move(item.second)); });
}

// An index that named the removed feed becomes empty; an empty one stays empty.
void shift_optional(std::optional<FeedIndex>& index, FeedIndex removed) {
  if (index) index = shifted(*index, removed);
}

// Whole seconds from `then` to `now`, truncated toward zero.
std::int64_t age_in_seconds(const Timestamp& now, const Timestamp& then) {
  // The difference of the seconds alone can be one too far from zero. From 8 s 700 ns to 10 s 200
  // ns it is 2, but the nanoseconds differ by -500, so the whole seconds passed are 1.
  std::int64_t seconds = now.seconds - then.seconds;
  std::int64_t nanoseconds = static_cast<std::int64_t>(now.nanoseconds) - static_cast<std::int64_t>(then.nanoseconds);
  if (seconds > 0 && nanoseconds < 0) --seconds;
  if (seconds < 0 && nanoseconds > 0) ++seconds;
  return seconds;
}

}  // namespace

void LumenorApp::add_feed() {
  std::string name = std::string(trim(sidebar.new_feed_name));
  std::string url = std::string(trim(sidebar.new_feed_url));
  if (name.empty() || url.empty()) {
    status = "Name and URL are required.";
    return;
  }
  // Only an accepted feed empties the form; after a refusal the typed texts stay to be completed.
  sidebar.new_feed_name.clear();
  sidebar.new_feed_url.clear();
  // Set before append_feed(), whose request_fetch() writes a status of its own unless the cache is
  // still loading.
  status = "Feed \"" + name + "\" added. Fetching\u2026";
  append_feed(std::move(name), std::move(url));
}

void LumenorApp::append_feed(std::string name, std::string url) {
  state.feeds.push_back(FeedConfig{std::move(name), std::move(url), {}, {}});
  FeedIndex added = state.feeds.size() - 1;
  state.selected_feed = added;
  save_state();
  request_fetch(added);
}

void LumenorApp::disarm_remove_feed() {
  if (!sidebar.remove_feed_armed) return;
  sidebar.remove_feed_armed = false;
  // Its request to click again no longer holds; a status set since stays.
  if (status.starts_with(kRemovePrompt)) status.clear();
}

// Removal takes two presses: the first arms it and asks, the second removes. With no feed list
// shown, a press only disarms.
void LumenorApp::press_remove_feed() {
  // Only a feed whose list is shown can be removed from it.
  const std::optional<FeedIndex> shown = shown_feed();
  if (!shown || *shown >= state.feeds.size()) {
    sidebar.remove_feed_armed = false;
    return;
  }
  if (!sidebar.remove_feed_armed) {
    sidebar.remove_feed_armed = true;
    status = std::string(kRemovePrompt) + state.feeds[*state.selected_feed].name + "\" and its topics.";
    return;
  }
  sidebar.remove_feed_armed = false;
  remove_selected_feed();
}

void LumenorApp::remove_selected_feed() {
  if (!state.selected_feed || *state.selected_feed >= state.feeds.size()) return;
  const FeedIndex removed = *state.selected_feed;
  // Taken before the erase, since the final status still needs the name.
  std::string name = std::move(state.feeds[removed].name);
  state.feeds.erase(state.feeds.begin() + static_cast<std::ptrdiff_t>(removed));

  shift_by_feed(articles.feed_views, removed);
  shift_by_feed(articles.last_fetched, removed);
  shift_by_feed(articles.feed_generation, removed);
  shift_by_feed(articles.last_answer, removed);
  shift_map(
      articles.failed_feeds, removed, [](FeedIndex feed) { return std::optional<FeedIndex>(feed); },
      [](FeedIndex, FeedIndex index) { return index; });
  // Counts are keyed by generations that the shift can make equal; they are recounted.
  articles.unread_counts.clear();
  // page_highlights() compares this count to decide whether its kept cards still hold. The shift
  // changes which views exist without any feed being fetched, so the count has to move here.
  ++articles.views_generation;
  shift_map(
      articles.offline_feeds, removed, [](FeedIndex feed) { return std::optional<FeedIndex>(feed); },
      [](FeedIndex, FeedIndex index) { return index; });
  shift_map(
      sidebar.expanded_feeds, removed, [](FeedIndex feed) { return std::optional<FeedIndex>(feed); },
      [](FeedIndex, FeedIndex index) { return index; });
  shift_map(
      articles.page_by_feed, removed,
      [](const auto& item) {
        const bool whole_list = item.first == kStarredListKey || item.first == kAllFeedsListKey;
        return whole_list ? std::nullopt : std::optional<FeedIndex>(item.first);
      },
      [](auto item, FeedIndex index) { return std::pair<const std::uint64_t, std::uint64_t>(index, item.second); });
  shift_map(
      articles.topic_counts, removed, [](const auto& item) { return std::optional<FeedIndex>(item.first.first); },
      [](auto item, FeedIndex index) {
        return std::pair(std::pair(index, std::move(item.first.second)), item.second);
      });
  shift_optional(articles.pending_topic_recount, removed);
  shift_map(
      cache_load.fetch_after_load, removed, [](FeedIndex feed) { return std::optional<FeedIndex>(feed); },
      [](FeedIndex, FeedIndex index) { return index; });
  // Open forms follow their feed too, or close with it.
  shift_optional(sidebar.editing_feed, removed);
  shift_optional(sidebar.topic_form_feed, removed);
  if (sidebar.editing_topic) {
    auto index = shifted(sidebar.editing_topic->first, removed);
    sidebar.editing_topic = index ? std::optional(std::pair(*index, sidebar.editing_topic->second)) : std::nullopt;
  }
  // The kept list holds pointers into the feed views, and those of the removed feed are gone.
  articles.entry_list_cache.clear();

  if (state.feeds.empty()) {
    state.selected_feed.reset();
  } else {
    // The feed above the removed one is selected: removing 3 selects 2. Removing 0 selects the new
    // 0, which was 1 before.
    FeedIndex previous = removed == 0 ? 0 : removed - 1;
    state.selected_feed = std::min<FeedIndex>(previous, state.feeds.size() - 1);
  }
  save_state();
  status = "Removed feed \"" + name + "\".";
}

// The decision on one feed. For Fresh, `fetch` stays empty; otherwise it is filled in, and
// `held_until` is the latest hold among the feed's URLs that are held.
struct LumenorApp::FetchPlan {
  enum class Kind { Fresh, HeldBack, Fetch } kind = Kind::Fresh;
  Timestamp held_until;
  job::FetchFeed fetch;
};

// Decides without changing anything, so that request_fetch() and refresh_all() judge a feed by the
// same rules.
LumenorApp::FetchPlan LumenorApp::plan_fetch(FeedIndex feed, const Timestamp& now) const {
  std::vector<std::string> urls = feed_urls(state.feeds[feed]);
  // A feed is fresh only if each of its URLs is. One URL with no cached copy, no maximum age or an
  // age that has reached it makes the whole feed due: with a maximum of 600 seconds, 599 is fresh
  // and 600 is not.
  bool fresh = true;
  for (const auto& url : urls) {
    auto cached = articles.feed_cache.find(url);
    if (cached == articles.feed_cache.end() || !cached->second.max_age_secs) {
      fresh = false;
      break;
    }
    std::int64_t age = age_in_seconds(now, cached->second.fetched_at);
    if (age >= 0 && static_cast<std::uint64_t>(age) >= *cached->second.max_age_secs) {
      fresh = false;
      break;
    }
  }
  FetchPlan plan;
  if (fresh) return plan;

  for (const auto& url : urls) {
    // The validators and view of a cached copy go along with the job even when that copy is out of
    // date.
    if (auto cached = articles.feed_cache.find(url); cached != articles.feed_cache.end()) {
      plan.fetch.cache.emplace(url, UrlCacheInfo{cached->second.etag, cached->second.last_modified, cached->second.view});
    }
    if (auto hold = articles.fetch_not_before.find(url); hold != articles.fetch_not_before.end() && hold->second > now) {
      plan.fetch.held_back.insert(url);
      plan.held_until = std::max(plan.held_until, hold->second);
    }
  }
  // With one of two URLs held the feed is still fetched, and the held one is listed in held_back.
  // Only when both are held is nothing asked.
  plan.kind = plan.fetch.held_back.size() == urls.size() ? FetchPlan::Kind::HeldBack : FetchPlan::Kind::Fetch;
  plan.fetch.urls = std::move(urls);
  plan.fetch.feed_index = feed;
  return plan;
}

void LumenorApp::request_fetch(FeedIndex feed) {
  if (feed >= state.feeds.size()) return;
  // Its freshness and validators are in the cache that is still loading.
  if (cache_load.loading) {
    cache_load.fetch_after_load.insert(feed);
    return;
  }
  const std::string& name = state.feeds[feed].name;
  FetchPlan plan = plan_fetch(feed, Timestamp::now());
  switch (plan.kind) {
    case FetchPlan::Kind::Fresh:
      status = name + " is up to date (cached).";
      recompute_topic_counts(feed);
      return;
    case FetchPlan::Kind::HeldBack:
      status = name + " is not fetched before " + minute_text(plan.held_until) + ": its server asked to wait.";
      return;
    case FetchPlan::Kind::Fetch:
      // Running fetches are known by their URL list, not by feed index, so removing another feed
      // meanwhile does not confuse them.
      if (articles.fetching.contains(plan.fetch.urls)) {
        status = name + " is still being fetched\u2026";
        return;
      }
      status = "Fetching " + name + "\u2026";
      // Copied before the plan is moved into the job, because post_fetch() needs the URLs to mark
      // them as running.
      std::vector<std::vector<std::string>> urls{plan.fetch.urls};
      post_fetch(std::move(plan.fetch), urls);
      return;
  }
}

// Marks the feeds as being fetched only once the job was accepted. Marking them after a failed
// send would make later requests wait for an answer that never comes.
bool LumenorApp::post_fetch(JobRequest request, const std::vector<std::vector<std::string>>& feeds) {
  if (!job_tx.send(std::move(request))) return false;  // a gone worker drops it
  articles.fetching.insert(feeds.begin(), feeds.end());
  return true;
}

void LumenorApp::refresh_all() {
  // Its freshness and validators are in the cache that is still loading.
  if (cache_load.loading) {
    cache_load.refresh_all_after_load = true;
    return;
  }
  if (state.feeds.empty()) {
    status = "No feeds to refresh.";
    return;
  }
  const Timestamp now = Timestamp::now();
  job::RefreshAll refresh_job;
  std::vector<std::vector<std::string>> asked_urls;
  std::size_t fresh = 0;
  std::size_t held = 0;
  std::size_t running = 0;
  for (FeedIndex feed = 0; feed < state.feeds.size(); ++feed) {
    const std::vector<std::string> urls = feed_urls(state.feeds[feed]);
    // A feed of the running refresh has its answer, or will have.
    if (refresh.awaited.contains(urls) || refresh.answered.contains(urls)) continue;
    FetchPlan plan = plan_fetch(feed, now);
    if (plan.kind == FetchPlan::Kind::Fresh) {
      ++fresh;
    } else if (plan.kind == FetchPlan::Kind::HeldBack) {
      ++held;
    } else if (articles.fetching.contains(urls)) {
      ++running;  // that fetch answers for it
    } else {
      asked_urls.push_back(urls);
      refresh_job.feeds.push_back(std::move(plan.fetch));
    }
  }
  std::string counts = std::to_string(fresh) + " up to date, " + std::to_string(held) + " held back by their servers";
  if (running > 0) counts += ", " + std::to_string(running) + " still being fetched";
  if (asked_urls.empty()) {
    // With nothing new to ask, the progress of a refresh that is still running is shown instead of
    // the counts.
    status = refresh.awaited.empty() ? "Nothing to refresh (" + counts + ")." : refresh_progress();
    return;
  }
  const std::size_t asked = asked_urls.size();
  if (!post_fetch(std::move(refresh_job), asked_urls)) return;
  // A refresh started while another runs joins its count.
  refresh.awaited.insert(asked_urls.begin(), asked_urls.end());
  // Added rather than assigned: 3 feeds joining a refresh of 5 make 8 asked.
  refresh.asked += asked;
  status = refresh_progress() + " (" + counts + ")";
}

// The latest hold over the feed's URLs, given even if just one of them is held; plan_fetch()
// reports a feed as held back only when they all are.
std::optional<Timestamp> LumenorApp::fetch_held_until(FeedIndex feed, const Timestamp& now) const {
  if (feed >= state.feeds.size()) return std::nullopt;
  std::optional<Timestamp> until;
  for (const auto& url : feed_urls(state.feeds[feed])) {
    auto hold = articles.fetch_not_before.find(url);
    if (hold != articles.fetch_not_before.end() && hold->second > now && (!until || hold->second > *until)) {
      until = hold->second;
    }
  }
  return until;
}

// Drops what was learned from the feeds and asks for them again. The holds in fetch_not_before are
// kept, so a server that asked to wait is still left alone.
void LumenorApp::clear_feed_cache_and_rebuild() {
  // The cache that is still loading is the one being cleared.
  if (cache_load.loading) cache_load.discard = true;
  file_writer->remove(cache_path);
  articles.feed_cache.clear();
  articles.feed_views.clear();
  articles.last_fetched.clear();
  articles.offline_feeds.clear();
  articles.feed_generation.clear();
  articles.topic_counts.clear();
  articles.entry_list_cache.clear();
  articles.unread_counts.clear();
  articles.last_answer.clear();
  articles.failed_feeds.clear();
  ++articles.views_generation;
  for (FeedIndex feed = 0; feed < state.feeds.size(); ++feed) request_fetch(feed);
  // Set after the loop, because each request_fetch() may write a status of its own.
  status = state.feeds.empty()
               ? "Feed cache cleared."
               : "Feed cache cleared \u2014 refetching " + std::to_string(state.feeds.size()) + " feed(s)\u2026";
}

void LumenorApp::import_opml() {
  const std::filesystem::path file = expand_home(sidebar.opml_path);
  auto imported = import_opml_file(state.feeds, file);
  const std::string outcome = opml_import_status(imported, file);
  status = outcome;
  if (imported && imported->added > 0) {
    save_state();
    // The new feeds are read at once, as one refresh of every feed that needs it.
    refresh_all();
    // refresh_all() can return without touching status, as it does while the cache is loading; the
    // comparison keeps the import's outcome from being shown twice.
    if (status != outcome) status = outcome + " " + status;
  }
}

void LumenorApp::export_opml() {
  const std::filesystem::path file = expand_home(sidebar.opml_path);
  status = opml_export_status(export_opml_file(state.feeds, file), file);
}

}  // namespace lumenor
