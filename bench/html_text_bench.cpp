// The HTML-to-text conversion of 20,000 generated journal summaries (and their
// titles) beside the tag dropper with five entities that cards used before, in
// the same run.
//
// main() generates the feed (see generated_feed.h) before any benchmark runs.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "generated_feed.h"
#include "text/html_text.h"

using namespace lumenor;

namespace {

// The earlier summary clean-up: every '<' to the next '>' dropped, then
// &amp; &lt; &gt; &quot; &#39; replaced over the whole text in that order.
std::string five_entity_strip(std::string_view html) {
  std::string text;
  // Removing tags and replacing entities only shortens the text, so this one reservation covers
  // the whole function.
  text.reserve(html.size());
  bool in_tag = false;
  for (const char c : html) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      // A '>' outside a tag is dropped as well, and a '<' with no later '>' drops the rest of the
      // text.
      in_tag = false;
    } else if (!in_tag) {
      text += c;
    }
  }
  // The order affects the result: with &amp; replaced first, "&amp;lt;" becomes "&lt;" and the
  // next pass turns that into "<".
  constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kEntities = {{
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}}};
  for (const auto& [from, to] : kEntities) {
    std::size_t found = text.find(from);
    if (found == std::string::npos) continue;
    // Compacts in place in one pass: write never passes read, because each replacement is shorter
    // than its entity, so the forward copies may overlap. For "a&lt;b", found is 1, '<' goes to
    // index 1, read becomes 5, the tail "b" lands at index 2 and the text is cut to 3.
    std::size_t read = found;
    std::size_t write = found;
    while (found != std::string::npos) {
      write = std::copy(text.begin() + read, text.begin() + found, text.begin() + write) - text.begin();
      write = std::copy(to.begin(), to.end(), text.begin() + write) - text.begin();
      read = found + from.size();
      found = text.find(from, read);
    }
    write = std::copy(text.begin() + read, text.end(), text.begin() + write) - text.begin();
    text.resize(write);
  }
  return text;
}

// Borrowed from vectors local to main(), which sets both pointers before the benchmarks run.
std::vector<std::string>* g_summaries = nullptr;
std::vector<std::string>* g_titles = nullptr;

template <class Convert>
void convert_all(benchmark::State& state, const std::vector<std::string>& texts, Convert convert) {
  // Input bytes, summed outside the timed loop, so both converters' throughput is measured against
  // the same amount of text.
  std::size_t bytes = 0;
  for (const std::string& text : texts) bytes += text.size();
  for (auto _ : state) {
    std::size_t out = 0;
    for (const std::string& text : texts) out += convert(text).size();
    // Uses the summed output sizes, so the compiler cannot discard the conversions as unused.
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_Summaries_FiveEntityStrip(benchmark::State& state) {
  convert_all(state, *g_summaries, five_entity_strip);
}
void BM_Summaries_HtmlToText(benchmark::State& state) {
  convert_all(state, *g_summaries, [](std::string_view html) { return html_to_text(html); });
}
void BM_Titles_FiveEntityStrip(benchmark::State& state) { convert_all(state, *g_titles, five_entity_strip); }
void BM_Titles_HtmlToLine(benchmark::State& state) {
  convert_all(state, *g_titles, [](std::string_view html) { return html_to_line(html); });
}

BENCHMARK(BM_Summaries_FiveEntityStrip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Summaries_HtmlToText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Titles_FiveEntityStrip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Titles_HtmlToLine)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize() has removed the flags it knows, so a mistyped one ends the run here, before the
  // feed is generated.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const FeedView view = bench::generated_feed();
  std::vector<std::string> summaries;
  std::vector<std::string> titles;
  for (const EntryView& entry : view.entries) {
    summaries.push_back(entry.summary);
    titles.push_back(entry.title);
  }
  // Taken once both vectors are filled; they live until main() returns, after the last benchmark.
  g_summaries = &summaries;
  g_titles = &titles;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
