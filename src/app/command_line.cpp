#include "app/command_line.h"

#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "app/csl_json.h"
#include "app/library.h"
#include "app/opml.h"
#include "app/persistence.h"
#include "platform/files.h"

namespace lumenor {
namespace {

constexpr const char* kUsage =
    "Usage: lumenor [--import-opml FILE | --export-opml FILE | --export-library FILE [--all]]";

int finish(bool ok, const std::string& status) {
  std::fprintf(ok ? stdout : stderr, "%s\n", status.c_str());
  return ok ? 0 : 1;
}

bool is_option(std::string_view argument) {
  return argument == "--import-opml" || argument == "--export-opml" || argument == "--export-library";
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
    if (all || article.kept) articles.push_back({std::move(article.entry), std::move(article.note)});
  }
  if (!platform::replace_file(file, to_csl_json(articles) + "\n")) {
    return finish(false, "Library export failed: could not write " + quoted_path(file));
  }
  return finish(true, "Exported " + std::to_string(articles.size()) + " article(s) to " + quoted_path(file) + ".");
}

}  // namespace

std::optional<int> run_command_line(std::span<const std::string_view> arguments,
                                    std::optional<std::filesystem::path> data_dir) {
  std::size_t option = 0;
  while (option < arguments.size() && !is_option(arguments[option])) ++option;
  if (option == arguments.size()) {
    note_ignored(arguments);
    return std::nullopt;
  }
  const bool library = arguments[option] == "--export-library";
  if (option + 1 >= arguments.size() || (library && arguments[option + 1].starts_with("--"))) {
    std::fprintf(stderr, "%s\n", kUsage);
    return 2;
  }
  // The library's export takes "--all" after its file.
  const bool all = library && option + 2 < arguments.size() && arguments[option + 2] == "--all";
  const std::size_t used = all ? 3 : 2;
  std::vector<std::string_view> ignored(arguments.begin(), arguments.begin() + static_cast<std::ptrdiff_t>(option));
  ignored.insert(ignored.end(), arguments.begin() + static_cast<std::ptrdiff_t>(option + used), arguments.end());
  note_ignored(ignored);

  const bool importing = arguments[option] == "--import-opml";
  // A running program would write its own feeds over the import at its next
  // save: the folder's lock, which it holds, says whether one runs.
  if (importing && data_dir) {
    std::error_code ignored_error;
    std::filesystem::create_directories(*data_dir, ignored_error);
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
  if (imported && imported->added > 0) {
    if (!save_state_file(loaded->state_path, loaded->state)) {
      return finish(false, "OPML import failed: could not write " + quoted_path(loaded->state_path));
    }
    // Without it the new feeds would wait, unread, until each is selected.
    const std::filesystem::path marker = loaded->state_path.parent_path() / kRefreshAtStartFileName;
    if (!platform::replace_file(marker, std::string_view())) {
      std::fprintf(stderr, "Could not write %s; refresh the feeds once the program runs.\n",
                   quoted_path(marker).c_str());
    }
  }
  return finish(imported.ok(), opml_import_status(imported, file));
}

}  // namespace lumenor
