#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace lumenor::platform {

// The file of an installed font family, as fontconfig matches it; absent
// when fontconfig only offers a substitute from another family.
std::optional<std::filesystem::path> find_font_file(const std::string& family);

}  // namespace lumenor::platform
