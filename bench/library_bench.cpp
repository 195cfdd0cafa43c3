// The library at 200,000 articles (about 2,000 a day over 100 days on 30
// feeds): recording one 2,000-article answer, the part of it the interface
// thread pays, a library search per keystroke against a linear scan of the
// same text in memory, and the memory the open library adds.
//
// Two libraries, each benchmark's argument: 0 draws every word from 40
// terms, so that each is in nearly every article (the worst case for
// ranking); 1 draws from 20,000 terms by Zipf's law, as text does.
//
// main() builds both in fresh folders under /tmp before any benchmark runs
// (half a minute or so) and removes them afterwards.

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/library.h"
#include "text/text_case.h"

namespace fs = std::filesystem;
using namespace lumenor;

namespace {

constexpr int kFeeds = 30;
constexpr int kDays = 100;
constexpr int kPerDay = 2000;
constexpr std::int64_t kFirstDay = 1'700'000'000;

constexpr const char* kWords[] = {
    "perovskite", "photonic",  "quantum",   "catalysis", "polymer",   "lattice",   "spectroscopy", "graphene",
    "electrode",  "membrane",  "colloid",   "enzyme",    "protein",   "genome",    "neuron",       "plasma",
    "magnetic",   "thermal",   "optical",   "kinetic",   "surface",   "interface", "crystal",      "nanowire",
    "battery",    "solar",     "hydrogen",  "oxide",     "carbon",    "silicon",   "ferroelectric", "topological",
    "superconductor", "photovoltaic", "microscopy", "diffraction", "simulation", "synthesis", "mechanism", "dynamics"};
constexpr std::size_t kWordCount = std::size(kWords);

constexpr int kZipfTerms = 20000;

// The term of a rank: syllables spelling the rank.
std::string zipf_term(int rank) {
  constexpr const char* kSyllables[] = {"ka", "lo", "mi", "ne", "ru", "ta", "vi", "zo",
                                        "pe", "sa", "do", "fu", "gi", "ha", "ju", "be"};
  std::string term;
  for (int rest = rank + 16; rest > 0; rest /= 16) term += kSyllables[rest % 16];
  return term;
}

struct Dataset {
  bool zipf = false;
  fs::path dir;
  std::vector<std::string> lowered;  // title, author and summary of each article, for the linear scan
  std::unique_ptr<Library> library;
  std::vector<std::string> keystrokes;
};

Dataset g_sets[2];
int g_next_answer = 0;

Dataset& dataset(const benchmark::State& state) { return g_sets[state.range(0)]; }

std::string words(const Dataset& set, std::mt19937& random, int count) {
  static std::discrete_distribution<int> by_rank = [] {
    std::vector<double> weights;
    for (int rank = 1; rank <= kZipfTerms; ++rank) weights.push_back(1.0 / std::pow(rank, 1.07));
    return std::discrete_distribution<int>(weights.begin(), weights.end());
  }();
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (!text.empty()) text += ' ';
    text += set.zipf ? zipf_term(by_rank(random)) : std::string(kWords[random() % kWordCount]);
  }
  return text;
}

EntryView article(const Dataset& set, std::mt19937& random, const std::string& id, std::int64_t published) {
  EntryView entry;
  entry.id = id;
  entry.title = words(set, random, 8);
  entry.title[0] = static_cast<char>(std::toupper(entry.title[0]));
  if (set.zipf) {
    entry.author = "A. " + zipf_term(static_cast<int>(random() % 30000)) + "; B. " +
                   zipf_term(static_cast<int>(random() % 30000));
  } else {
    entry.author = "A. Author" + std::to_string(random() % 5000) + "; B. Writer" + std::to_string(random() % 5000);
  }
  entry.summary = words(set, random, 120);
  entry.link = "https://doi.org/10.5555/" + id;
  entry.published = Timestamp::from_unix(published);
  return entry;
}

