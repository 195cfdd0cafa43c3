// Start-up and shutdown persistence costs on a large feed cache, next to bare
// RapidJSON parsing and pretty writing of the same file as baselines.
//
// main() generates a deterministic cache (30 feeds, 20,000 articles) and two
// state files in a fresh folder under /tmp before any benchmark runs, and
// removes the folder afterwards.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/filewritestream.h>
#include <rapidjson/prettywriter.h>

#include "app/lumenor_app.h"
#include "app/persistence.h"
#include "models/article_text.h"
#include "models/records.h"
#include "platform/files.h"

namespace fs = std::filesystem;
using namespace lumenor;

namespace {

// The load benchmarks and setup compare what they read with these counts. Raising kFeedCount needs
// as many rows in kJournals, since the missing ones would hold null names.
constexpr int kFeedCount = 30;
constexpr int kArticleCount = 20'000;
constexpr int kReadIdCount = 50'000;
// Fixes the generated data from run to run. Other streams use kSeed + 1 and kSeed + 2, so that
// drawing from them leaves the cache's content alone.
constexpr std::uint32_t kSeed = 20250611;

// ---- deterministic data generation ----

struct Journal {
  const char* name;
  const char* abbr;
};

// The abbreviation ends up in the feed's URL, which is the key of the generated cache, so it must
// be unique. Two equal ones would make two feeds compete for one cache entry.
constexpr Journal kJournals[kFeedCount] = {
    {"Journal of Applied Photonics", "jap"},       {"Nano Letters Review", "nlr"},
    {"Chemical Physics Reports", "cpr"},           {"Annals of Soft Matter", "asm"},
    {"Quantum Materials Letters", "qml"},          {"Biophysical Methods", "bpm"},
    {"Surface Science Advances", "ssa"},           {"Catalysis Frontiers", "caf"},
    {"Journal of Polymer Studies", "jps"},         {"Computational Chemistry Today", "cct"},
    {"Optics and Lasers Express", "ole"},          {"Electrochemistry Communications X", "ecx"},
    {"Materials Horizons Review", "mhr"},          {"Journal of Molecular Structure B", "jmsb"},
    {"Atmospheric Chemistry Letters", "acl"},      {"Cell Mechanics Quarterly", "cmq"},
    {"Acta Crystallographica Notes", "acn"},       {"Plasma Physics Reports", "ppr"},
    {"Journal of Fluid Interfaces", "jfi"},        {"Energy Materials Letters", "eml"},
    {"Photonics Insights", "phi"},                 {"Magnetic Resonance Advances", "mra"},
    {"Thin Film Research", "tfr"},                 {"Geochemical Reviews", "gcr"},
    {"Journal of Microfluidics", "jmf"},           {"Photochemistry Bulletin", "pcb"},
    {"Semiconductor Science Notes", "ssn"},        {"Colloid and Interface Letters", "cil"},
    {"Theoretical Chemistry Accounts B", "tcab"},  {"Journal of Ultrafast Science", "jus"},
};

// Some words hold multi-byte UTF-8 characters, so the length limits in Generator count bytes, not
// characters.
constexpr const char* kWords[] = {
    "ultrafast",    "dynamics",     "of",           "charge",        "transfer",      "in",
    "layered",      "perovskite",   "thin",         "films",         "measured",      "by",
    "time-resolved", "photoemission", "and",        "density",       "functional",    "theory",
    "α-synuclein",  "aggregation",  "kinetics",     "under",         "confinement",   "a",
    "microfluidic", "platform",     "for",          "single-cell",   "analysis",      "with",
    "high",         "throughput",   "electronic",   "structure",     "two-dimensional", "magnets",
    "µm-scale",     "domains",      "observed",     "using",         "scanning",      "probe",
    "microscopy",   "enhanced",     "catalytic",    "activity",      "nickel",        "oxide",
    "nanoparticles", "toward",      "oxygen",       "evolution",     "reaction",      "stable",
    "solid-state",  "electrolytes", "lithium",      "metal",         "batteries",     "the",
    "role",         "interfacial",  "water",        "proton",        "conduction",    "through",
    "hydrogen-bond", "networks",    "machine-learned", "potentials", "accurate",      "phonon",
    "dispersion",   "topological",  "insulators",   "strong",        "coupling",      "between",
    "excitons",     "cavity",       "photons",      "room",          "temperature",   "polariton",
    "condensation", "mechanism",    "ligand",       "exchange",      "colloidal",     "quantum",
    "dots",         "β-sheet",      "formation",    "peptide",       "amphiphiles",   "anomalous",
    "diffusion",    "crowded",      "environments", "Ångström-level", "resolution",   "cryo-EM",
};

// Markup, entities and symbols that sentence() mixes in for about one word in twelve, so that the
// summaries are real HTML and not plain words.
constexpr const char* kInlineBits[] = {
    "H<sub>2</sub>O",           "CO<sub>2</sub>",            "TiO<sub>2</sub>",
    "5–10 µm",                  "α = 0.35 ± 0.02",           "<i>in situ</i>",
    "<i>in vivo</i>",           "Δ<i>G</i> = −12 kJ mol⁻¹",  "Li<sub>7</sub>La<sub>3</sub>Zr<sub>2</sub>O<sub>12</sub>",
    "300–400 K",                "<b>2.4 eV</b>",             "λ = 532 nm",
    "T<sub>c</sub> ≈ 12 K",     "~40%",                      "&lt;1 ps",
};

constexpr const char* kSectionHeads[] = {"Background:", "Methods:", "Results:", "Conclusions:", "Significance:"};

constexpr const char* kFirstNames[] = {"Anna",  "Jörg",   "Li",    "María", "Sven",   "Priya", "Kenji",
                                       "Chloé", "Oluwaseun", "Élodie", "Tomasz", "Hannah", "Wei",  "Søren"};
constexpr const char* kLastNames[] = {"Müller", "García",  "Zhang", "Nakamura", "Kowalski", "Okafor", "Dubois",
                                      "Øster",  "Schmidt", "Patel", "Nguyen",   "Rossi",    "Andersson", "Sánchez"};

class Generator {
 public:
  // Everything is drawn from this one engine, so the order of the calls is part of the data: an
  // added or removed draw changes all values after it.
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  // Both ends are included: uniform(2, 4) gives 2, 3 or 4.
  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  template <class T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    // The array's length is deduced as N; one is taken off because uniform includes its upper end.
    return items[static_cast<std::size_t>(uniform(0, static_cast<int>(N) - 1))];
  }

