// parse_feed on documents made to cost the reader as much as possible per
// byte, at 1 MB and 8 MB, beside plain feeds of the same sizes in the same
// run: namespace scopes, attribute defaults, deep nesting, long names, many
// attributes under the limits, text floods, repair triggers (at the end too),
// declared encodings, and JSON nesting, member and value floods. Each case
// gives its CPU time and the peak growth of resident memory during one parse;
// the table at the end gives each as a ratio of the plain feed of its kind
// and size (and, as "x plain2", of the plain feed as libxml2 reads it), and
// of the floor: the bare parse of the same bytes by libxml2 or RapidJSON with
// handlers that do nothing; and the growth in time from 1 MB to 8 MB. On a
// busy machine run with --benchmark_repetitions=5: the table then uses the
// medians.

#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "worker/feed_parser.h"

namespace {

constexpr std::size_t kSizes[] = {1'000'000, 8'000'000};

// Appends `unit(i)` for i = 0, 1, ... until the document holds `size` bytes.
std::string repeat_until(std::size_t size, std::string head, const std::function<std::string(std::size_t)>& unit,
                         const std::string& tail) {
  std::string document = std::move(head);
  for (std::size_t i = 0; document.size() + tail.size() < size; ++i) document += unit(i);
  return document + tail;
}

std::string plain_rss(std::size_t size) {
  return repeat_until(
      size, "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Plain journal</title>",
      [](std::size_t i) {
        const std::string n = std::to_string(i);
        return "<item><title>Ultrafast dynamics of perovskite thin films, part " + n +
               "</title><link>https://journal.example/a/" + n + "</link><guid>https://journal.example/a/" + n +
               "</guid><description>&lt;p&gt;We report the catalytic evolution of hydrogen on nickel oxide, with "
               "microfluidic single-cell measurements of diffusion coefficients in solid-state electrolytes and "
               "the aggregation of alpha-synuclein in coral reef samples.&lt;/p&gt;</description>"
               "<author>ann@journal.example (Ann Author)</author><category>confidence:0.8</category>"
               "<pubDate>Mon, 02 Jun 2025 10:00:00 GMT</pubDate></item>";
      },
      "</channel></rss>");
}

std::string plain_json(std::size_t size) {
  return repeat_until(
      size, R"({"version": "https://jsonfeed.org/version/1.1", "title": "Plain journal", "items": [)",
      [](std::size_t i) {
        const std::string n = std::to_string(i);
        return std::string(i == 0 ? "" : ",") + R"({"id": "https://journal.example/a/)" + n +
               R"(", "url": "https://journal.example/a/)" + n +
               R"(", "title": "Ultrafast dynamics of perovskite thin films, part )" + n +
               R"(", "summary": "<p>We report the catalytic evolution of hydrogen on nickel oxide, with microfluidic )"
               R"(single-cell measurements of diffusion coefficients in solid-state electrolytes and the aggregation )"
               R"(of alpha-synuclein in coral reef samples.</p>", "authors": [{"name": "Ann Author"}], )"
               R"("tags": ["confidence:0.8"], "date_published": "2025-06-02T10:00:00Z"})";
      },
      "]}");
}

const std::string kRssHead = "<rss version=\"2.0\"><channel><title>Hostile</title>";
const std::string kRssTail = "</channel></rss>";
const std::string kJsonHead = R"({"version": "https://jsonfeed.org/version/1.1", "title": "Hostile", "items": [)"
                              R"({"id": "1", "title": "One"}], "_extra": )";

