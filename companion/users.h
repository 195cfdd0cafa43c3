#pragma once

// The people a companion on a network lets in: each has a name and a token,
// of which only a hash is kept. `lumenor-companion user ...` manages them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/storage.h"

namespace lumenor::companion {

// A new token: 32 random bytes as 64 hexadecimal digits.
std::string new_token();
// What is stored of a token: its 32-byte BLAKE2b hash in hexadecimal.
std::string token_hash(std::string_view token);

// Whether `host` is one that only this machine can reach: a 127.0.0.0/8 or
// ::1 address, or the name localhost.
bool is_loopback_host(std::string_view host);

// Why `name` cannot be a user's name, if it cannot: it is also a sync key,
// so no surrounding white space, no control characters, at most kMaxKeyBytes.
std::optional<std::string> user_name_refusal(std::string_view name);

// Runs `user add [--admin] NAME`, `user token NAME`, `user remove NAME` or
// `user list` (the arguments after "user", with `--data DIR` anywhere, else
// `default_data_dir`) on the companion's database, or on the PostgreSQL
// database when one is given. A new token goes alone to
// standard output, everything else to standard error. The exit status: 0,
// 1 on failure, 2 for a usage mistake.
int run_user_command(const std::vector<std::string_view>& arguments,
                     const std::optional<std::filesystem::path>& default_data_dir,
                     const std::optional<PostgresSettings>& database = std::nullopt);

}  // namespace lumenor::companion