  // Draws a target length, then adds words until it is reached or the next would pass 150 bytes.
  // The longest word has 16 bytes, so stopping early happens only beyond 133 bytes, well above the
  // minimum of 60.
  std::string title() {
    std::size_t target = static_cast<std::size_t>(uniform(60, 150));
    std::string text;
    // Whole words only, so that no multi-byte character is cut.
    while (text.size() < target) {
      std::string_view word = pick(kWords);
      // The 1 is for the space before the word. At 140 bytes a 9-byte word still fits, making
      // exactly 150, while a 10-byte one ends the title.
      if (text.size() + 1 + word.size() > 150) break;
      if (!text.empty()) text += ' ';
      text += word;
    }
    while (text.size() < 60) text += " x";
    // The cast matters because toupper is undefined for negative values, which the bytes of a
    // character such as α can be where char is signed. In the C locale such bytes stay as they
    // are.
    text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
  }

  // Ends with a full stop and a space, so that summary() can put sentences one after another
  // without a separator.
  std::string sentence() {
    std::string text;
    int words = uniform(8, 16);
    for (int i = 0; i < words; ++i) {
      if (i > 0) text += ' ';
      text += chance(0.08) ? pick(kInlineBits) : pick(kWords);
    }
    text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    text += ". ";
    return text;
  }

