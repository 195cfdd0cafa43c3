// "Copy citations" of the starred list: 1,000 starred articles among a feed
// of 20,000, in each format, from the click to the text on the clipboard.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "app/lumenor_app.h"

using namespace lumenor;

namespace {

// Articles differ only in what derives from `i`, so each run copies the same text.
EntryView make_article(int i) {
  EntryView entry;
  entry.id = "urn:article:" + std::to_string(i);
  entry.title = "Perovskite tandem cells with {improved} stability & 50% lower cost, study " + std::to_string(i);
  entry.summary =
      "<p>We report a solution-processed perovskite layer on silicon with a certified efficiency and a "
      "thousand hours of damp-heat stability; the method scales to large modules and lowers cost.</p>";
  // Mixes both separators, a semicolon and "and", with a lower-case name particle and non-ASCII
  // letters.
  entry.author = "Ada Lovelace; Ludwig van Beethoven and Zoë Ångström";
  entry.corpus = "perovskite tandem cells";
  entry.link = "https://doi.org/10.5555/paper." + std::to_string(i);
  // One minute older per step: article 19,999 is 1,199,940 seconds, almost 14 days, before article
  // 0.
  entry.published = Timestamp::from_unix(1'700'000'000 - i * 60);
  return entry;
}

void BM_CopyStarredCitations(benchmark::State& state) {
  const auto format = static_cast<CitationFormat>(state.range(0));
  // The process id keeps benchmarks running at the same time out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / ("lumenor-citation-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  LumenorApp app(LoadedState{AppState{}, dir / "state.json"}, LoadedCache{dir / "feeds_cache.json", {}, {}, {}});
  app.state.feeds.push_back(FeedConfig{"Energy Letters", "https://feeds.example/energy", {}, {}});
  FeedView view{"Energy", {}, {}};
  for (int i = 0; i < 20'000; ++i) {
    view.entries.push_back(make_article(i));
    // Stars 0, 20, 40 and so on, 20,000 / 20 = 1,000 in all; the id must be spelled as in
    // make_article to match.
    if (i % 20 == 0) app.state.starred_ids.insert("urn:article:" + std::to_string(i));
  }
  app.articles.feed_views[0] = std::move(view);
  app.state.citation_format = format;
  app.list.show_starred = true;
  std::size_t bytes = 0;
  // Stands in for the system clipboard and keeps only the size, overwritten by each copy.
  app.clipboard = [&](const std::string& text) { bytes = text.size(); };

  // Only the copy is timed; building the feed stays outside the loop.
  for (auto _ : state) app.copy_list_citations();
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetLabel(std::string(name_of(format)) + ", " + app.status);
  std::filesystem::remove_all(dir);
}
// Each argument is cast straight to CitationFormat, so renumbering that enum changes what is
// measured.
BENCHMARK(BM_CopyStarredCitations)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
