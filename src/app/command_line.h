#pragma once

// What the program does when started with arguments: work without a window.

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace lumenor {

// Runs `--import-opml FILE`, `--export-opml FILE`, `--export-library FILE
// [--all]` or `--export-citations FORMAT FILE [--starred | --topic NAME]`
// against the state (and the library or the feed cache) in `data_dir` and
// returns the exit status: 0, 1 on failure, 2 on wrong usage; nothing when
// none is given and the window should open. Other arguments are named on standard error and
// ignored. An import refuses a folder that a running program holds.
std::optional<int> run_command_line(std::span<const std::string_view> arguments,
                                    std::optional<std::filesystem::path> data_dir);

}  // namespace lumenor