// Elements that each declare `per_element` prefixes, nested `depth` deep,
// around a flood of empty elements that resolve the outermost prefix and the
// default namespace.
std::string namespace_scopes(std::size_t size, const std::string& prolog, int depth, int per_element) {
  std::string head = prolog + "<rss version=\"2.0\" xmlns='urn:d' xmlns:p='urn:p'><channel><title>Hostile</title>";
  std::string tail;
  for (int i = 0; i < depth; ++i) {
    head += "<e";
    for (int j = 0; j < per_element - (i == 0 ? 2 : 0); ++j) {
      head += " xmlns:q" + std::to_string(i) + "_" + std::to_string(j) + "='urn:" + std::to_string(j) + "'";
    }
    head += ">";
    tail += "</e>";
  }
  return repeat_until(size, head, [](std::size_t i) { return i % 2 == 0 ? "<p:e/>" : "<e/>"; }, tail + kRssTail);
}

std::string attribute_defaults(std::size_t size) {
  std::string head = "<!DOCTYPE rss [<!ATTLIST e";
  for (int i = 0; i < 256; ++i) head += " d" + std::to_string(i) + " CDATA 'x'";
  head += ">]>" + kRssHead;
  return repeat_until(size, head, [](std::size_t) { return "<e/>"; }, kRssTail);
}

std::string deep_nesting(std::size_t size, const std::string& prolog, int depth) {
  std::string unit;
  for (int i = 0; i < depth; ++i) unit += "<a>";
  for (int i = 0; i < depth; ++i) unit += "</a>";
  return repeat_until(size, prolog + kRssHead, [&](std::size_t) { return unit; }, kRssTail);
}

std::string long_names(std::size_t size, const std::string& prolog, std::size_t length) {
  const std::string name(length, 'n');
  return repeat_until(size, prolog + kRssHead, [&](std::size_t) { return "<" + name + "/>"; }, kRssTail);
}

std::string many_attributes(std::size_t size, int count) {
  std::string unit = "<e";
  for (int i = 0; i < count; ++i) unit += " a" + std::to_string(i) + "=''";
  unit += "/>";
  return repeat_until(size, kRssHead, [&](std::size_t) { return unit; }, kRssTail);
}

