#pragma once

// An application object over a temporary data folder, with verbs to give it
// feeds and articles.

#include "app/lumenor_app.h"
#include "support/temp_dir.h"

namespace lumenor::testing {

inline EntryView article(std::string id, std::optional<std::int64_t> published = std::nullopt,
                         std::optional<float> confidence = std::nullopt) {
  EntryView entry;
  entry.id = std::move(id);
  entry.title = "Title " + entry.id;
  entry.summary = "Summary of " + entry.id;
  entry.corpus = "title " + entry.id + " summary of " + entry.id;
  if (published) entry.published = Timestamp::from_unix(*published);
  entry.confidence_score = confidence;
  return entry;
}

inline JournalConfig journal(std::string name, std::string short_name, std::string api_base = "") {
  JournalConfig config;
  config.name = std::move(name);
  config.short_name = std::move(short_name);
  config.api_base = std::move(api_base);
  return config;
}

class AppFixture {
 public:
  explicit AppFixture(std::pair<JobSender, ResponseReceiver> worker = {})
      : app(LoadedState{AppState{}, dir / "state.json"}, LoadedCache{dir / "feeds_cache.json", {}, {}, {}},
            std::move(worker)) {}

  // Appends a feed; returns its index.
  FeedIndex add_feed(std::string name, std::vector<EntryView> entries = {}, std::vector<std::string> extra_urls = {}) {
    FeedIndex index = app.state.feeds.size();
    std::string url = "https://feeds.example/" + name;
    app.state.feeds.push_back(FeedConfig{std::move(name), std::move(url), std::move(extra_urls), {}});
    if (!entries.empty()) app.articles.feed_views[index] = FeedView{"View " + app.state.feeds.back().name, {}, share_entries(std::move(entries))};
    return index;
  }

  std::vector<std::string> ids(const EntryList& list) const {
    std::vector<std::string> result;
    for (const EntryView* entry : list) result.push_back(entry->id);
    return result;
  }

  AppState saved_state() const {
    app.wait_for_saves();
    auto text = read_text(dir / "state.json");
    auto state = from_json<AppState>(text);
    return state ? state.value() : AppState{};
  }

  TempDir dir;
  LumenorApp app;
};

// The request end of a worker queue, read by the test instead of a worker.
struct JobQueue {
  JobQueue() : JobQueue(make_channel<JobRequest>()) {}
  explicit JobQueue(std::pair<JobSender, Receiver<JobRequest>> channel)
      : sender(std::move(channel.first)), requests(std::move(channel.second)) {}

  // Every request posted since the last call, in order.
  std::vector<JobRequest> posted() {
    std::vector<JobRequest> all;
    while (auto request = requests.try_receive()) all.push_back(std::move(*request));
    return all;
  }

  JobSender sender;
  Receiver<JobRequest> requests;
};

// An application whose posted requests the test reads.
class PostingAppFixture : protected JobQueue, public AppFixture {
 public:
  PostingAppFixture() : AppFixture({std::move(sender), ResponseReceiver{}}) {}
};

}  // namespace lumenor::testing
