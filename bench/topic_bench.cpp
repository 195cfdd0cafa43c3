// Topic counts of one feed of 20,000 articles with 10 topics, next to a bare
// memmem scan of the same corpora for every term of those topics.
//
// main() generates the feed (see generated_feed.h) before any benchmark runs.

#include <benchmark/benchmark.h>

#include <string.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/lumenor_app.h"
#include "filter/topic_expression.h"
#include "generated_feed.h"
#include "models/records.h"

using namespace lumenor;

namespace {

// Frequent, occasional and absent keywords of the generated articles.
const std::vector<TopicRule> kKeywordTopics = {
    {"mRNA", {"mRNA"}},           {"Synuclein", {"α-synuclein"}}, {"Perovskite", {"perovskite"}},
    {"Qubits", {"qubit"}},        {"Reefs", {"coral"}},           {"Graphene", {"graphene"}},
    {"Zebrafish", {"zebrafish"}}, {"Tumours", {"tumour"}},        {"Climate", {"climate"}},
    {"Diffusion", {"diffusion"}},
};

// These mix operators, parentheses, a leading minus, a comma, phrases and a topic with several
// keywords, so that counting has to evaluate more than single terms.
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

// Not owned: it points at a local of main, set before the benchmarks run and valid until they end.
// The benchmark functions receive only a State, so the fixture reaches them this way.
bench::LoadedApp* g_fixture = nullptr;

// Every term of the topics, as the counting evaluates them.
std::vector<std::string> terms_of(const std::vector<TopicRule>& topics) {
  std::vector<std::string> terms;
  for (const TopicRule& topic : topics) {
    // Operators and parentheses are dropped, but negated terms stay, since the scan only measures
    // searching. Repeats stay too: "solar" occurs in both Solar and Energy and is scanned for
    // twice.
    for (const BoolToken& token : tokenize_bool(to_expression(topic))) {
      if (token.kind == BoolToken::Kind::Term) terms.push_back(token.text);
    }
  }
  return terms;
}

// The feed number is a position in the list that main passes to load_app: 0 has the keyword
// topics, 1 the expression topics. Reordering that list would swap what the benchmarks measure.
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
  // Terms are collected before the timed loop, so tokenizing is not part of the baseline.
  const std::vector<std::string> terms = terms_of(topics);
  for (auto _ : state) {
    std::size_t found = 0;
    for (const std::string& term : terms) {
      for (std::string_view corpus : g_fixture->corpora) {
        // memmem compares exact bytes and stops at the first hit, so each pair of term and corpus
        // adds 0 or 1, however often the term occurs.
        found += memmem(corpus.data(), corpus.size(), term.data(), term.size()) != nullptr;
      }
    }
    // Without a use of found, the compiler could remove the whole scan.
    benchmark::DoNotOptimize(found);
  }
  // Counts passes over all the corpora, not memmem calls: 10 terms over 20,000 corpora report 10
  // but make 200,000 calls.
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
  // Initialize has removed the flags it knows, so whatever is left is a mistake; stopping here
  // avoids loading the fixture for nothing.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  bench::LoadedApp fixture = bench::load_app(
      bench::generated_feed(), {FeedConfig{"Keywords", "https://bench.example/a", {}, kKeywordTopics},
                                FeedConfig{"Expressions", "https://bench.example/b", {}, kExpressionTopics}});
  g_fixture = &fixture;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