  // An HTML abstract of 800 to 2000 bytes in sections of a few sentences.
  std::string summary() {
    // A limit in bytes that includes the closing tag.
    constexpr std::size_t kMax = 2000;
    std::size_t target = static_cast<std::size_t>(uniform(800, static_cast<int>(kMax)));
    std::string text;
    std::size_t head = 0;
    // Sentences still to come in the open paragraph; 0 means that the next one starts a new
    // section.
    int in_paragraph = 0;
    while (text.size() < target) {
      std::string next;
      if (in_paragraph == 0) {
        if (!text.empty()) next += "</p>";
        next += "<p><b>";
        // The headings repeat once used up: with five of them, the sixth section is "Background:"
        // again.
        next += kSectionHeads[head % std::size(kSectionHeads)];
        next += "</b> ";
      }
      next += sentence();
      // The 4 bytes are for the final "</p>". The whole piece is dropped, with any "</p>" at its
      // front, so the last paragraph is still open and the tag added after the loop closes it.
      if (text.size() + next.size() + 4 > kMax) break;
      if (in_paragraph == 0) {
        // Counted only once the sentence is known to fit. A draw of 3 drops to 2 below, because
        // the sentence just added is one of the three.
        ++head;
        in_paragraph = uniform(2, 4);
      }
      text += next;
      --in_paragraph;
    }
    text += "</p>";
    return text;
  }

  std::string authors() {
    int count = uniform(1, 8);
    std::string text;
    for (int i = 0; i < count; ++i) {
      if (i > 0) text += ", ";
      text += pick(kFirstNames);
      text += ' ';
      text += pick(kLastNames);
    }
    return text;
  }

  // Lets make_entry draw floats and raw 32-bit values from the same stream, so that they are as
  // repeatable as the rest.
  std::mt19937& rng() { return rng_; }

 private:
  std::mt19937 rng_;
};

// ASCII lower-casing; bytes of multi-byte characters pass through unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The link between the two generated records: the feed's configuration carries this URL and the
// cache is keyed by it. apply_fetch names its feed the same way.
std::string feed_url(int feed) { return std::string("https://journals.example.org/") + kJournals[feed].abbr + "/feed.rss"; }

constexpr std::int64_t k2025 = 1'735'689'600;  // 2025-01-01T00:00:00Z

