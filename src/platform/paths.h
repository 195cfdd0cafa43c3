#pragma once

#include <filesystem>
#include <optional>

namespace lumenor::platform {

// The per-user data folder of the program:
//   Linux    $XDG_DATA_HOME/lumenor, else ~/.local/share/lumenor
//   Windows  %APPDATA%\example\Lumenor\data
//   macOS    ~/Library/Application Support/com.example.Lumenor
// Absent when the platform cannot tell where the user's home is.
std::optional<std::filesystem::path> data_dir();

// The user's home folder; absent when the platform cannot tell.
std::optional<std::filesystem::path> home_dir();

}  // namespace lumenor::platform
