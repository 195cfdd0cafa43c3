// parse_feed on generated journal feeds (RSS, Atom, JSON Feed; 100, 1,000 and
// 10,000 items) next to the bare parse of the same bytes: libxml2's
// xmlReadMemory + xmlFreeDoc for XML, a RapidJSON DOM parse for JSON; and,
// for XML, libxml2's SAX2 parse with handlers that do nothing, the floor of
// any parser built on it. The feeds are made at start by the shared
// generator; at the end a table gives each parse_feed rate as a share of the
// baselines'. On a busy machine run with --benchmark_repetitions=5: the table
// then uses the medians.

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <rapidjson/document.h>

#include "generated_feed.h"
#include "worker/feed_parser.h"

namespace {

constexpr const char* kFormats[] = {"rss", "atom", "json"};
constexpr int kItemCounts[] = {100, 1'000, 10'000};

// The options parse_feed gives libxml2, so that the baseline parses alike.
constexpr int kXmlOptions = XML_PARSE_RECOVER | XML_PARSE_NONET | XML_PARSE_NOCDATA | XML_PARSE_COMPACT;

struct GeneratedFeed {
  std::string format;
  int items = 0;
  std::string bytes;
};

std::string generate(const std::string& format, int items) {
  return lumenor::bench::generator_output("--format " + format + " --items " + std::to_string(items));
}

void set_rates(benchmark::State& state, const GeneratedFeed& feed) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(feed.bytes.size()));
  state.counters["items/s"] =
      benchmark::Counter(static_cast<double>(feed.items), benchmark::Counter::kIsIterationInvariantRate);
}

// One untimed run first, so that the first timed one does not pay for the
// process growing its heap (a 10,000-item feed runs only once or twice).
void parse_feed_bench(benchmark::State& state, const GeneratedFeed* feed) {
  benchmark::DoNotOptimize(lumenor::parse_feed(feed->bytes));
  for (auto _ : state) {
    auto view = lumenor::parse_feed(feed->bytes);
    if (!view || view->entries.size() != static_cast<std::size_t>(feed->items)) {
      state.SkipWithError("parse_feed did not give every item");
      break;
    }
    benchmark::DoNotOptimize(view);
  }
  set_rates(state, *feed);
}

void bare_xml_bench(benchmark::State& state, const GeneratedFeed* feed) {
  xmlFreeDoc(xmlReadMemory(feed->bytes.data(), static_cast<int>(feed->bytes.size()), nullptr, nullptr, kXmlOptions));
  for (auto _ : state) {
    xmlDocPtr document =
        xmlReadMemory(feed->bytes.data(), static_cast<int>(feed->bytes.size()), nullptr, nullptr, kXmlOptions);
    benchmark::DoNotOptimize(document);
    xmlFreeDoc(document);
  }
  set_rates(state, *feed);
}

void ignore_start(void*, const xmlChar*, const xmlChar*, const xmlChar*, int, const xmlChar**, int, int,
                  const xmlChar**) {}
void ignore_end(void*, const xmlChar*, const xmlChar*, const xmlChar*) {}
void ignore_text(void*, const xmlChar*, int) {}

void bare_sax(const GeneratedFeed& feed) {
  xmlParserCtxtPtr context = xmlNewParserCtxt();
  xmlSAXHandler sax{};
  sax.initialized = XML_SAX2_MAGIC;
  sax.getEntity = xmlSAX2GetEntity;
  sax.startElementNs = ignore_start;
  sax.endElementNs = ignore_end;
  sax.characters = ignore_text;
  *context->sax = sax;
  xmlFreeDoc(xmlCtxtReadMemory(context, feed.bytes.data(), static_cast<int>(feed.bytes.size()), nullptr, nullptr,
                               XML_PARSE_RECOVER | XML_PARSE_NONET | XML_PARSE_NOCDATA));
  xmlFreeParserCtxt(context);
}

void bare_sax_bench(benchmark::State& state, const GeneratedFeed* feed) {
  bare_sax(*feed);
  for (auto _ : state) bare_sax(*feed);
  set_rates(state, *feed);
}

void bare_json_bench(benchmark::State& state, const GeneratedFeed* feed) {
  rapidjson::Document().Parse(feed->bytes.data(), feed->bytes.size());
  for (auto _ : state) {
    rapidjson::Document document;
    document.Parse(feed->bytes.data(), feed->bytes.size());
    benchmark::DoNotOptimize(document.HasParseError());
  }
  set_rates(state, *feed);
}

// Prints as usual, and keeps each benchmark's items per second for the table:
// the median when repeated (--benchmark_repetitions), else the one run.
class RateCollector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const auto found = run.counters.find("items/s");
      if (found == run.counters.end() || run.error_occurred) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      rates_[run.run_name.str()] = found->second.value;
    }
  }

  void print_ratios() const {
    std::printf("\n%-14s %14s %14s %8s %14s %8s\n", "feed", "parse_feed/s", "bare parse/s", "ratio", "bare SAX/s",
                "ratio");
    for (const char* format : kFormats) {
      for (const int items : kItemCounts) {
        const std::string suffix = std::string(format) + "/" + std::to_string(items);
        const auto full = rates_.find("parse_feed/" + suffix);
        const auto bare = rates_.find("bare_parse/" + suffix);
        if (full == rates_.end() || bare == rates_.end()) continue;
        std::printf("%-14s %14.0f %14.0f %7.0f%%", suffix.c_str(), full->second, bare->second,
                    100.0 * full->second / bare->second);
        const auto sax = rates_.find("bare_sax/" + suffix);
        if (sax != rates_.end()) std::printf(" %14.0f %7.0f%%", sax->second, 100.0 * full->second / sax->second);
        std::printf("\n");
      }
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!std::filesystem::exists(LUMENOR_GEN_FEEDS)) {
    std::printf("feed generator not found at %s; nothing to measure\n", LUMENOR_GEN_FEEDS);
    return 0;
  }
  std::vector<GeneratedFeed> feeds;
  for (const char* format : kFormats) {
    for (const int items : kItemCounts) {
      GeneratedFeed feed{format, items, generate(format, items)};
      if (feed.bytes.empty()) {
        std::printf("the feed generator failed for %s with %d items\n", format, items);
        return 1;
      }
      feeds.push_back(std::move(feed));
    }
  }
  for (const GeneratedFeed& feed : feeds) {
    const std::string suffix = feed.format + "/" + std::to_string(feed.items);
    benchmark::RegisterBenchmark(("parse_feed/" + suffix).c_str(), parse_feed_bench, &feed)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("bare_parse/" + suffix).c_str(),
                                 feed.format == "json" ? bare_json_bench : bare_xml_bench, &feed)
        ->Unit(benchmark::kMillisecond);
    if (feed.format != "json") {
      benchmark::RegisterBenchmark(("bare_sax/" + suffix).c_str(), bare_sax_bench, &feed)->Unit(benchmark::kMillisecond);
    }
  }
  RateCollector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
