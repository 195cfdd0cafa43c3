#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace lumenor::platform {

// One face of an installed font: its file and its index in a collection.
struct FontFace {
  std::filesystem::path file;
  int index = 0;
};

// The face of an installed font family, as fontconfig matches it; absent
// when fontconfig only offers a substitute from another family.
std::optional<FontFace> find_font(const std::string& family);
std::optional<std::filesystem::path> find_font_file(const std::string& family);

}  // namespace lumenor::platform