// Draws the fields in a fixed order, with optional ones left out at times so that both present and
// absent values get written and read. The caller keeps ids unique by never repeating a serial.
EntryView make_entry(Generator& gen, int feed, int doi_prefix, int serial) {
  EntryView entry;
  char id[96];
  std::snprintf(id, sizeof id, "https://doi.org/10.%05d/%s.2025.%05d", doi_prefix, kJournals[feed].abbr, serial);
  entry.id = id;
  entry.title = gen.title();
  entry.link = entry.id;
  entry.summary = gen.summary();
  entry.author = gen.authors();
  std::int64_t seconds = k2025 + gen.uniform(0, 364 * 86'400);
  // About three in ten times carry a fraction, in whole milliseconds: a draw of 250 becomes
  // 250,000,000 ns. The largest, 999, stays below one second.
  std::uint32_t nanos = gen.chance(0.3) ? static_cast<std::uint32_t>(gen.uniform(1, 999)) * 1'000'000u : 0u;
  entry.published = Timestamp::from_unix(seconds, nanos);
  // The text parts are lower-cased here, while the link goes in as it is.
  entry.corpus = lower(entry.title) + " " + lower(entry.summary) + " " + *entry.link + " " + lower(entry.author);
  // About one article in ten has no score at all, which is not the same as a score of 0.
  if (gen.chance(0.9)) entry.confidence_score = std::uniform_real_distribution<float>(0.0f, 1.0f)(gen.rng());
  if (gen.chance(0.85)) {
    char ref[32];
    std::snprintf(ref, sizeof ref, "ref-%08" PRIx32, static_cast<std::uint32_t>(gen.rng()()));
    entry.ref_id = ref;
  }
  return entry;
}

// The two belong together: each feed in the state has its cache entry under the same URL.
struct Generated {
  AppState state;
  FeedCache cache;
};

Generated generate() {
  Generator gen(kSeed);
  Generated out;
  out.state.device_id = "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab";
  // Runs on across the feeds, from 10000 to 29999, so no two articles share an id and the number
  // keeps five digits.
  int serial = 10'000;
  for (int feed = 0; feed < kFeedCount; ++feed) {
    const std::string url = feed_url(feed);
    out.state.feeds.push_back(FeedConfig{kJournals[feed].name, url, {}, {}});

    CachedEntry cached;
    // 151 days after 1 January is 1 June 2025, the day in last_modified below. The feeds follow
    // one another by a minute.
    cached.fetched_at = Timestamp::from_unix(k2025 + 151 * 86'400 + feed * 60);
    cached.view.title = kJournals[feed].name;
    cached.view.home = std::string("https://journals.example.org/") + kJournals[feed].abbr + "/";
    int doi_prefix = 10'000 + gen.uniform(0, 89'999);
    // Spreads the remainder over the first feeds: 20,000 / 30 is 666 with 20 left, so feeds 0 to
    // 19 get 667 and the other ten 666, which adds up to 20,000.
    int articles = kArticleCount / kFeedCount + (feed < kArticleCount % kFeedCount ? 1 : 0);
    cached.view.entries.reserve(static_cast<std::size_t>(articles));
    for (int i = 0; i < articles; ++i) cached.view.entries.push_back(make_entry(gen, feed, doi_prefix, serial++));
    char etag[48];
    // Has the form of a weak HTTP validator, W/"..." around 16 hexadecimal digits. That is 20
    // characters, well inside the buffer.
    std::snprintf(etag, sizeof etag, "W/\"%08" PRIx32 "%08" PRIx32 "\"", static_cast<std::uint32_t>(gen.rng()()),
                  static_cast<std::uint32_t>(gen.rng()()));
    cached.etag = etag;
    cached.last_modified = "Sun, 01 Jun 2025 08:00:00 GMT";
    cached.max_age_secs = 3600;
    out.cache.emplace(url, std::move(cached));
  }
  return out;
}

// ---- the data folder shared by all benchmarks ----

struct Fixture {
  // Stays empty until the folder exists, which is how main knows whether there is anything to
  // remove.
  fs::path root;           // removed at exit
  fs::path data_dir;       // state.json + feeds_cache.json
  fs::path state_path;
  fs::path cache_path;
  // A folder of its own, because load_or_default is given a folder and not a file, and the small
  // state in data_dir must keep its content.
  fs::path read_ids_dir;   // state.json with 50,000 read ids
  fs::path bare_out_path;  // target of the bare pretty write
  // The state without read ids, as written to state_path. The cache benchmarks load with it.
  AppState state;
  std::uint64_t cache_bytes = 0;
  std::uint64_t read_ids_state_bytes = 0;
};

// Benchmark functions take no argument of ours, so the fixture reaches them through this pointer.
// It refers to a local of main, which outlives the runs.
Fixture* g_fixture = nullptr;

// Both state files go through here; false means the file was not written, and setup then gives up.
bool write_state(const fs::path& path, const AppState& state) {
  return platform::replace_file(path, [&](std::FILE* file) { return write_pretty(file, state); });
}

// Builds the files in the order they depend on each other: the folders, the state and its cache,
// then the state with read ids. The first failure returns false, leaving what was already written
// for main to remove.
bool setup(Fixture& fx) {
  std::string pattern = (fs::temp_directory_path() / "lumenor-bench-XXXXXX").string();
  // mkdtemp writes the final name over the X's in the string, so the pattern has to be a writable
  // buffer.
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return false;
  }
  fx.root = pattern;
  fx.data_dir = fx.root / "data";
  fx.read_ids_dir = fx.root / "read_ids";
  fs::create_directories(fx.data_dir);
  fs::create_directories(fx.read_ids_dir);
  fx.state_path = fx.data_dir / kStateFileName;
  // Derived from the state's path by the program's own function, so the file lies where
  // load_feed_cache is told to look.
  fx.cache_path = cache_path_for(fx.state_path);
  fx.bare_out_path = fx.data_dir / "bare_pretty.json";

  Generated data = generate();
  fx.state = data.state;
  if (!write_state(fx.state_path, data.state)) return false;
  if (!platform::replace_file(fx.cache_path, [&](std::FILE* file) { return write_pretty(file, data.cache); })) {
    return false;
  }
  // Taken from the finished file. It is the byte count behind the load rates and the size
  // BM_SaveFeedCache expects to find again.
  fx.cache_bytes = fs::file_size(fx.cache_path);

  AppState with_reads = data.state;
  Generator gen(kSeed + 1);
  // Tests the size of the set instead of counting rounds, because a random id can come up twice
  // and the repeat adds nothing.
  while (with_reads.read_ids.size() < static_cast<std::size_t>(kReadIdCount)) {
    char id[96];
    std::snprintf(id, sizeof id, "https://doi.org/10.%05d/%s.%d.%05d", gen.uniform(10'000, 99'999),
                  kJournals[gen.uniform(0, kFeedCount - 1)].abbr, gen.uniform(2015, 2025), gen.uniform(0, 99'999));
    with_reads.read_ids.insert(id);
  }
  fs::path read_ids_state = fx.read_ids_dir / kStateFileName;
  if (!write_state(read_ids_state, with_reads)) return false;
  fx.read_ids_state_bytes = fs::file_size(read_ids_state);

  // Sanity of the data, not of timings: the cache must load back as generated.
  LoadedCache loaded = load_feed_cache(fx.state, fx.state_path);
  // Compares the content and the number of views, so that no benchmark measures a load that
  // quietly dropped or changed something.
  if (loaded.feed_cache != data.cache || loaded.feed_views.size() != static_cast<std::size_t>(kFeedCount)) {
    std::fprintf(stderr, "generated cache does not load back unchanged\n");
    return false;
  }
  std::printf("data folder: %s\nfeeds_cache.json: %.1f MB (%d feeds, %d articles)\n"
              "state.json with %d read ids: %.1f MB\n",
              fx.root.c_str(), static_cast<double>(fx.cache_bytes) / 1e6, kFeedCount, kArticleCount, kReadIdCount,
              static_cast<double>(fx.read_ids_state_bytes) / 1e6);
  std::fflush(stdout);
  return true;
}

// Gives an empty string if the file cannot be opened and a shorter one after a short read. The
// callers notice through the parse error that empty or cut-off JSON produces.
std::string read_whole(const fs::path& path) {
  std::string text;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return text;
  text.resize(static_cast<std::size_t>(fs::file_size(path)));
  std::size_t got = std::fread(text.data(), 1, text.size(), file);
  text.resize(got);
  std::fclose(file);
  return text;
}

// Bytes for one iteration; the library turns the total into a rate using the measured time.
void set_bytes(benchmark::State& st, std::uint64_t per_iteration) {
  st.SetBytesProcessed(static_cast<std::int64_t>(per_iteration) * st.iterations());
}

// ---- benchmarks ----

// Read, parse, build records and merge the per-feed views. Freeing the result
// is kept out of the timing.
void BM_LoadFeedCache(benchmark::State& st) {
  const Fixture& fx = *g_fixture;
  for (auto _ : st) {
    // On the heap so that the delete can stand inside the paused part. A local would be destroyed
    // at the end of the loop body, after timing has resumed.
    auto* loaded = new LoadedCache(load_feed_cache(fx.state, fx.state_path));
    benchmark::DoNotOptimize(loaded);
    st.PauseTiming();
    if (loaded->feed_cache.size() != static_cast<std::size_t>(kFeedCount)) st.SkipWithError("cache did not load");
    delete loaded;
    st.ResumeTiming();
  }
  set_bytes(st, fx.cache_bytes);
}

// Atomic pretty write: temporary file, fsync, rename, folder fsync, on the
// writer thread; the timing waits for it.
void BM_SaveFeedCache(benchmark::State& st) {
  const Fixture& fx = *g_fixture;
  // The cache is loaded once before the loop, so only the saving is timed.
  LumenorApp app(LoadedState{fx.state, fx.state_path}, load_feed_cache(fx.state, fx.state_path));
  for (auto _ : st) {
    app.save_feed_cache();
    app.wait_for_saves();
  }
  // The save rewrites the file the other benchmarks read; it must not change.
  if (fs::file_size(app.cache_path) != fx.cache_bytes) st.SkipWithError("saved cache differs in size");
  set_bytes(st, fs::file_size(app.cache_path));
}

void BM_LoadOrDefault50kReadIds(benchmark::State& st) {
  const Fixture& fx = *g_fixture;
  for (auto _ : st) {
    auto* loaded = new Outcome<LoadedState>(load_or_default(fx.read_ids_dir));
    benchmark::DoNotOptimize(loaded);
    st.PauseTiming();
    // The outcome is tested first, since the state inside may be looked at only after a successful
    // load.
    if (!*loaded || (*loaded)->state.read_ids.size() != static_cast<std::size_t>(kReadIdCount)) {
      st.SkipWithError("state did not load");
    }
    delete loaded;
    st.ResumeTiming();
  }
  set_bytes(st, fx.read_ids_state_bytes);
}

// Baseline: read the file into a string, then parse it into a DOM with default
// flags. The freeing of the document is kept out of the timing, as above.
void BM_RapidJsonBareParse(benchmark::State& st) {
  const Fixture& fx = *g_fixture;
  for (auto _ : st) {
    auto* text = new std::string(read_whole(fx.cache_path));
    auto* doc = new rapidjson::Document;
    // This parse copies the strings it needs out of the text and leaves the text unchanged, unlike
    // an in-place one.
    doc->Parse(text->data(), text->size());
    benchmark::DoNotOptimize(doc);
    st.PauseTiming();
    if (doc->HasParseError()) st.SkipWithError("parse failed");
    delete doc;
    delete text;
    st.ResumeTiming();
  }
  set_bytes(st, fx.cache_bytes);
}

// The same parse without the file read, to show the read's share.
void BM_RapidJsonBareParseInMemory(benchmark::State& st) {
  const Fixture& fx = *g_fixture;
  // Read once for all iterations, which works because Parse does not modify its input.
  const std::string text = read_whole(fx.cache_path);
  for (auto _ : st) {
    auto* doc = new rapidjson::Document;
    doc->Parse(text.data(), text.size());
    benchmark::DoNotOptimize(doc);
    st.PauseTiming();
    if (doc->HasParseError()) st.SkipWithError("parse failed");
    delete doc;
    st.ResumeTiming();
  }
  set_bytes(st, fx.cache_bytes);
}

// Baseline: a parsed document written with PrettyWriter (two-space indent)
// through a 64 KiB FileWriteStream to a file in the same folder. With
// `sync` set it is also fsynced before closing, as the atomic save does.
void bare_pretty_write(benchmark::State& st, bool sync) {
  const Fixture& fx = *g_fixture;
  // Reading and parsing come before the loop, so the time covers opening, writing and closing the
  // output only.
  const std::string text = read_whole(fx.cache_path);
  rapidjson::Document doc;
  doc.Parse(text.data(), text.size());
  if (doc.HasParseError()) {
    st.SkipWithError("parse failed");
    return;
  }
  // Static, to keep 64 KiB off the stack. The two benchmarks that use it run one after the other,
  // so they can share it.
  static char buffer[1 << 16];
  for (auto _ : st) {
    std::FILE* file = std::fopen(fx.bare_out_path.c_str(), "wb");
    if (file == nullptr) {
      st.SkipWithError("cannot open output");
      // SkipWithError only records the failure; leaving the loop takes this break.
      break;
    }
    rapidjson::FileWriteStream stream(file, buffer, sizeof buffer);
    rapidjson::PrettyWriter<rapidjson::FileWriteStream> writer(stream);
    writer.SetIndent(' ', 2);
    doc.Accept(writer);
    // Hands what is left in the 64 KiB buffer to the FILE, which has to happen before it is
    // closed.
    stream.Flush();
    if (sync) ::fsync(::fileno(file));
    std::fclose(file);
  }
  set_bytes(st, fs::file_size(fx.bare_out_path));
}

// One feed's fetch of 2,000 new articles applied to the 20,000-article cache,
// as the interface thread does at the start of a frame. `wait` also waits for
// the cache's write, which is what a save on the interface thread would cost:
// the same-run baseline. The longest block is reported as `longest_ms`.
void apply_fetch(benchmark::State& st, bool wait) {
  const Fixture& fx = *g_fixture;
  // Written elsewhere: the other benchmarks read the generated cache.
  LoadedCache cache = load_feed_cache(fx.state, fx.state_path);
  // Set before the application is built from the cache, so that its saves go to this path from the
  // start.
  cache.cache_path = fx.root / "apply" / kCacheFileName;
  fs::create_directories(cache.cache_path.parent_path());
  LumenorApp app(LoadedState{fx.state, fx.root / "apply" / kStateFileName}, std::move(cache));
  Generator gen(kSeed + 2);
  double longest = 0;
  int round = 0;
  for (auto _ : st) {
    // Building the articles and their character set takes time that belongs to the worker and not
    // to the interface thread, so it is left out.
    st.PauseTiming();
    FeedView view{kJournals[0].name, std::nullopt, {}};
    // Each round has its own range of serials: 900000 to 901999 in round 0, 902000 to 903999 in
    // round 1. The articles are therefore new every time and never clash with the cache's 10000 to
    // 29999.
    for (int i = 0; i < 2'000; ++i) view.entries.push_back(make_entry(gen, 0, 10'001, 900'000 + round * 2'000 + i));
    // The round advances here, after the serials above have used it, so the tag differs in each
    // answer too.
    NewHttpHeaders headers{"\"v" + std::to_string(round++) + "\"", std::nullopt, 3600};
    // The worker collects the answer's characters, as for every fetch.
    CodePointSet code_points;
    // Must come before the answer is put together, because the view is moved into it.
    add_article_text(code_points, view);
    answer::FeedFetched fetched{std::move(view), {{feed_url(0), std::move(headers)}}, 0, false, {feed_url(0)}, {}, {}, std::move(code_points), false};
    // Lets the previous round's write finish while the clock is stopped; otherwise it could still
    // be running during the timed part.
    app.wait_for_saves();
    st.ResumeTiming();
    // A clock of its own, because the benchmark reports an average over the iterations and a
    // single long block would disappear in it.
    const auto start = std::chrono::steady_clock::now();
    app.apply_response(std::move(fetched));
    if (wait) app.wait_for_saves();
    longest = std::max(longest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  // Without `wait` the last round's write may still be under way. It is waited for here, outside
  // the timing and before the application goes out of scope.
  app.wait_for_saves();
  st.counters["longest_ms"] = longest;
}

// This and the next differ only in `wait`, so the gap between their times is what the interface
// thread is spared.
void BM_ApplyFetchWithSaveOffTheInterfaceThread(benchmark::State& st) { apply_fetch(st, false); }
void BM_ApplyFetchWaitingForTheSave(benchmark::State& st) { apply_fetch(st, true); }

void BM_RapidJsonBarePrettyWrite(benchmark::State& st) { bare_pretty_write(st, false); }
void BM_RapidJsonBarePrettyWriteFsync(benchmark::State& st) { bare_pretty_write(st, true); }

// A fixed count in place of the library's own search for one, which would repeat these slow file
// operations more often. It also bounds apply_fetch to five rounds, or 10,000 added articles.
constexpr int kIterations = 5;

// Benchmarks run in the order registered here, so the parse baselines further down read the cache
// file as BM_SaveFeedCache rewrote it. That is why its size check matters to them.
BENCHMARK(BM_LoadFeedCache)->Unit(benchmark::kMillisecond)->Iterations(kIterations);
BENCHMARK(BM_SaveFeedCache)->Unit(benchmark::kMillisecond)->Iterations(kIterations);
BENCHMARK(BM_ApplyFetchWithSaveOffTheInterfaceThread)->Unit(benchmark::kMillisecond)->Iterations(kIterations);
BENCHMARK(BM_ApplyFetchWaitingForTheSave)->Unit(benchmark::kMillisecond)->Iterations(kIterations);
BENCHMARK(BM_LoadOrDefault50kReadIds)->Unit(benchmark::kMillisecond)->Iterations(kIterations);
BENCHMARK(BM_RapidJsonBareParse)->Unit(benchmark::kMillisecond)->Iterations(kIterations);
BENCHMARK(BM_RapidJsonBareParseInMemory)->Unit(benchmark::kMillisecond)->Iterations(kIterations);
BENCHMARK(BM_RapidJsonBarePrettyWrite)->Unit(benchmark::kMillisecond)->Iterations(kIterations);
BENCHMARK(BM_RapidJsonBarePrettyWriteFsync)->Unit(benchmark::kMillisecond)->Iterations(kIterations);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Comes before setup, so a mistyped option ends the program before any folder is made.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Fixture fixture;
  g_fixture = &fixture;
  int status = 0;
  // A failed setup skips the benchmarks but does not return, so a half-filled folder is still
  // removed below.
  if (setup(fixture)) {
    benchmark::RunSpecifiedBenchmarks();
  } else {
    std::fprintf(stderr, "setup failed\n");
    status = 1;
  }
  benchmark::Shutdown();
  std::error_code ignored;
  // The error code keeps a failed removal from throwing, and it does not change the exit status.
  // The root is empty if the folder was never made.
  if (!fixture.root.empty()) fs::remove_all(fixture.root, ignored);
  return status;
}