std::string text_flood(std::size_t size) {
  const std::string head = kRssHead + "<item><title>Big</title><description>";
  const std::string tail = "</description></item>" + kRssTail;
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// A bare "&" in every item's summary, which sends the document to the repair.
std::string repair_triggers(std::size_t size) {
  return repeat_until(
      size, kRssHead,
      [](std::size_t i) {
        return "<item><title>A & B " + std::to_string(i) + "</title><description>R & D & more</description></item>";
      },
      kRssTail);
}

// Empty elements, then the one bare "&": an error found only at the end.
std::string late_repair_trigger(std::size_t size) {
  return repeat_until(size, kRssHead, [](std::size_t) { return "<e/>"; }, "<item><title>A & B</title></item>" + kRssTail);
}

// Items in a declared encoding that libxml2 converts, or in one it does not
// know, which is read a second time as UTF-8.
std::string declared_encoding(std::size_t size, const std::string& encoding, const std::string& letter) {
  return repeat_until(
      size, "<?xml version=\"1.0\" encoding=\"" + encoding + "\"?>" + kRssHead,
      [&](std::size_t i) {
        return "<item><title>Caf" + letter + " " + std::to_string(i) + "</title><description>" + std::string(400, 'x') +
               letter + "</description></item>";
      },
      kRssTail);
}

std::string repaired_text_flood(std::size_t size) {
  const std::string head = kRssHead + "<item><title>A & B</title><description>";
  const std::string tail = "</description></item>" + kRssTail;
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

std::string json_nesting(std::size_t size) {
  const std::string unit = std::string(500, '[') + std::string(500, ']');
  return repeat_until(size, kJsonHead + "[", [&](std::size_t i) { return (i == 0 ? "" : ",") + unit; }, "]}");
}

std::string json_members(std::size_t size) {
  std::string object = "{";
  for (int i = 0; i < 10'000; ++i) object += i == 0 ? "\"\":0" : ",\"\":0";
  object += "}";
  return repeat_until(size, kJsonHead + "[", [&](std::size_t i) { return (i == 0 ? "" : ",") + object; }, "]}");
}

std::string json_zeros(std::size_t size) {
  return repeat_until(size, kJsonHead + "[0", [](std::size_t) { return ",0"; }, "]}");
}

struct Generator {
  std::string name;
  bool json = false;
  std::function<std::string(std::size_t)> make;
};

std::vector<Generator> generators() {
  return {
      {"plain", false, plain_rss},
      {"plain, libxml2", false, [](std::size_t s) { return plain_rss(s).insert(21, "<!DOCTYPE rss>"); }},
      {"namespace scopes", false, [](std::size_t s) { return namespace_scopes(s, "", 2, 32); }},
      {"namespace scopes, libxml2", false,
       [](std::size_t s) { return namespace_scopes(s, "<!DOCTYPE rss>", 4, 16); }},
      {"attribute defaults", false, attribute_defaults},
      {"deep nesting", false, [](std::size_t s) { return deep_nesting(s, "", 190); }},
      {"deep nesting, libxml2", false, [](std::size_t s) { return deep_nesting(s, "<!DOCTYPE rss>", 250); }},
      {"long names", false, [](std::size_t s) { return long_names(s, "", 1000); }},
      {"long names, libxml2", false, [](std::size_t s) { return long_names(s, "", 40'000); }},
      {"32 attributes", false, [](std::size_t s) { return many_attributes(s, 32); }},
      {"256 attributes, libxml2", false, [](std::size_t s) { return many_attributes(s, 256); }},
      {"text flood", false, text_flood},
      {"repair triggers", false, repair_triggers},
      {"text flood, repaired", false, repaired_text_flood},
      {"repair trigger at the end", false, late_repair_trigger},
      {"declared encoding", false, [](std::size_t s) { return declared_encoding(s, "ISO-8859-1", "\xE9"); }},
      {"unknown encoding, read again", false, [](std::size_t s) { return declared_encoding(s, "x-unknown", "e"); }},
      {"plain", true, plain_json},
      {"JSON nesting", true, json_nesting},
      {"JSON members", true, json_members},
      {"JSON zeros", true, json_zeros},
  };
}

long long status_kilobytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line[std::string_view(field).size()] == ':') {
      return std::stoll(line.substr(std::string_view(field).size() + 1));
    }
  }
  return -1;
}

// Peak growth of resident memory over one parse, in MB.
double peak_growth_mb(const std::string& document) {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak
  const long long before = status_kilobytes("VmRSS");
  benchmark::DoNotOptimize(lumenor::parse_feed(document));
  malloc_trim(0);
  return static_cast<double>(status_kilobytes("VmHWM") - before) / 1000.0;
}

struct Case {
  std::string kind;  // "XML" or "JSON"
  std::string name;
  std::size_t size = 0;
  std::string document;
  double memory_mb = 0;
};

void ignore_start(void*, const xmlChar*, const xmlChar*, const xmlChar*, int, const xmlChar**, int, int,
                  const xmlChar**) {}
void ignore_end(void*, const xmlChar*, const xmlChar*, const xmlChar*) {}
void ignore_text(void*, const xmlChar*, int) {}
void ignore_error(void*, xmlErrorPtr) {}

// libxml2's SAX2 parse with the options parse_feed gives it, or RapidJSON's
// reader, with handlers that do nothing.
void bare_parse(const Case& c) {
  if (c.kind == "JSON") {
    rapidjson::MemoryStream stream(c.document.data(), c.document.size());
    rapidjson::BaseReaderHandler<> handler;
    rapidjson::Reader reader;
    benchmark::DoNotOptimize(reader.Parse<rapidjson::kParseNumbersAsStringsFlag>(stream, handler));
    return;
  }
  xmlParserCtxtPtr context = xmlNewParserCtxt();
  xmlSAXHandler sax{};
  sax.initialized = XML_SAX2_MAGIC;
  sax.getEntity = xmlSAX2GetEntity;
  sax.startElementNs = ignore_start;
  sax.endElementNs = ignore_end;
  sax.characters = ignore_text;
  sax.serror = ignore_error;
  *context->sax = sax;
  xmlFreeDoc(xmlCtxtReadMemory(context, c.document.data(), static_cast<int>(c.document.size()), nullptr, nullptr,
                               XML_PARSE_RECOVER | XML_PARSE_NONET | XML_PARSE_NOCDATA));
  xmlFreeParserCtxt(context);
}

void bare_bench(benchmark::State& state, const Case* c) {
  for (auto _ : state) bare_parse(*c);
}

void parse_bench(benchmark::State& state, const Case* c) {
  for (auto _ : state) benchmark::DoNotOptimize(lumenor::parse_feed(c->document));
  state.counters["peak_MB"] = c->memory_mb;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c->document.size()));
}

std::string key_of(const Case& c) { return c.kind + " " + c.name + "/" + std::to_string(c.size / 1'000'000) + "MB"; }
std::string floor_key_of(const Case& c) { return "floor: " + key_of(c); }

// Prints as usual, and keeps each case's CPU time for the table: the median
// when repeated (--benchmark_repetitions), else the one run.
class TimeCollector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      cpu_ms_[run.run_name.str()] = run.GetAdjustedCPUTime();
    }
  }

  void print_table(const std::vector<Case>& cases) const {
    std::printf("\n%-34s %6s %10s %8s %8s %8s %9s %10s %12s\n", "case", "size", "CPU ms", "x plain", "x plain2",
                "x floor", "1->8 MB", "peak MB", "MB over size");
    for (const Case& c : cases) {
      const double ms = time_of(key_of(c));
      const std::string size = "/" + std::to_string(c.size / 1'000'000) + "MB";
      const double plain = time_of(c.kind + " plain" + size);
      const double at_one = time_of(c.kind + " " + c.name + "/1MB");
      std::printf("%-34s %4zuMB %10.2f %8.2f", (c.kind + " " + c.name).c_str(), c.size / 1'000'000, ms, ms / plain);
      // The plain feed as libxml2 reads it, for the cases only libxml2 takes.
      const double plain_libxml2 = time_of(c.kind + " plain, libxml2" + size);
      if (plain_libxml2 > 0) {
        std::printf(" %8.2f", ms / plain_libxml2);
      } else {
        std::printf(" %8s", "-");
      }
      const double floor = time_of(floor_key_of(c));
      if (floor > 0) {
        std::printf(" %8.2f", ms / floor);
      } else {
        std::printf(" %8s", "-");
      }
      if (c.size == kSizes[1]) {
        std::printf(" %9.2f", ms / at_one);
      } else {
        std::printf(" %9s", "");
      }
      std::printf(" %10.1f %12.1f\n", c.memory_mb, c.memory_mb - static_cast<double>(c.size) / 1e6);
    }
  }

 private:
  double time_of(const std::string& key) const {
    const auto found = cpu_ms_.find(key);
    return found == cpu_ms_.end() ? 0 : found->second;
  }

  std::map<std::string, double> cpu_ms_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::vector<Case> cases;
  for (const Generator& generator : generators()) {
    for (const std::size_t size : kSizes) {
      Case c{generator.json ? "JSON" : "XML", generator.name, size, generator.make(size)};
      c.memory_mb = peak_growth_mb(c.document);
      cases.push_back(std::move(c));
    }
  }
  for (const Case& c : cases) {
    benchmark::RegisterBenchmark(key_of(c).c_str(), parse_bench, &c)->Unit(benchmark::kMillisecond);
    // libxml2 alone applies the declared defaults, at minutes a run: no floor.
    if (c.name == "attribute defaults") continue;
    benchmark::RegisterBenchmark(floor_key_of(c).c_str(), bare_bench, &c)->Unit(benchmark::kMillisecond);
  }
  TimeCollector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_table(cases);
  benchmark::Shutdown();
  return 0;
}
