#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "models/outcome.h"

namespace lumenor::platform {

// Replaces `target` with what `produce` writes, so that a crash, a kill or a
// full disk leaves either the previous file or the new one, never a part:
// the bytes go to a temporary file in the same folder, which is flushed,
// synced and renamed over the target, and the folder is synced.
// `produce` returns false to abandon the write. Returns true on success.
bool replace_file(const std::filesystem::path& target, const std::function<bool(std::FILE*)>& produce);
bool replace_file(const std::filesystem::path& target, std::string_view contents);

// The whole file as bytes, or the system's message for the failure.
Outcome<std::string> read_file(const std::filesystem::path& path);

}  // namespace lumenor::platform
