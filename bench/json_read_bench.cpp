// Reading the feed cache: RapidJSON's own full-precision number conversion
// against numbers kept as text and converted with std::from_chars (what the
// readers use), the readers' tape and the whole FeedCache read, and, when the
// library is installed, a simdjson on-demand walk over every value.
//
// The cache (30 feeds, 20,000 articles, about 71 MB) comes from the shared feed
// generator, or from the file named by LUMENOR_BENCH_CACHE when it is set.

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include <rapidjson/reader.h>

#include "models/json_io.h"
#include "models/records.h"
#include "platform/files.h"
#include "generated_feed.h"

#ifdef LUMENOR_HAVE_SIMDJSON
#include <simdjson.h>
#endif

using namespace lumenor;

namespace {

// The JSON text that the benchmarks here read. main fills it once before they run and none of them
// changes it, so their byte rates, all worked out from its size, compare directly.
std::string g_cache;


// Call this after the timing loop, when the iteration count is final. Both factors are widened
// first because the product outgrows 32 bits quickly: 71 MB times 31 iterations is already about
// 2.2 billion.
void set_rate(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(g_cache.size()));
}

// Counts events; numbers as text are converted the way the readers convert them.
struct CountingHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, CountingHandler> {
  std::size_t events = 0;
  // Goes to DoNotOptimize after each parse, so that the number conversions cannot be dropped as
  // unused work.
  double sum = 0;
  // Receives the events without a handler of their own: strings, keys, booleans, null, the starts
  // and ends of containers and, unless numbers are kept as text, integers. A handler must return
  // true, as false ends the parse.
  bool Default() { return ++events, true; }
  bool Double(double d) { return sum += d, ++events, true; }
  bool RawNumber(const char* s, rapidjson::SizeType length, bool) {
    double d = 0;
    // from_chars takes the end of the range, so the digits need no terminator. If it fails it
    // leaves d at 0, and the sum is unchanged.
    std::from_chars(s, s + length, d);
    return sum += d, ++events, true;
  }
};

// The flag is a template parameter because Reader::Parse takes its flags at compile time. The runs
// built from it differ only in how numbers are handled.
template <unsigned NumberFlag>
void rapidjson_events(benchmark::State& state) {
  for (auto _ : state) {
    // In-place parsing writes decoded strings over its input, so g_cache itself cannot be passed.
    // The copy is timed; BM_CopyOnly gives its share.
    std::string copy = g_cache;  // the readers parse a copy in place too
    rapidjson::InsituStringStream stream(copy.data());
    CountingHandler handler;
    rapidjson::Reader reader;
    // The iterative flag keeps the nesting on the reader's own stack instead of recursing, and the
    // validation flag makes invalid UTF-8 a parse error.
    constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag |
                                rapidjson::kParseValidateEncodingFlag | NumberFlag;
    if (!reader.Parse<kFlags>(stream, handler)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(handler.sum);
  }
  set_rate(state);
}

void BM_CopyOnly(benchmark::State& state) {
  for (auto _ : state) {
    std::string copy = g_cache;
    benchmark::DoNotOptimize(copy.data());
  }
  set_rate(state);
}
BENCHMARK(BM_CopyOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RapidJsonFullPrecision(benchmark::State& state) {
  rapidjson_events<rapidjson::kParseFullPrecisionFlag>(state);
}
BENCHMARK(BM_RapidJsonFullPrecision)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RapidJsonNumbersAsText(benchmark::State& state) {
  rapidjson_events<rapidjson::kParseNumbersAsStringsFlag>(state);
}
BENCHMARK(BM_RapidJsonNumbersAsText)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReaderTape(benchmark::State& state) {
  // The tape is a local of the loop body, so freeing it is part of the time.
  for (auto _ : state) {
    auto tape = json::parse(g_cache);
    if (!tape) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(tape);
  }
  set_rate(state);
}
BENCHMARK(BM_ReaderTape)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadFeedCache(benchmark::State& state) {
  for (auto _ : state) {
    auto cache = from_json<FeedCache>(g_cache);
    if (!cache) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(cache);
  }
  set_rate(state);
}
BENCHMARK(BM_ReadFeedCache)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef LUMENOR_HAVE_SIMDJSON
// Touches every value as a reader would: strings unescaped, numbers converted.
simdjson::error_code walk(simdjson::ondemand::value value, double& sum, std::size_t& events) {
  // The value is counted before its type is known, so containers count as well as what they hold.
  // The first error goes straight back up through the recursion.
  ++events;
  simdjson::ondemand::json_type type;
  if (auto error = value.type().get(type)) return error;
  switch (type) {
    case simdjson::ondemand::json_type::object:
      for (auto field : value.get_object()) {
        std::string_view key;
        // On-demand parsing moves forward through the text, so the key has to be taken before the
        // value.
        if (auto error = field.unescaped_key().get(key)) return error;
        if (auto error = walk(field.value(), sum, events)) return error;
      }
      return simdjson::SUCCESS;
    case simdjson::ondemand::json_type::array:
      for (auto item : value.get_array()) {
        if (auto error = walk(item.value(), sum, events)) return error;
      }
      return simdjson::SUCCESS;
    case simdjson::ondemand::json_type::string: {
      std::string_view text;
      return value.get_string().get(text);
    }
    case simdjson::ondemand::json_type::number: {
      double d = 0;
      auto error = value.get_double().get(d);
      // After a failed conversion d is still 0, so adding it before the error is returned does no
      // harm.
      sum += d;
      return error;
    }
    case simdjson::ondemand::json_type::boolean: {
      bool b = false;
      return value.get_bool().get(b);
    }
    case simdjson::ondemand::json_type::null: return simdjson::SUCCESS;
  }
  return simdjson::SUCCESS;
}

void BM_SimdjsonOnDemandWalk(benchmark::State& state) {
  // Kept outside the loop so that its buffers are reused from one iteration to the next.
  simdjson::ondemand::parser parser;
  for (auto _ : state) {
    simdjson::padded_string padded(g_cache);  // the readers get unpadded text and would copy it
    simdjson::ondemand::document document;
    if (parser.iterate(padded).get(document)) {
      state.SkipWithError("iterate failed");
      break;
    }
    double sum = 0;
    std::size_t events = 0;
    simdjson::ondemand::value root;
    // The walk starts only if the root could be taken as a value, which simdjson refuses for a
    // document that is a bare scalar.
    if (document.get_value().get(root) || walk(root, sum, events)) state.SkipWithError("walk failed");
    benchmark::DoNotOptimize(sum);
  }
  set_rate(state);
}
BENCHMARK(BM_SimdjsonOnDemandWalk)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // A file named in the environment wins over the generator. If it cannot be read the program
  // fails with status 1 instead of falling back.
  if (const char* path = std::getenv("LUMENOR_BENCH_CACHE")) {
    auto text = platform::read_file(path);
    if (!text) {
      std::printf("could not read %s: %s\n", path, text.failure().full().c_str());
      return 1;
    }
    g_cache = std::move(text).value();
  } else if (std::filesystem::exists(LUMENOR_GEN_FEEDS)) {
    g_cache = bench::generator_output("--format cache --feeds 30 --items 20000");
  }
  // Reached with a missing generator, one that failed (its output is then empty) or an empty named
  // file. Each counts as nothing to do, hence status 0.
  if (g_cache.empty()) {
    std::printf("no feed cache to read; nothing to measure\n");
    return 0;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
