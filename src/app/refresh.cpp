/*
 * Times the automatic refresh and works out what the feed list shows about each feed: its unread
 * count, whether it failed and its tooltip. The timer runs only when auto_refresh_if_due is
 * called, which answers with the wait until it next has something to do. Unread counts are
 * remembered per feed and recounted when a generation number moves, so code that changes read
 * marks or a view must raise the matching number.
 */
#include "app/lumenor_app.h"

#include <algorithm>

namespace lumenor {

void LumenorApp::set_auto_refresh(std::uint64_t minutes) {
  state.auto_refresh_minutes = minutes;
  // Restarts the wait, so a new interval counts in full from the moment it is chosen.
  refresh.last_auto_refresh = now();
  save_state();
  status = minutes == 0 ? "Automatic refresh off." : "Automatic refresh every " + std::to_string(minutes) + " minutes.";
}

std::optional<std::chrono::duration<double>> LumenorApp::auto_refresh_if_due(MonotonicTime now) {
  if (state.auto_refresh_minutes == 0) return std::nullopt;
  const std::chrono::duration<double> interval = std::chrono::minutes(state.auto_refresh_minutes);
  // The first refresh comes one interval after start: start-up fetched the selected feed.
  if (!refresh.last_auto_refresh) refresh.last_auto_refresh = now;
  const auto elapsed = now - *refresh.last_auto_refresh;
  // With an interval of 30 minutes and 12 gone by, the caller is told to come back in 18.
  if (elapsed < interval) return interval - elapsed;
  // Counted from now and not from the missed due time, so a long pause leads to one refresh
  // instead of several in a row.
  refresh.last_auto_refresh = now;
  refresh_all();
  return interval;
}

std::size_t LumenorApp::unread_count(FeedIndex feed) {
  auto view = articles.feed_views.find(feed);
  if (view == articles.feed_views.end()) return 0;
  auto generation = articles.feed_generation.find(feed);
  const std::uint64_t feed_generation = generation == articles.feed_generation.end() ? 0 : generation->second;
  auto [count, added] = articles.unread_counts.try_emplace(feed);
  FeedArticles::UnreadCount& memo = count->second;
  // A new memo must be counted even when both generations are 0, since its zeros would otherwise
  // pass for a valid count.
  if (added || memo.read_generation != articles.read_generation || memo.feed_generation != feed_generation) {
    memo.read_generation = articles.read_generation;
    memo.feed_generation = feed_generation;
    memo.unread = static_cast<std::size_t>(std::count_if(view->second.entries.begin(), view->second.entries.end(),
                                                         [this](const EntryView& entry) { return !entry_read(entry); }));
  }
  return memo.unread;
}

// Its last answer failed, or a hold kept from an earlier run stops it, whose
// answer this run has not seen.
bool LumenorApp::feed_failed(FeedIndex feed) const {
  if (articles.failed_feeds.contains(feed)) return true;
  return !articles.last_answer.contains(feed) && fetch_held_until(feed, Timestamp::now()).has_value();
}

std::string LumenorApp::feed_status_tooltip(FeedIndex feed) const {
  auto fetched = articles.last_fetched.find(feed);
  std::string text = "Last fetched: " + (fetched == articles.last_fetched.end() ? "never" : minute_text(fetched->second));
  const auto until = fetch_held_until(feed, Timestamp::now());
  if (auto answer = articles.last_answer.find(feed); answer != articles.last_answer.end()) {
    text += "\nLast answer: " + answer->second;
    if (until) text += ", next try " + minute_text(*until);
  } else if (until) {
    // A hold kept from an earlier run, whose answer is not known any more.
    text += "\nNext try: " + minute_text(*until) + " (the server asked to wait)";
  }
  return text;
}

}  // namespace lumenor