// One answer: 2,000 articles spread over the feeds, as one day brings.
std::vector<SeenDocument> day_answer(Dataset& set, int day, bool keep_text) {
  std::mt19937 random(static_cast<std::uint32_t>(day * 7919 + 17));
  std::vector<std::vector<EntryView>> by_feed(kFeeds);
  for (int i = 0; i < kPerDay; ++i) {
    EntryView entry =
        article(set, random, "d" + std::to_string(day) + "-" + std::to_string(i), kFirstDay + day * 86400 + i);
    if (keep_text) set.lowered.push_back(to_lowercase(entry.title + " " + entry.author + " " + entry.summary));
    by_feed[static_cast<std::size_t>(i % kFeeds)].push_back(std::move(entry));
  }
  std::vector<SeenDocument> documents;
  for (int feed = 0; feed < kFeeds; ++feed) {
    documents.push_back(SeenDocument{"https://journal" + std::to_string(feed) + ".example/rss",
                                     share_entries(std::move(by_feed[static_cast<std::size_t>(feed)])),
                                     Timestamp::from_unix(kFirstDay + day * 86400)});
  }
  return documents;
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

void BM_RecordAnswerOf2000(benchmark::State& state) {
  Dataset& set = dataset(state);
  for (auto _ : state) {
    state.PauseTiming();
    auto documents = day_answer(set, kDays + g_next_answer++, false);
    state.ResumeTiming();
    set.library->record(std::move(documents));
    set.library->flush();
  }
}
BENCHMARK(BM_RecordAnswerOf2000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// What the interface thread pays for the same answer: handing it over.
void BM_RecordAnswerInterfaceThread(benchmark::State& state) {
  Dataset& set = dataset(state);
  for (auto _ : state) {
    state.PauseTiming();
    set.library->flush();
    auto documents = day_answer(set, kDays + g_next_answer++, false);
    state.ResumeTiming();
    set.library->record(std::move(documents));
  }
  set.library->flush();
}
BENCHMARK(BM_RecordAnswerInterfaceThread)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// What a user types, keystroke by keystroke: common, middling and rare
// words, two-word queries and an author's name.
std::vector<std::string> keystrokes(bool zipf) {
  std::vector<std::string> phrases;
  if (zipf) {
    phrases = {zipf_term(20) + " " + zipf_term(400), zipf_term(150), zipf_term(3000) + " " + zipf_term(30),
               zipf_term(12000), zipf_term(25000)};
  } else {
    phrases = {"perovskite solar", "quantum dynamics", "graphene electrode", "topological superconductor",
               "enzyme mechanism", "author1234"};
  }
  std::vector<std::string> all;
  for (const std::string& phrase : phrases) {
    for (std::size_t length = 1; length <= phrase.size(); ++length) all.push_back(phrase.substr(0, length));
  }
  return all;
}

void report_percentiles(benchmark::State& state, std::vector<double>& milliseconds) {
  std::sort(milliseconds.begin(), milliseconds.end());
  state.counters["median_ms"] = milliseconds[milliseconds.size() / 2];
  state.counters["p99_ms"] = milliseconds[std::min(milliseconds.size() - 1, milliseconds.size() * 99 / 100)];
}

void BM_LibrarySearchPerKeystroke(benchmark::State& state) {
  Dataset& set = dataset(state);
  std::vector<double> milliseconds;
  std::uint64_t generation = 0;
  for (auto _ : state) {
    for (const std::string& typed : set.keystrokes) {
      const auto start = std::chrono::steady_clock::now();
      set.library->search(typed, ++generation);
      for (;;) {
        auto answer = set.library->answers().receive();
        if (!answer) break;
        if (auto* searched = std::get_if<library_answer::Searched>(&*answer)) {
          benchmark::DoNotOptimize(searched->hits.size());
          break;
        }
      }
      milliseconds.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      if (std::getenv("LIBRARY_BENCH_SLOW") != nullptr && milliseconds.back() > 50) {
        std::fprintf(stderr, "%8.1f ms  \"%s\"\n", milliseconds.back(), typed.c_str());
      }
    }
  }
  report_percentiles(state, milliseconds);
  state.counters["keystrokes"] = static_cast<double>(milliseconds.size());
}
BENCHMARK(BM_LibrarySearchPerKeystroke)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same-run baseline: every word of the typed text looked for in every
// article's lowered text, as a list filter would.
void BM_LinearScanPerKeystroke(benchmark::State& state) {
  const Dataset& set = dataset(state);
  std::vector<double> milliseconds;
  for (auto _ : state) {
    for (const std::string& typed : set.keystrokes) {
      const auto start = std::chrono::steady_clock::now();
      std::vector<std::string> terms;
      for (std::size_t at = 0; at < typed.size();) {
        std::size_t end = typed.find(' ', at);
        if (end == std::string::npos) end = typed.size();
        if (end > at) terms.push_back(to_lowercase(typed.substr(at, end - at)));
        at = end + 1;
      }
      std::size_t matches = 0;
      for (const std::string& text : set.lowered) {
        bool all = true;
        for (const std::string& term : terms) {
          if (memmem(text.data(), text.size(), term.data(), term.size()) == nullptr) {
            all = false;
            break;
          }
        }
        matches += all ? 1 : 0;
      }
      benchmark::DoNotOptimize(matches);
      milliseconds.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
  }
  report_percentiles(state, milliseconds);
}
BENCHMARK(BM_LinearScanPerKeystroke)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The memory an open library adds after a search and a load of 500 kept
// articles, against the same process before it was opened: heap bytes in
// use (freed memory that the process keeps would hide growth in the
// resident size, which is shown beside it).
void BM_MemoryOfTheOpenLibrary(benchmark::State& state) {
  Dataset& set = dataset(state);
  set.library.reset();
  const long before = resident_kib();
  const std::size_t heap_before = mallinfo2().uordblks;
  long after = before;
  std::size_t heap_after = heap_before;
  for (auto _ : state) {
    set.library = std::make_unique<Library>(set.dir / "library.db");
    AppState marks;
    for (int i = 0; i < 500; ++i) marks.starred_ids.insert("d" + std::to_string(i % kDays) + "-" + std::to_string(i));
    set.library->sync_marks(std::make_shared<const AppState>(std::move(marks)));
    set.library->search(set.keystrokes.back(), 1);
    set.library->load_kept();
    set.library->flush();
    while (set.library->answers().try_receive()) {
    }
    after = resident_kib();
    heap_after = mallinfo2().uordblks;
  }
  state.counters["heap_added_MiB"] = (static_cast<double>(heap_after) - static_cast<double>(heap_before)) / (1 << 20);
  state.counters["resident_added_MiB"] = static_cast<double>(after - before) / 1024.0;
}
BENCHMARK(BM_MemoryOfTheOpenLibrary)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Records 100 days of answers into a fresh folder; false when that failed.
bool build(Dataset& set, bool zipf) {
  char pattern[] = "/tmp/lumenor-library-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return false;
  set.zipf = zipf;
  set.dir = pattern;
  set.keystrokes = keystrokes(zipf);
  const auto start = std::chrono::steady_clock::now();
  {
    Library library(set.dir / "library.db");
    for (int day = 0; day < kDays; ++day) library.record(day_answer(set, day, true));
    library.flush();
    while (auto answer = library.answers().try_receive()) {
      if (!std::holds_alternative<library_answer::Recorded>(*answer)) return false;
    }
  }
  std::fprintf(stderr, "built library %d of %zu articles in %.1f s (%.0f MiB on disk)\n", zipf ? 1 : 0,
               set.lowered.size(), std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
               static_cast<double>(fs::file_size(set.dir / "library.db")) / (1 << 20));
  set.library = std::make_unique<Library>(set.dir / "library.db");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!build(g_sets[0], false) || !build(g_sets[1], true)) {
    std::fprintf(stderr, "a library could not be built\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (Dataset& set : g_sets) {
    set.library.reset();
    std::error_code ignored;
    if (std::getenv("LIBRARY_BENCH_KEEP") == nullptr) fs::remove_all(set.dir, ignored);
  }
  return 0;
}
