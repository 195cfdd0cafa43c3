// The article list of one feed of 20,000 articles: filtered_sorted_entries
// recomputed with a search term, with a topic and with each sort, a memo hit,
// and a bare memmem scan of the same corpora for the search term. At the end
// a table sets the search and topic recomputes against the bare scan.
//
// main() generates the feed (see generated_feed.h) before any benchmark runs.

#include <benchmark/benchmark.h>

#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/lumenor_app.h"
#include "generated_feed.h"
#include "models/records.h"

using namespace lumenor;

namespace {

// A word in a good share of the generated articles, but not in all of them.
constexpr std::string_view kSearchTerm = "perovskite";
const TopicRule kTopic{"Perovskites", {std::string(kSearchTerm)}};
constexpr FeedIndex kFeed = 0;

bench::LoadedApp* g_fixture = nullptr;

ListView searching() {
  ListView list;
  list.search_input = list.search_query = std::string(kSearchTerm);
  return list;
}

ListView with_topic() {
  ListView list;
  list.selected_topic = kTopic.label;
  return list;
}

ListView sorted_by(SortMode mode) {
  ListView list;
  list.sort_mode = mode;
  return list;
}

// Each iteration bumps the read generation, so the memo misses and the list
// is filtered and sorted again.
void recompute(benchmark::State& state, ListView list) {
  LumenorApp& app = *g_fixture->app;
  app.list = std::move(list);
  std::size_t kept = 0;
  for (auto _ : state) {
    ++app.articles.read_generation;
    kept = app.filtered_sorted_entries(kFeed).size();
    benchmark::DoNotOptimize(kept);
  }
  state.counters["kept"] = static_cast<double>(kept);
  state.counters["articles"] = static_cast<double>(g_fixture->corpora.size());
}

// The same key as the last call, nothing changed in between.
void memo_hit(benchmark::State& state) {
  LumenorApp& app = *g_fixture->app;
  app.list = searching();
  ++app.articles.read_generation;
  const EntryList* first = &app.filtered_sorted_entries(kFeed);
  const auto* const entries = first->data();
  for (auto _ : state) {
    const EntryList& list = app.filtered_sorted_entries(kFeed);
    benchmark::DoNotOptimize(&list);
  }
  // A recompute would have put a freshly allocated list in the memo.
  if (app.filtered_sorted_entries(kFeed).data() != entries) state.SkipWithError("the memo was recomputed");
  state.counters["kept"] = static_cast<double>(first->size());
}

void bare_scan(benchmark::State& state) {
  std::size_t found = 0;
  for (auto _ : state) {
    found = 0;
    for (std::string_view corpus : g_fixture->corpora) {
      found += memmem(corpus.data(), corpus.size(), kSearchTerm.data(), kSearchTerm.size()) != nullptr;
    }
    benchmark::DoNotOptimize(found);
  }
  state.counters["kept"] = static_cast<double>(found);
  state.counters["articles"] = static_cast<double>(g_fixture->corpora.size());
}

BENCHMARK_CAPTURE(recompute, search, searching())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(recompute, topic, with_topic())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(recompute, sort_newest, sorted_by(SortMode::Newest))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(recompute, sort_oldest, sorted_by(SortMode::Oldest))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(recompute, sort_title, sorted_by(SortMode::Title))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(recompute, sort_confidence, sorted_by(SortMode::Confidence))->Unit(benchmark::kMillisecond);
BENCHMARK(memo_hit)->Unit(benchmark::kNanosecond);
BENCHMARK(bare_scan)->Unit(benchmark::kMillisecond);

// Prints as usual, and keeps each run's mean CPU time for the table: on
// shared cores it varies less with other load than the real time does.
class TimeCollector : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, so that saved output stays plain text.
  TimeCollector() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      seconds_[run.benchmark_name()] = run.cpu_accumulated_time / static_cast<double>(run.iterations);
    }
  }

  void print_summary() const {
    const double* bare = find("bare_scan");
    std::printf("\n%-22s %12s %16s\n", "measure", "CPU time", "x bare scan");
    for (const char* name : {"recompute/search", "recompute/topic"}) {
      const double* time = find(name);
      if (time && bare) std::printf("%-22s %9.3f ms %16.2f\n", name, *time * 1e3, *time / *bare);
    }
    if (const double* hit = find("memo_hit")) std::printf("%-22s %9.1f ns\n", "memo_hit", *hit * 1e9);
  }

 private:
  const double* find(const std::string& name) const {
    const auto found = seconds_.find(name);
    return found == seconds_.end() ? nullptr : &found->second;
  }

  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  bench::LoadedApp fixture =
      bench::load_app(bench::generated_feed(), {FeedConfig{"Generated", "https://bench.example/feed", {}, {kTopic}}});
  g_fixture = &fixture;
  TimeCollector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_summary();
  benchmark::Shutdown();
  return 0;
}
