// "Refresh all" of 30 feeds served from 127.0.0.1, from the request until
// every answer is applied, against fetching the same feeds one after another
// (what refreshing them one by one costs). The feeds hold 20,000 generated
// articles in all, two feeds per server, and every server waits before it
// answers, as a distant one does. The cache file is not written (its folder
// does not exist), so both runs measure fetching, parsing and applying.

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "generated_feed.h"

using namespace lumenor;

namespace {

constexpr int kFeeds = 30;
constexpr int kFeedsPerServer = 2;
// Integer division drops the remainder: a total of 20,000 over 30 feeds gives 666 articles each,
// 19,980 in all.
constexpr int kArticlesPerFeed = bench::kGeneratedArticles / kFeeds;
constexpr std::chrono::milliseconds kServerDelay{50};

class FeedServers {
 public:
  // All bodies are generated before the first server starts, so handler threads read bodies_
  // without a lock; it must not change afterwards. kFeeds has to stay a multiple of
  // kFeedsPerServer, or the last feeds get no server.
  FeedServers() {
    for (int feed = 0; feed < kFeeds; ++feed) {
      bodies_.push_back(bench::generator_output("--format rss --items " + std::to_string(kArticlesPerFeed) +
                                                " --feed-no " + std::to_string(feed)));
    }
    for (int server = 0; server < kFeeds / kFeedsPerServer; ++server) {
      auto http = std::make_unique<httplib::Server>();
      http->Get(R"(/feed/(\d+))", [this](const httplib::Request& request, httplib::Response& response) {
        std::this_thread::sleep_for(kServerDelay);
        response.set_content(bodies_.at(std::stoul(request.matches[1])), "application/rss+xml");
      });
      const int port = http->bind_to_any_port("127.0.0.1");
      // The thread takes the raw pointer because http is moved into servers_ below, which leaves
      // the Server object itself in place.
      threads_.emplace_back([server = http.get()] { server->listen_after_bind(); });
      while (!http->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ports_.push_back(port);
      servers_.push_back(std::move(http));
    }
  }
  ~FeedServers() {
    // Stopping makes listen_after_bind return, so it must come before the joins, which would
    // otherwise block.
    for (auto& server : servers_) server->stop();
    for (auto& thread : threads_) thread.join();
  }

  // Feeds map to servers in blocks: feed 7 is on ports_[7 / 2], the fourth server, at /feed/7.
  std::string url(int feed) const {
    return "http://127.0.0.1:" + std::to_string(ports_[feed / kFeedsPerServer]) + "/feed/" + std::to_string(feed);
  }
  bool ready() const { return !bodies_.front().empty(); }

 private:
  std::vector<std::string> bodies_;
  std::vector<std::unique_ptr<httplib::Server>> servers_;
  std::vector<std::thread> threads_;
  std::vector<int> ports_;
};

// Built on the first call, which both benchmarks make through ready() before their timed loop, so
// generating and starting up are not measured.
const FeedServers& servers() {
  static FeedServers instance;
  return instance;
}

std::unique_ptr<LumenorApp> app_with_feeds() {
  const auto missing = std::filesystem::temp_directory_path() / "lumenor-refresh-bench-missing" / "state.json";
  auto app = std::make_unique<LumenorApp>(LoadedState{AppState{}, missing},
                                          LoadedCache{missing.parent_path() / "feeds_cache.json", {}, {}, {}},
                                          start_worker());
  for (int feed = 0; feed < kFeeds; ++feed) {
    app->state.feeds.push_back(FeedConfig{"Journal " + std::to_string(feed), servers().url(feed), {}, {}});
  }
  return app;
}

// Blocks until count answers are applied, whichever feeds they belong to. A count below the number
// of requests would leave answers over for the next iteration; an empty receive ends the wait
// early.
void apply_answers(LumenorApp& app, int count) {
  for (int applied = 0; applied < count;) {
    auto response = app.response_rx.receive();
    if (!response) return;
    app.apply_response(std::move(*response));
    ++applied;
  }
}

void BM_RefreshAll(benchmark::State& state) {
  if (!servers().ready()) return state.SkipWithError("the feed generator did not run");
  auto app = app_with_feeds();
  for (auto _ : state) {
    app->refresh_all();
    apply_answers(*app, kFeeds);
  }
  state.counters["articles"] = static_cast<double>(app->all_feeds_entries().size());
}
// Real time is reported because the main thread mostly waits, and its CPU time would hide the
// server delays.
BENCHMARK(BM_RefreshAll)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_OneAfterAnother(benchmark::State& state) {
  if (!servers().ready()) return state.SkipWithError("the feed generator did not run");
  auto app = app_with_feeds();
  // Each fetch waits for the answer before it, as a worker that ran one request at a time would.
  for (auto _ : state) {
    for (FeedIndex feed = 0; feed < kFeeds; ++feed) {
      app->request_fetch(feed);
      apply_answers(*app, 1);
    }
  }
}
BENCHMARK(BM_OneAfterAnother)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
