#include "app/lumenor_app.h"
#include "filter/topic_expression.h"

namespace lumenor {

void LumenorApp::recompute_topic_counts(FeedIndex feed) {
  auto& counts = articles.topic_counts;
  for (auto it = counts.lower_bound({feed, std::string()}); it != counts.end() && it->first.first == feed;) {
    it = counts.erase(it);
  }

  // Only feeds with loaded articles have counts.
  const auto view = articles.feed_views.find(feed);
  if (view == articles.feed_views.end() || feed >= state.feeds.size()) return;
  const std::vector<EntryRef>& entries = view->second.entries;

  for (const TopicRule& topic : state.feeds[feed].topics) {
    const std::vector<BoolToken> tokens = tokenize_bool(to_expression(topic));
    std::size_t total = 0;
    std::size_t unread = 0;
    if (!tokens.empty()) {
      for (const EntryView& entry : entries) {
        if (!entry_matches_topic_tokens(entry, tokens)) continue;
        ++total;
        if (!entry_read(entry)) ++unread;
      }
    }
    // A later topic with the same label replaces the counts of an earlier one.
    counts.insert_or_assign({feed, topic.label}, std::pair{total, unread});
  }
}

}  // namespace lumenor
