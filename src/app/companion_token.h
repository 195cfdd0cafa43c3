#pragma once

// The token the companion knows this user by. It lives in a file of its own
// beside state.json, readable by the user only, and never in state.json,
// which is pushed to the companion.

#include <filesystem>
#include <string>
#include <string_view>

#include "models/outcome.h"

namespace lumenor {

inline constexpr std::string_view kCompanionTokenFileName = "companion_token";

// companion_token beside the state file.
std::filesystem::path companion_token_path(const std::filesystem::path& state_path);

// The stored token without surrounding white space; "" when there is none.
// A file that others may read is made the owner's alone.
std::string read_companion_token(const std::filesystem::path& path);

// Stores the token with owner-only permissions (0600), or removes the file
// for an empty one.
Outcome<Unit> write_companion_token(const std::filesystem::path& path, std::string_view token);

// What the interface shows of a token: never more than its last four characters.
std::string masked_token(std::string_view token);

}  // namespace lumenor
