/*
 * Handles the start arguments that do their work without opening a window. The first recognised
 * option picks the branch: the citation export checks what follows it strictly, while the OPML and
 * library options take a file and have leftover arguments named as ignored. Arguments are checked
 * before the state is loaded, so wrong usage ends with status 2 and touches nothing. After that,
 * the exports and the import report through finish, which turns the result into a message and
 * status 0 or 1. An import also takes the folder's lock before it loads the state it will change
 * and save.
 */
#include "app/command_line.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "app/citations.h"
#include "app/csl_json.h"
#include "app/library.h"
#include "app/lumenor_app.h"
#include "app/opml.h"
#include "app/persistence.h"
#include "platform/files.h"

namespace lumenor {
namespace {

constexpr const char* kUsage =
    "Usage: lumenor [--import-opml FILE | --export-opml FILE | --export-library FILE [--all] |\n"
    "                --export-citations bibtex|ris|csl-json FILE [--starred | --topic NAME]]";

// Success goes to standard output and failure to standard error, so a script can tell them apart
// by stream as well as by status.
int finish(bool ok, const std::string& status) {
  std::fprintf(ok ? stdout : stderr, "%s\n", status.c_str());
  return ok ? 0 : 1;
}

constexpr std::string_view kExportCitations = "--export-citations";

// An option that run_command_line handles must be listed here too, or it counts as unknown and the
// window opens instead.
bool is_option(std::string_view argument) {
  return argument == "--import-opml" || argument == "--export-opml" || argument == "--export-library" ||
         argument == kExportCitations;
}

int usage() {
  std::fprintf(stderr, "%s\n", kUsage);
  return 2;
}

// What --export-citations was asked for.
struct CitationExport {
  CitationFormat format = CitationFormat::BibTeX;
  std::filesystem::path file;
  bool starred = false;
  std::optional<std::string> topic;
};

// Takes what follows the option: format, file, then at most one scope. "ris out.ris --topic
// Optics" gives a topic request, while "ris out.ris --starred --topic Optics" has three scope
// arguments, matches no case and returns nothing, which the caller answers with the usage text.
std::optional<CitationExport> parse_citation_export(std::span<const std::string_view> rest) {
  if (rest.size() < 2) return std::nullopt;
  const std::optional<CitationFormat> format = citation_format_named(rest[0]);
  if (!format || rest[1].empty()) return std::nullopt;
  CitationExport request{*format, expand_home(rest[1]), false, std::nullopt};
  // The size check above makes this offset valid. With exactly two arguments the scope is empty,
  // and the request covers the articles of all feeds.
  const std::span<const std::string_view> scope = rest.subspan(2);
  if (scope.size() == 1 && scope[0] == "--starred") {
    request.starred = true;
  } else if (scope.size() == 2 && scope[0] == "--topic" && !scope[1].empty()) {
    request.topic = std::string(scope[1]);
  } else if (!scope.empty()) {
    return std::nullopt;
  }
  return request;
}

// The articles a topic selects in every feed that has a topic of that name,
// feed after feed; false when no feed has one.
bool topic_entries(LumenorApp& app, const std::string& topic, EntryList& entries) {
  // Set by the topic's existence, not by its matches, so a topic that selects no article still
  // succeeds with an empty list.
  bool found = false;
  // An article carried by several feeds is added once, at its place in the first of them.
  std::set<std::string, std::less<>> seen;
  for (FeedIndex feed = 0; feed < app.state.feeds.size(); ++feed) {
    const auto& topics = app.state.feeds[feed].topics;
    if (std::none_of(topics.begin(), topics.end(), [&](const TopicRule& rule) { return rule.label == topic; })) continue;
    found = true;
    app.state.selected_feed = feed;
    // The list filter reads the topic from here and looks it up by label in the feed being listed,
    // so each feed applies its own rule of that name.
    app.list.selected_topic = topic;
    // The list returned is a cache that the next feed's call overwrites. The pointers copied out
    // of it stay good, since they point at the loaded articles and not into the cache.
    for (const EntryView* entry : app.filtered_sorted_entries(feed)) {
      if (seen.insert(entry->id).second) entries.push_back(entry);
    }
  }
  return found;
}

// Every article of every feed (one per paper), the starred ones, or a topic's,
// from the feed cache as the program would show them.
int export_citations(LoadedState loaded, const CitationExport& request) {
  // The cache is read while `loaded` still holds the state and its path, because the next line
  // moves it into the app. The app must then outlive `entries`, which points into it.
  LoadedCache cache = load_feed_cache(loaded.state, loaded.state_path);
  LumenorApp app(std::move(loaded), std::move(cache));
  EntryList entries;
  if (request.starred) {
    entries = app.starred_entries();
  } else if (request.topic) {
    if (!topic_entries(app, *request.topic, entries)) {
      return finish(false, "Citation export failed: no feed has a topic named \"" + *request.topic + "\"");
    }
  } else {
    entries = app.all_feeds_entries();
  }
  const std::string text = citations_text(request.format, app.cited_articles(entries));
  if (!platform::replace_file(request.file, text)) {
    return finish(false, "Citation export failed: could not write " + quoted_path(request.file));
  }
  // Only a count of exactly 1 takes the singular. An empty selection still writes the file and
  // reports "0 citations".
  return finish(true, "Exported " + std::to_string(entries.size()) + (entries.size() == 1 ? " citation" : " citations") +
                          " to " + quoted_path(request.file) + ".");
}


// Launchers and the restart after an update pass arguments of their own:
// they are named on standard error and otherwise ignored.
void note_ignored(std::span<const std::string_view> arguments) {
  if (arguments.empty()) return;
  std::string text = "Ignoring unknown argument";
  if (arguments.size() > 1) text += 's';
  text += ':';
  for (std::string_view argument : arguments) {
    text += ' ';
    text += argument;
  }
  std::fprintf(stderr, "%s\n", text.c_str());
}

// The kept articles (or all) of the library beside the state, as CSL-JSON.
int export_library(const LoadedState& loaded, const std::filesystem::path& file, bool all) {
  Library library(loaded.state_path.parent_path() / kLibraryFileName);
  // The marks as state.json has them now decide what is kept.
  library.sync_marks(std::make_shared<const AppState>(loaded.state));
  auto exported = library.export_articles();
  if (!exported) return finish(false, "Library export failed: " + exported.failure().full());
  std::vector<CslArticle> articles;
  for (Library::ExportedArticle& article : exported.value()) {
    // The third field is the journal. It is left empty here, so these items carry no
    // container-title.
    if (all || article.kept) articles.push_back({std::move(article.entry), std::move(article.note), {}});
  }
  if (!platform::replace_file(file, to_csl_json(articles) + "\n")) {
    return finish(false, "Library export failed: could not write " + quoted_path(file));
  }
  return finish(true, "Exported " + std::to_string(articles.size()) + " article(s) to " + quoted_path(file) + ".");
}

}  // namespace

std::optional<int> run_command_line(std::span<const std::string_view> arguments,
                                    std::optional<std::filesystem::path> data_dir) {
  // Finds the first known option wherever it stands. In "--foo --export-opml a.opml --bar" it is
  // at index 1, and "--foo" and "--bar" end up among the ignored arguments.
  std::size_t option = 0;
  while (option < arguments.size() && !is_option(arguments[option])) ++option;
  if (option == arguments.size()) {
    note_ignored(arguments);
    return std::nullopt;
  }
  if (arguments[option] == kExportCitations) {
    // Only arguments before the option are forgiven here; whatever follows it must parse in full.
    note_ignored(arguments.first(option));
    const std::optional<CitationExport> request = parse_citation_export(arguments.subspan(option + 1));
    if (!request) return usage();
    auto loaded = load_or_default(std::move(data_dir));
    if (!loaded) {
      std::fprintf(stderr, "Failed to start: %s\n", loaded.failure().full().c_str());
      return 1;
    }
    return export_citations(std::move(loaded.value()), *request);
  }
  const bool library = arguments[option] == "--export-library";
  // Without the second test, "--export-library --all" would write a file named "--all".
  if (option + 1 >= arguments.size() || (library && arguments[option + 1].starts_with("--"))) return usage();
  // The library's export takes "--all" after its file.
  const bool all = library && option + 2 < arguments.size() && arguments[option + 2] == "--all";
  // The option and its file make 2, and "--all" makes 3. Both were checked against the size above,
  // so `option + used` is never past the end.
  const std::size_t used = all ? 3 : 2;
  std::vector<std::string_view> ignored(arguments.begin(), arguments.begin() + static_cast<std::ptrdiff_t>(option));
  ignored.insert(ignored.end(), arguments.begin() + static_cast<std::ptrdiff_t>(option + used), arguments.end());
  note_ignored(ignored);

  const bool importing = arguments[option] == "--import-opml";
  // A running program would write its own feeds over the import at its next
  // save: the folder's lock, which it holds, says whether one runs.
  if (importing && data_dir) {
    // The folder may not exist yet, and the lock file has to be created inside it.
    std::error_code ignored_error;
    std::filesystem::create_directories(*data_dir, ignored_error);
    // Locked before the state is read, so that no other holder of the lock can save between the
    // read and the write below.
    if (!platform::lock_folder_for_process(*data_dir, kInstanceLockFileName)) {
      return finish(false, "OPML import failed: Lumenor is running on " + quoted_path(*data_dir) +
                               "; close it and import again");
    }
  }
  auto loaded = load_or_default(std::move(data_dir));
  if (!loaded) {
    std::fprintf(stderr, "Failed to start: %s\n", loaded.failure().full().c_str());
    return 1;
  }
  const std::filesystem::path file = expand_home(arguments[option + 1]);
  if (library) return export_library(*loaded, file, all);
  if (!importing) {
    auto exported = export_opml_file(loaded->state.feeds, file);
    return finish(exported.ok(), opml_export_status(exported, file));
  }
  auto imported = import_opml_file(loaded->state.feeds, file);
  // An import that adds no feed leaves the state file as it was and asks for no refresh.
  if (imported && imported->added > 0) {
    if (!save_state_file(loaded->state_path, loaded->state)) {
      return finish(false, "OPML import failed: could not write " + quoted_path(loaded->state_path));
    }
    // Without it the new feeds would wait, unread, until each is selected.
    const std::filesystem::path marker = loaded->state_path.parent_path() / kRefreshAtStartFileName;
    // The feeds are already saved at this point, so a missing marker is only mentioned and the
    // import still counts as done.
    if (!platform::replace_file(marker, std::string_view())) {
      std::fprintf(stderr, "Could not write %s; refresh the feeds once the program runs.\n",
                   quoted_path(marker).c_str());
    }
  }
  return finish(imported.ok(), opml_import_status(imported, file));
}

}  // namespace lumenor
