// One whole frame of the interface, headless: the feed view showing a page of
// 20 cards, for a feed of 100 articles and one of 20,000. The list is
// memoised, so this is the cost of laying out and drawing the visible page
// with the real fonts.

#include <benchmark/benchmark.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/lumenor_app.h"
#include "models/article_text.h"
#include "ui/card_sections.h"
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
// settle the scale, the layout and the memoised lists (and, for shaped text,
// shape it and add its glyphs to the atlas, as the window does between
// frames), the rest are timed. `settled` runs after the first frame.
// `between`, when given, runs before each timed frame and is timed with it;
// the slowest frame is kept as a counter.
void time_frames(benchmark::State& state, LumenorApp& app, const std::function<void()>& settled = {},
                 float display_height = 800.0f, const std::function<void()>& between = {}) {
  ImGuiContext* context = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(1280, display_height);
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
  if (settled) settled();
  if (!app.text_shaper.glyphs().empty()) {
    ui::build_fonts(800.0f / 900.0f, app.articles.code_points, &app.text_shaper);
    io.Fonts->GetTexDataAsAlpha8(&pixels, &width, &height);
  }
  frame();
  frame();
  double slowest = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (between) between();
    frame();
    slowest = std::max(slowest, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["vertices"] = static_cast<double>(ImGui::GetDrawData()->TotalVtxCount);
  state.counters["slowest_us"] = slowest;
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

// The same 20,000-article feed, its list filtered by a topic of 12 terms that
// every article matches (so the page's cards highlight what matched), beside
// the same list without a topic. With the second argument set, every frame
// shows another page, so every frame works out the new page's highlights:
// the slowest frame a page turn can make.
void BM_FeedViewFrameHighlighted(benchmark::State& state) {
  const bool topic = state.range(0) != 0;
  const bool turn_pages = state.range(1) != 0;
  constexpr int kArticles = 20'000;
  auto dir = std::filesystem::temp_directory_path() / ("lumenor-frame-bench-hl-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  LumenorApp app(LoadedState{AppState{}, dir / "state.json"}, LoadedCache{dir / "feeds_cache.json", {}, {}, {}});
  app.state.feeds.push_back(FeedConfig{
      "Energy", "https://feeds.example/energy", {},
      {TopicRule{"Solar", {"perovskite OR tandem OR (cells AND NOT lead) OR stability OR silicon OR efficiency OR "
                           "modules OR cost OR solution OR layer OR damp OR heat"}}}});
  app.state.selected_feed = 0;
  if (topic) app.list.selected_topic = "Solar";
  FeedView view{"Energy", {}, {}};
  for (int i = 0; i < kArticles; ++i) {
    EntryView entry = make_article(i);
    entry.corpus = entry.title + " " + entry.summary;
    for (char& c : entry.corpus) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    view.entries.push_back(std::move(entry));
  }
  app.articles.feed_views[0] = std::move(view);

  std::uint64_t page = 0;
  const auto next_page = [&] {
    page = (page + 1) % 100;
    app.articles.page_by_feed[0] = page;
  };
  time_frames(state, app, {}, 800.0f, turn_pages ? std::function<void()>(next_page) : std::function<void()>());
  state.counters["cards"] = static_cast<double>(app.filtered_sorted_entries(0).size());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FeedViewFrameHighlighted)
    ->ArgNames({"topic", "turn_pages"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMicrosecond);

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

// Titles, authors and summaries in the scripts that take the shaped path.
struct ScriptText {
  const char* title;
  const char* author;
  const char* summary;
};
const ScriptText kScriptTexts[] = {
    {"\u062F\u0631\u0627\u0633\u0629 \u0627\u0644\u062E\u0644\u0627\u064A\u0627 \u0627\u0644\u0634\u0645\u0633\u064A\u0629 (PSC) \u0628\u0643\u0641\u0627\u0621\u0629 31%",
     "\u0645\u062D\u0645\u062F \u0627\u0644\u0639\u0644\u064A",
     "\u0646\u0642\u062F\u0645 \u0637\u0628\u0642\u0629 \u0645\u0646 \u0627\u0644\u0628\u064A\u0631\u0648\u0641\u0633\u0643\u0627\u064A\u062A "
     "\u0639\u0644\u0649 \u0627\u0644\u0633\u064A\u0644\u064A\u0643\u0648\u0646 \u0628\u0643\u0641\u0627\u0621\u0629 \u0645\u0639\u062A\u0645\u062F\u0629 "
     "\u0648\u0623\u0644\u0641 \u0633\u0627\u0639\u0629 \u0645\u0646 \u0627\u0644\u062B\u0628\u0627\u062A\u060C \u0648\u062A\u062A\u0633\u0639 "
     "\u0627\u0644\u0637\u0631\u064A\u0642\u0629 \u0644\u0644\u0648\u062D\u062F\u0627\u062A \u0627\u0644\u0643\u0628\u064A\u0631\u0629 "
     "\u0648\u062A\u062E\u0641\u0636 \u0627\u0644\u062A\u0643\u0644\u0641\u0629."},
    {"\u05DE\u05D7\u05E7\u05E8 \u05E2\u05DC \u05EA\u05D0\u05D9\u05DD \u05E1\u05D5\u05DC\u05D0\u05E8\u05D9\u05D9\u05DD \u05DE\u05E1\u05D5\u05D2 DNA",
     "\u05D3\u05E0\u05D4 \u05DB\u05D4\u05DF",
     "\u05D0\u05E0\u05D5 \u05DE\u05D3\u05D5\u05D5\u05D7\u05D9\u05DD \u05E2\u05DC \u05E9\u05DB\u05D1\u05EA \u05E4\u05E8\u05D5\u05D1\u05E1\u05E7\u05D9\u05D8 "
     "\u05E2\u05DC \u05E1\u05D9\u05DC\u05D9\u05E7\u05D5\u05DF \u05E2\u05DD \u05D9\u05E2\u05D9\u05DC\u05D5\u05EA \u05DE\u05D0\u05D5\u05E9\u05E8\u05EA "
     "\u05D5\u05D0\u05DC\u05E3 \u05E9\u05E2\u05D5\u05EA \u05D9\u05E6\u05D9\u05D1\u05D5\u05EA; \u05D4\u05E9\u05D9\u05D8\u05D4 \u05DE\u05EA\u05E8\u05D7\u05D1\u05EA "
     "\u05DC\u05DE\u05D5\u05D3\u05D5\u05DC\u05D9\u05DD \u05D2\u05D3\u05D5\u05DC\u05D9\u05DD."},
    {"\u0938\u094C\u0930 \u0938\u0947\u0932\u094B\u0902 \u0915\u093E \u0905\u0927\u094D\u092F\u092F\u0928: \u0915\u094D\u0937\u092E\u0924\u093E \u0914\u0930 \u0938\u094D\u0925\u093F\u0930\u0924\u093E",
     "\u0936\u094D\u0930\u0940 \u0930\u093E\u092E",
     "\u0939\u092E \u0938\u093F\u0932\u093F\u0915\u0949\u0928 \u092A\u0930 \u092A\u0947\u0930\u094B\u0935\u0938\u094D\u0915\u093E\u0907\u091F \u092A\u0930\u0924 "
     "\u0915\u0940 \u0930\u093F\u092A\u094B\u0930\u094D\u091F \u0915\u0930\u0924\u0947 \u0939\u0948\u0902, \u091C\u093F\u0938\u0915\u0940 \u0915\u094D\u0937\u092E\u0924\u093E "
     "\u092A\u094D\u0930\u092E\u093E\u0923\u093F\u0924 \u0939\u0948 \u0914\u0930 \u091C\u094B \u0939\u091C\u093C\u093E\u0930 \u0918\u0902\u091F\u0947 "
     "\u0938\u094D\u0925\u093F\u0930 \u0930\u0939\u0924\u0940 \u0939\u0948\u0964"},
    {"\u0E01\u0E32\u0E23\u0E28\u0E36\u0E01\u0E29\u0E32\u0E40\u0E0B\u0E25\u0E25\u0E4C\u0E41\u0E2A\u0E07\u0E2D\u0E32\u0E17\u0E34\u0E15\u0E22\u0E4C\u0E40\u0E1E\u0E2D\u0E23\u0E4C\u0E42\u0E23\u0E1F\u0E2A\u0E44\u0E01\u0E15\u0E4C",
     "\u0E2A\u0E21\u0E0A\u0E32\u0E22 \u0E43\u0E08\u0E14\u0E35",
     "\u0E40\u0E23\u0E32\u0E23\u0E32\u0E22\u0E07\u0E32\u0E19\u0E0A\u0E31\u0E49\u0E19\u0E40\u0E1E\u0E2D\u0E23\u0E4C\u0E42\u0E23\u0E1F\u0E2A\u0E44\u0E01\u0E15\u0E4C"
     "\u0E1A\u0E19\u0E0B\u0E34\u0E25\u0E34\u0E04\u0E2D\u0E19\u0E17\u0E35\u0E48\u0E21\u0E35\u0E1B\u0E23\u0E30\u0E2A\u0E34\u0E17\u0E18\u0E34\u0E20\u0E32\u0E1E"
     "\u0E2A\u0E39\u0E07\u0E41\u0E25\u0E30\u0E40\u0E2A\u0E16\u0E35\u0E22\u0E23\u0E1E\u0E31\u0E19\u0E0A\u0E31\u0E48\u0E27\u0E42\u0E21\u0E07"},
};

// A page of 20 cards: Latin only, or every other card in a shaped script
// (Arabic, Hebrew, Devanagari, Thai) beside Latin ones; summaries closed or
// open (the open ones wrap in several lines); in an 800-point window, or in
// one tall enough to show all 20 cards, so none is clipped away.
void BM_CardPageFrame(benchmark::State& state) {
  const bool mixed = state.range(0) != 0;
  const bool summaries_open = state.range(1) != 0;
  const float height = state.range(2) != 0 ? 8000.0f : 800.0f;
  auto dir = std::filesystem::temp_directory_path() / ("lumenor-frame-bench-page-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  LumenorApp app(LoadedState{AppState{}, dir / "state.json"}, LoadedCache{dir / "feeds_cache.json", {}, {}, {}});
  app.state.feeds.push_back(FeedConfig{"World", "https://feeds.example/world", {}, {}});
  app.state.selected_feed = 0;
  FeedView view{"World", {}, {}};
  for (int i = 0; i < 20; ++i) {
    EntryView entry = make_article(i);
    entry.author = "Okafor, C.";
    if (mixed && i % 2 == 1) {
      const ScriptText& text = kScriptTexts[(i / 2) % std::size(kScriptTexts)];
      entry.title = text.title;
      entry.author = text.author;
      entry.summary = text.summary;
    }
    view.entries.push_back(std::move(entry));
  }
  add_article_text(app.articles.code_points, view);
  app.articles.feed_views[0] = view;
  time_frames(state, app, [&] {
    if (!summaries_open) return;
    for (const auto& entry : view.entries) ui::set_summary_section_open(entry->id, true);
  }, height);
  state.counters["shaped_glyphs"] = static_cast<double>(app.text_shaper.glyphs().size());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CardPageFrame)
    ->ArgNames({"mixed", "summaries", "all_shown"})
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// A sidebar of 30 feeds, each with two topics, all expanded: long Latin names
// (cut with an ellipsis), or every other feed named in a shaped script, long
// enough to be cut too, against the same page of Latin cards.
void BM_SidebarNamesFrame(benchmark::State& state) {
  const bool mixed = state.range(0) != 0;
  auto dir = std::filesystem::temp_directory_path() / ("lumenor-frame-bench-sidebar-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  LumenorApp app(LoadedState{AppState{}, dir / "state.json"}, LoadedCache{dir / "feeds_cache.json", {}, {}, {}});
  for (int i = 0; i < 30; ++i) {
    std::string name = "Journal of Photovoltaic Materials and Their Applications " + std::to_string(i);
    std::vector<TopicRule> topics = {{"Perovskite tandem stability " + std::to_string(i), {"perovskite"}},
                                     {"Silicon heterojunction", {"silicon"}}};
    if (mixed && i % 2 == 1) {
      const ScriptText& text = kScriptTexts[(i / 2) % std::size(kScriptTexts)];
      name = text.title;
      topics[0].label = text.author;
    }
    app.state.feeds.push_back(FeedConfig{name, "https://feeds.example/" + std::to_string(i), {}, topics});
    app.sidebar.expanded_feeds.insert(static_cast<FeedIndex>(i));
  }
  app.state.selected_feed = 0;
  FeedView view{"Energy", {}, {}};
  for (int i = 0; i < 20; ++i) view.entries.push_back(make_article(i));
  app.articles.feed_views[0] = std::move(view);
  time_frames(state, app);
  state.counters["shaped_glyphs"] = static_cast<double>(app.text_shaper.glyphs().size());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SidebarNamesFrame)->ArgName("mixed")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// What the first frame of such a page adds, once: the fonts of four scripts
// found and opened, and the titles, authors and summaries shaped.
void BM_ShapePageTextsCold(benchmark::State& state) {
  for (auto _ : state) {
    TextShaper shaper;
    for (const ScriptText& text : kScriptTexts) {
      shaper.shape(text.title);
      shaper.shape(text.author);
      shaper.shape(text.summary);
    }
    benchmark::DoNotOptimize(shaper.glyphs().size());
  }
}
BENCHMARK(BM_ShapePageTextsCold)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
