#pragma once

// A consistent copy of a running server's database, for the operator:
// lumenor-companion backup FILE.

#include <filesystem>

#include "models/outcome.h"

namespace lumenor::companion {

// Copies companion.db of the data folder to `destination` with SQLite's
// online backup: one snapshot, taken in a single step so that the server's
// writes meanwhile neither block it nor make it start over. The copy is one
// self-contained file, checked, and appears at `destination` only whole. The
// number of pages copied, or why it failed.
Outcome<int> back_up_database(const std::filesystem::path& data_dir, const std::filesystem::path& destination);

}  // namespace lumenor::companion
