/*
 * Finds font files through fontconfig, either by family name or by a character that has to be
 * drawn. The search by name lets fontconfig choose and then rejects a match from another family;
 * the search by character lists the outline faces that cover it and ranks them here. Strings read
 * from a pattern belong to fontconfig, so they are copied into the result before the owning
 * pointers free the pattern.
 */
#include "platform/fonts.h"

#include <fontconfig/fontconfig.h>

#include <memory>
#include <string_view>
#include <tuple>

namespace lumenor::platform {
namespace {

struct PatternFree {
  void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};
using Pattern = std::unique_ptr<FcPattern, PatternFree>;

struct ObjectSetFree {
  void operator()(FcObjectSet* set) const { FcObjectSetDestroy(set); }
};
struct FontSetFree {
  void operator()(FcFontSet* set) const { FcFontSetDestroy(set); }
};
struct CharSetFree {
  void operator()(FcCharSet* set) const { FcCharSetDestroy(set); }
};

int integer_of(FcPattern* font, const char* object, int absent) {
  int value = absent;
  // A missing or non-numeric property yields `absent`, so a face that states no weight, slant or
  // width passes as regular in find_font_for.
  return FcPatternGetInteger(font, object, 0, &value) == FcResultMatch ? value : absent;
}

// Lower ranks first: Noto Sans (not its monospace), Noto Serif, other Noto, the rest.
int family_rank(std::string_view family) {
  // "Noto Sans Mono" fails this test and the next one and ends at rank 2, beside the other Noto
  // families.
  if (family.starts_with("Noto Sans") && !family.starts_with("Noto Sans Mono")) return 0;
  if (family.starts_with("Noto Serif")) return 1;
  if (family.starts_with("Noto")) return 2;
  return 3;
}

}  // namespace

std::optional<FontFace> find_font(const std::string& family) {
  if (!FcInit()) return std::nullopt;
  Pattern pattern(FcNameParse(reinterpret_cast<const FcChar8*>(family.c_str())));
  if (!pattern) return std::nullopt;
  // Both substitutions have to run before FcFontMatch, which expects a pattern completed by the
  // configuration's rules and the defaults.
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
  // The comparison is exact and uses the match's first family name: "noto sans" is absent here,
  // although fontconfig itself ignores case.
  if (std::string_view(reinterpret_cast<const char*>(matched_family)) != family) return std::nullopt;
  int index = 0;
  if (FcPatternGetInteger(match.get(), FC_INDEX, 0, &index) != FcResultMatch) index = 0;
  return FontFace{std::filesystem::path(reinterpret_cast<const char*>(file)), index};
}

std::optional<std::filesystem::path> find_font_file(const std::string& family) {
  auto face = find_font(family);
  if (!face) return std::nullopt;
  return face->file;
}

std::optional<FontFace> find_font_for(char32_t code_point) {
  if (!FcInit()) return std::nullopt;
  std::unique_ptr<FcCharSet, CharSetFree> characters(FcCharSetCreate());
  Pattern pattern(FcPatternCreate());
  if (!characters || !pattern || !FcCharSetAddChar(characters.get(), code_point) ||
      !FcPatternAddCharSet(pattern.get(), FC_CHARSET, characters.get()) ||
      !FcPatternAddBool(pattern.get(), FC_OUTLINE, FcTrue)) {
    return std::nullopt;
  }
  // The listed patterns carry just these properties. One that is read below but not named here
  // would always look absent.
  std::unique_ptr<FcObjectSet, ObjectSetFree> objects(
      FcObjectSetBuild(FC_FAMILY, FC_FILE, FC_INDEX, FC_WEIGHT, FC_SLANT, FC_WIDTH, FC_COLOR, nullptr));
  if (!objects) return std::nullopt;
  std::unique_ptr<FcFontSet, FontSetFree> fonts(FcFontList(nullptr, pattern.get(), objects.get()));
  if (!fonts) return std::nullopt;

  std::optional<FontFace> best;
  std::tuple<int, std::size_t, std::string> best_key;
  for (int i = 0; i < fonts->nfont; ++i) {
    FcPattern* font = fonts->fonts[i];
    FcChar8* family = nullptr;
    FcChar8* file = nullptr;
    if (FcPatternGetString(font, FC_FAMILY, 0, &family) != FcResultMatch ||
        FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch) {
      continue;
    }
    FcBool colour = FcFalse;
    if (FcPatternGetBool(font, FC_COLOR, 0, &colour) == FcResultMatch && colour) continue;
    if (integer_of(font, FC_WEIGHT, FC_WEIGHT_REGULAR) != FC_WEIGHT_REGULAR ||
        integer_of(font, FC_SLANT, FC_SLANT_ROMAN) != FC_SLANT_ROMAN ||
        integer_of(font, FC_WIDTH, FC_WIDTH_NORMAL) != FC_WIDTH_NORMAL) {
      continue;
    }
    std::string_view name(reinterpret_cast<const char*>(family));
    // Tuples compare from left to right, so rank outweighs length: "Noto Serif Thai" (1, 15) beats
    // "DejaVu Sans" (3, 11). The file path settles what is left, which keeps the choice
    // independent of fontconfig's listing order.
    std::tuple<int, std::size_t, std::string> key{family_rank(name), name.size(),
                                                  reinterpret_cast<const char*>(file)};
    // On equal keys, as with two faces of one family in the same file, the face listed first
    // stays.
    if (best && key >= best_key) continue;
    best = FontFace{std::filesystem::path(reinterpret_cast<const char*>(file)), integer_of(font, FC_INDEX, 0)};
    best_key = std::move(key);
  }
  return best;
}

}  // namespace lumenor::platform
