// Topic counts of one feed of 20,000 articles with 10 topics, next to a bare
// memmem scan of the same corpora for every term of those topics.
//
// main() generates the feed with the shared generator script before any
// benchmark runs (or, when the script is missing or fails, with a small
// deterministic generator here) and keeps it in memory.

#include <benchmark/benchmark.h>

#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/lumenor_app.h"
#include "filter/topic_expression.h"
#include "models/records.h"

namespace fs = std::filesystem;
using namespace lumenor;

namespace {

constexpr int kArticleCount = 20'000;

// Frequent, occasional and absent keywords of the generated articles.
const std::vector<TopicRule> kKeywordTopics = {
    {"mRNA", {"mRNA"}},           {"Synuclein", {"α-synuclein"}}, {"Perovskite", {"perovskite"}},
    {"Qubits", {"qubit"}},        {"Reefs", {"coral"}},           {"Graphene", {"graphene"}},
    {"Zebrafish", {"zebrafish"}}, {"Tumours", {"tumour"}},        {"Climate", {"climate"}},
    {"Diffusion", {"diffusion"}},
};

const std::vector<TopicRule> kExpressionTopics = {
    {"Solar", {"solar AND NOT perovskite"}},
    {"Catalysis", {"(catalyst OR graphene) AND NOT zebrafish"}},
    {"Proteins", {"-diabetes protein"}},
    {"Cells", {"cell"}},
    {"Energy", {"battery", "hydrogen evolution", "solar"}},
    {"Vaccines", {"mrna AND (vaccine OR vaccines)"}},
    {"Neuro", {"α-synuclein OR β-amyloid OR cortical"}},
    {"Quantum", {"qubit, superconducting"}},
    {"Oceans", {"coral reef AND NOT climate"}},
    {"Diabetes", {"diabetes AND (insulin OR glucose OR outcomes)"}},
};

struct Fixture {
  std::unique_ptr<LumenorApp> app;
  std::vector<std::string_view> corpora;
};

Fixture* g_fixture = nullptr;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::optional<FeedView> generate_with_script(const fs::path& folder) {
  const fs::path script = LUMENOR_GEN_FEEDS;
  if (!fs::exists(script)) return std::nullopt;
  const fs::path output = folder / "feeds_cache.json";
  const std::string command = "python3 '" + script.string() + "' --format cache --feeds 1 --items " +
                              std::to_string(kArticleCount) + " -o '" + output.string() + "'";
  if (std::system(command.c_str()) != 0) return std::nullopt;
  auto cache = from_json<FeedCache>(read_file(output));
  if (!cache || cache.value().size() != 1) return std::nullopt;
  return std::move(cache.value().begin()->second.view);
}

// Sentences of the same kind as the script's, about 1.5 KB of corpus each.
FeedView generate_here() {
  static constexpr const char* kWords[] = {
      "ultrafast",   "dynamics",  "perovskite", "thin",       "films",       "α-synuclein", "aggregation",
      "microfluidic", "single-cell", "catalytic", "nickel",   "oxide",       "hydrogen",    "evolution",
      "solid-state", "electrolytes", "lithium",  "coral",      "reef",        "mrna",        "vaccine",
      "qubit",       "graphene",  "tumour",     "diffusion",  "coefficient", "diabetes",    "protein",
      "we",          "report",    "the",        "of",         "and",         "in",          "with"};
  std::mt19937 random(20250611);
  std::uniform_int_distribution<std::size_t> word(0, std::size(kWords) - 1);
  FeedView view;
  view.title = "Generated journal";
  for (int i = 0; i < kArticleCount; ++i) {
    EntryView entry;
    entry.id = "https://doi.org/10.1000/gen." + std::to_string(i);
    entry.link = entry.id;
    for (int w = 0; w < 12; ++w) entry.title += std::string(w ? " " : "") + kWords[word(random)];
    for (int w = 0; w < 180; ++w) entry.summary += std::string(w ? " " : "") + kWords[word(random)];
    entry.corpus = entry.title + " " + entry.summary + " " + *entry.link;
    view.entries.push_back(std::move(entry));
  }
  return view;
}

Fixture build_fixture(FeedView view) {
  Fixture fixture;
  fixture.app = std::make_unique<LumenorApp>(LoadedState{AppState{}, "/tmp/lumenor-topic-bench/state.json"},
                                             LoadedCache{});
  LumenorApp& app = *fixture.app;
  for (std::size_t i = 0; i < view.entries.size(); i += 3) app.state.read_ids.insert(view.entries[i].id);
  app.state.feeds = {FeedConfig{"Keywords", "https://bench.example/a", {}, kKeywordTopics},
                     FeedConfig{"Expressions", "https://bench.example/b", {}, kExpressionTopics}};
  app.articles.feed_views[0] = view;
  app.articles.feed_views[1] = std::move(view);
  for (const EntryView& entry : app.articles.feed_views[0].entries) fixture.corpora.push_back(entry.corpus);
  return fixture;
}

// Every term of the topics, as the counting evaluates them.
std::vector<std::string> terms_of(const std::vector<TopicRule>& topics) {
  std::vector<std::string> terms;
  for (const TopicRule& topic : topics) {
    for (const BoolToken& token : tokenize_bool(to_expression(topic))) {
      if (token.kind == BoolToken::Kind::Term) terms.push_back(token.text);
    }
  }
  return terms;
}

void recount(benchmark::State& state, FeedIndex feed) {
  LumenorApp& app = *g_fixture->app;
  for (auto _ : state) {
    app.recompute_topic_counts(feed);
    benchmark::DoNotOptimize(app.articles.topic_counts);
  }
  state.counters["topics"] = static_cast<double>(app.state.feeds[feed].topics.size());
  state.counters["articles"] = static_cast<double>(g_fixture->corpora.size());
}

void bare_scan(benchmark::State& state, const std::vector<TopicRule>& topics) {
  const std::vector<std::string> terms = terms_of(topics);
  for (auto _ : state) {
    std::size_t found = 0;
    for (const std::string& term : terms) {
      for (std::string_view corpus : g_fixture->corpora) {
        found += memmem(corpus.data(), corpus.size(), term.data(), term.size()) != nullptr;
      }
    }
    benchmark::DoNotOptimize(found);
  }
  state.counters["scans"] = static_cast<double>(terms.size());
}

void BM_RecomputeTopicCounts_Keywords(benchmark::State& state) { recount(state, 0); }
void BM_BareMemmemScan_Keywords(benchmark::State& state) { bare_scan(state, kKeywordTopics); }
void BM_RecomputeTopicCounts_Expressions(benchmark::State& state) { recount(state, 1); }
void BM_BareMemmemScan_Expressions(benchmark::State& state) { bare_scan(state, kExpressionTopics); }

BENCHMARK(BM_RecomputeTopicCounts_Keywords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareMemmemScan_Keywords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecomputeTopicCounts_Expressions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareMemmemScan_Expressions)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  std::string pattern = (fs::temp_directory_path() / "lumenor-topic-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path folder = pattern;
  std::optional<FeedView> view = generate_with_script(folder);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  if (!view) {
    std::fprintf(stderr, "generator script unavailable; generating articles in C++\n");
    view = generate_here();
  }

  Fixture fixture = build_fixture(std::move(*view));
  g_fixture = &fixture;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
