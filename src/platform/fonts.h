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

// A regular, upright, outline face that has a glyph for `code_point`: a Noto
// Sans face before a Noto Serif one, those before other families, and the
// shortest family name among equals ("Noto Sans Tamil" before "Noto Sans
// Tamil Supplement"). Colour bitmap faces are skipped: they have no outlines
// to rasterise. Absent when no installed font covers the character.
std::optional<FontFace> find_font_for(char32_t code_point);

}  // namespace lumenor::platform
