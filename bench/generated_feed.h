#pragma once

// One feed of generated journal articles for the benchmarks, kept in memory,
// and an application with those articles loaded.
//
// The shared generator script (LUMENOR_GEN_FEEDS, set by the build) writes a
// feed cache that is read back; when the script is missing or fails, a small
// deterministic generator here makes articles of the same kind instead.

#include <stdlib.h>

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
#include <system_error>
#include <string_view>
#include <utility>
#include <vector>

#include "app/lumenor_app.h"
#include "models/records.h"

namespace lumenor::bench {

inline constexpr int kGeneratedArticles = 20'000;

// What the generator script writes to standard output when run with
// `arguments`; empty when it fails.
inline std::string generator_output(const std::string& arguments) {
  const std::string command = "python3 '" LUMENOR_GEN_FEEDS "' " + arguments;
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[1 << 16];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    if (::pclose(pipe) != 0) output.clear();
  }
  return output;
}

namespace detail {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::optional<FeedView> generate_with_script(const std::filesystem::path& folder, int articles) {
  const std::filesystem::path script = LUMENOR_GEN_FEEDS;
  if (!std::filesystem::exists(script)) return std::nullopt;
  const std::filesystem::path output = folder / "feeds_cache.json";
  const std::string command = "python3 '" + script.string() + "' --format cache --feeds 1 --items " +
                              std::to_string(articles) + " -o '" + output.string() + "'";
  if (std::system(command.c_str()) != 0) return std::nullopt;
  auto cache = from_json<FeedCache>(read_file(output));
  if (!cache || cache.value().size() != 1) return std::nullopt;
  return std::move(cache.value().begin()->second.view);
}

// Sentences of the same kind as the script's, about 1.5 KB of corpus each.
// Dates and scores come from the position, so the words drawn stay the same.
inline FeedView generate_here(int articles) {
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
  for (int i = 0; i < articles; ++i) {
    EntryView entry;
    entry.id = "https://doi.org/10.1000/gen." + std::to_string(i);
    entry.link = entry.id;
    for (int w = 0; w < 12; ++w) entry.title += std::string(w ? " " : "") + kWords[word(random)];
    for (int w = 0; w < 180; ++w) entry.summary += std::string(w ? " " : "") + kWords[word(random)];
    entry.corpus = entry.title + " " + entry.summary + " " + *entry.link;
    entry.published = Timestamp::from_unix(1'748'736'000 - static_cast<std::int64_t>(i % 997) * 3'607);
    if (i % 5 != 0) entry.confidence_score = static_cast<float>(i * 37 % 101) / 100.0f;
    view.entries.push_back(std::move(entry));
  }
  return view;
}

}  // namespace detail

// The articles of one generated feed, from the script when it runs, else from
// the generator here (saying so on stderr).
inline FeedView generated_feed(int articles = kGeneratedArticles) {
  std::string pattern = (std::filesystem::temp_directory_path() / "lumenor-bench-XXXXXX").string();
  std::optional<FeedView> view;
  if (::mkdtemp(pattern.data()) != nullptr) {
    view = detail::generate_with_script(pattern, articles);
    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);
  }
  if (!view) {
    std::fprintf(stderr, "generator script unavailable; generating articles in C++\n");
    view = detail::generate_here(articles);
  }
  return std::move(*view);
}

struct LoadedApp {
  std::unique_ptr<LumenorApp> app;
  // The corpora of feed 0, in order, for baselines that scan them directly.
  std::vector<std::string_view> corpora;
};

// An application with the given feeds, the articles loaded in each of them
// and every third article marked read.
inline LoadedApp load_app(FeedView view, std::vector<FeedConfig> feeds) {
  LoadedApp loaded;
  loaded.app =
      std::make_unique<LumenorApp>(LoadedState{AppState{}, "/tmp/lumenor-bench/state.json"}, LoadedCache{});
  LumenorApp& app = *loaded.app;
  for (std::size_t i = 0; i < view.entries.size(); i += 3) app.state.read_ids.insert(view.entries[i]->id);
  for (FeedIndex feed = 1; feed < feeds.size(); ++feed) app.articles.feed_views[feed] = view;
  app.articles.feed_views[0] = std::move(view);
  app.state.feeds = std::move(feeds);
  for (const EntryView& entry : app.articles.feed_views[0].entries) loaded.corpora.push_back(entry.corpus);
  return loaded;
}

}  // namespace lumenor::bench
