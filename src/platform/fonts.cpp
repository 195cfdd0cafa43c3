/*
 * Resolves a family name to a font file through fontconfig: the name is parsed into a pattern,
 * filled out by the configuration's rules and defaults, and the best match counts only if it
 * belongs to that family.
 */
#include "platform/fonts.h"

#include <fontconfig/fontconfig.h>

#include <memory>
#include <string_view>

namespace lumenor::platform {
namespace {

struct PatternFree {
  void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};
using Pattern = std::unique_ptr<FcPattern, PatternFree>;

}  // namespace

std::optional<FontFace> find_font(const std::string& family) {
  if (!FcInit()) return std::nullopt;
  Pattern pattern(FcNameParse(reinterpret_cast<const FcChar8*>(family.c_str())));
  if (!pattern) return std::nullopt;
  FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
  FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  Pattern match(FcFontMatch(nullptr, pattern.get(), &result));
  if (!match) return std::nullopt;
  FcChar8* matched_family = nullptr;
  FcChar8* file = nullptr;
  if (FcPatternGetString(match.get(), FC_FAMILY, 0, &matched_family) != FcResultMatch ||
      FcPatternGetString(match.get(), FC_FILE, 0, &file) != FcResultMatch) {
    return std::nullopt;
  }
  // FcFontMatch offers the nearest font it has even when the family is not installed, so this
  // exact, case-sensitive comparison is what turns a substitute into absence.
  if (std::string_view(reinterpret_cast<const char*>(matched_family)) != family) return std::nullopt;
  int index = 0;
  if (FcPatternGetInteger(match.get(), FC_INDEX, 0, &index) != FcResultMatch) index = 0;
  // `file` points into `match`, which is freed on return, so the path takes its own copy.
  return FontFace{std::filesystem::path(reinterpret_cast<const char*>(file)), index};
}

std::optional<std::filesystem::path> find_font_file(const std::string& family) {
  auto face = find_font(family);
  if (!face) return std::nullopt;
  return face->file;
}

}  // namespace lumenor::platform
