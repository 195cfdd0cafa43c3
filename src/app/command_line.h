#pragma once

// What the program does when started with arguments: work without a window.

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace lumenor {

// Runs `--import-opml FILE` or `--export-opml FILE` against the state in
// `data_dir` and returns the exit status; nothing when neither is given and
// the window should open. Other arguments are named on standard error and
// ignored. An import refuses a folder that a running program holds.
std::optional<int> run_command_line(std::span<const std::string_view> arguments,
                                    std::optional<std::filesystem::path> data_dir);

}  // namespace lumenor
