// One whole frame of the interface, headless: the feed view showing a page of
// 20 cards, for a feed of 100 articles and one of 20,000. The list is
// memoised, so this is the cost of laying out and drawing the visible page
// with the real fonts.

#include <benchmark/benchmark.h>
#include <imgui.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/lumenor_app.h"
#include "ui/fonts.h"
#include "ui/mod.h"

using namespace lumenor;

namespace {

EntryView make_article(int i) {
  EntryView entry;
  entry.id = "urn:article:" + std::to_string(i);
  entry.title = "Perovskite tandem cells with improved stability, study " + std::to_string(i);
  entry.summary =
      "We report a solution-processed perovskite layer on silicon with a certified efficiency and a "
      "thousand hours of damp-heat stability; the method scales to large modules and lowers cost.";
  entry.corpus = entry.title + " " + entry.summary;
  entry.link = "https://journal.example/articles/" + std::to_string(i);
  entry.published = Timestamp::from_unix(1'700'000'000 - i * 60);
  entry.confidence_score = static_cast<float>(i % 100) / 100.0f;
  return entry;
}

// Headless frames of the whole interface with the real fonts; the first two
// settle the scale, the layout and the memoised lists, the rest are timed.
void time_frames(benchmark::State& state, LumenorApp& app) {
  ImGuiContext* context = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(1280, 800);
  io.DeltaTime = 1.0f / 60.0f;
  ui::build_fonts(800.0f / 900.0f);
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  io.Fonts->GetTexDataAsAlpha8(&pixels, &width, &height);

  auto frame = [&] {
    ImGui::NewFrame();
    ui::update(app);
    ImGui::Render();
  };
  frame();
  frame();
  for (auto _ : state) frame();
  state.counters["vertices"] = static_cast<double>(ImGui::GetDrawData()->TotalVtxCount);
  ImGui::DestroyContext(context);
}

void BM_FeedViewFrame(benchmark::State& state) {
  const int articles = static_cast<int>(state.range(0));
  auto dir = std::filesystem::temp_directory_path() / ("lumenor-frame-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  LumenorApp app(LoadedState{AppState{}, dir / "state.json"}, LoadedCache{dir / "feeds_cache.json", {}, {}, {}});
  app.state.feeds.push_back(FeedConfig{"Energy", "https://feeds.example/energy", {}, {TopicRule{"Solar", {"solar"}}}});
  app.state.selected_feed = 0;
  FeedView view{"Energy", {}, {}};
  for (int i = 0; i < articles; ++i) view.entries.push_back(make_article(i));
  app.articles.feed_views[0] = std::move(view);

  time_frames(state, app);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FeedViewFrame)->Arg(100)->Arg(20'000)->Unit(benchmark::kMicrosecond);

// The All feeds view over 30 feeds sharing the articles, one paper in ten
// carried by two feeds (the same DOI), so each card names its feeds.
void BM_AllFeedsViewFrame(benchmark::State& state) {
  const int articles = static_cast<int>(state.range(0));
  constexpr int kFeeds = 30;
  auto dir = std::filesystem::temp_directory_path() / ("lumenor-frame-bench-all-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  LumenorApp app(LoadedState{AppState{}, dir / "state.json"}, LoadedCache{dir / "feeds_cache.json", {}, {}, {}});
  for (int feed = 0; feed < kFeeds; ++feed) {
    app.state.feeds.push_back(FeedConfig{"Journal " + std::to_string(feed), "https://feeds.example/" + std::to_string(feed), {}, {}});
    app.articles.feed_views[static_cast<FeedIndex>(feed)] = FeedView{"Journal", {}, {}};
  }
  for (int i = 0; i < articles; ++i) {
    EntryView entry = make_article(i);
    entry.link = "https://doi.org/10.5555/paper." + std::to_string(i % 10 == 0 ? i + 1 : i);
    app.articles.feed_views[static_cast<FeedIndex>(i % kFeeds)].entries.push_back(std::move(entry));
  }
  app.show_all_feeds_view();

  time_frames(state, app);
  state.counters["cards"] = static_cast<double>(app.all_feeds_entries().size());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AllFeedsViewFrame)->Arg(100)->Arg(20'000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
