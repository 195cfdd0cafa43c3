/*
 * Handles a start with arguments: checks their shape, loads the saved state, then imports or
 * exports an OPML file and prints the outcome. The exit status is 0 on success, 1 when loading,
 * reading or writing fails, and 2 for wrong usage, which is checked before any state is loaded.
 */
#include "app/command_line.h"

#include <cstdio>
#include <string>

#include "app/opml.h"
#include "app/persistence.h"

namespace lumenor {
namespace {

constexpr const char* kUsage = "Usage: lumenor [--import-opml FILE | --export-opml FILE]";

int finish(bool ok, const std::string& status) {
  std::fprintf(ok ? stdout : stderr, "%s\n", status.c_str());
  return ok ? 0 : 1;
}

}  // namespace

std::optional<int> run_command_line(std::span<const std::string_view> arguments,
                                    std::optional<std::filesystem::path> data_dir) {
  if (arguments.empty()) return std::nullopt;
  const bool importing = arguments[0] == "--import-opml";
  if (arguments.size() != 2 || !(importing || arguments[0] == "--export-opml")) {
    std::fprintf(stderr, "%s\n", kUsage);
    return 2;
  }
  auto loaded = load_or_default(std::move(data_dir));
  if (!loaded) {
    std::fprintf(stderr, "Failed to start: %s\n", loaded.failure().full().c_str());
    return 1;
  }
  const std::filesystem::path file = expand_home(arguments[1]);
  if (!importing) {
    auto exported = export_opml_file(loaded->state.feeds, file);
    return finish(exported.ok(), opml_export_status(exported, file));
  }
  auto imported = import_opml_file(loaded->state.feeds, file);
  // Only an import that added feeds rewrites the state. If that write fails the import counts as
  // failed, because the new feeds exist in memory alone.
  if (imported && imported->added > 0 && !save_state_file(loaded->state_path, loaded->state)) {
    return finish(false, "OPML import failed: could not write " + quoted_path(loaded->state_path));
  }
  return finish(imported.ok(), opml_import_status(imported, file));
}

}  // namespace lumenor
