#pragma once

// Symbols for interface labels, as UTF-8 text. The toolkit stores characters
// in 16 bits, so emoji above U+FFFF are drawn from Private Use Area code
// points whose glyphs the font loader rasterises itself (ui/fonts.h).

#include <array>
#include <cstddef>
#include <iterator>
#include <string_view>

namespace lumenor::ui {

// An emoji above U+FFFF and the code point its glyph is drawn under.
struct EmojiGlyph {
  char32_t emoji;
  char32_t private_use;
};

inline constexpr EmojiGlyph kEmojiGlyphs[] = {
    {0x1F504, 0xE000},  // 🔄
    {0x1F5D1, 0xE001},  // 🗑
    {0x1F4DA, 0xE002},  // 📚
    {0x1F3F7, 0xE003},  // 🏷
    {0x1F4DD, 0xE004},  // 📝
    {0x1F50D, 0xE005},  // 🔍
    {0x1F4BE, 0xE006},  // 💾
    {0x1F319, 0xE007},  // 🌙
    {0x1F517, 0xE008},  // 🔗
    {0x1F4CB, 0xE009},  // 📋
    {0x1F4E4, 0xE00A},  // 📤
};

// The emoji of kEmojiGlyphs: the characters above U+FFFF the interface draws
// by itself, so a text needing only those is not shaped.
inline constexpr auto kDrawableEmoji = [] {
  std::array<char32_t, std::size(kEmojiGlyphs)> emoji{};
  for (std::size_t i = 0; i < emoji.size(); ++i) emoji[i] = kEmojiGlyphs[i].emoji;
  return emoji;
}();

inline constexpr std::string_view kIconSync = "\uE000";
inline constexpr std::string_view kIconTrash = "\uE001";
inline constexpr std::string_view kIconBooks = "\uE002";
inline constexpr std::string_view kIconLabel = "\uE003";
inline constexpr std::string_view kIconMemo = "\uE004";
inline constexpr std::string_view kIconSearch = "\uE005";
inline constexpr std::string_view kIconSave = "\uE006";
inline constexpr std::string_view kIconMoon = "\uE007";
inline constexpr std::string_view kIconLink = "\uE008";
inline constexpr std::string_view kIconClipboard = "\uE009";
inline constexpr std::string_view kIconOutbox = "\uE00A";

// Symbols of the Basic Multilingual Plane, drawn from the text and symbol fonts.
inline constexpr std::string_view kIconHideSidebar = "\u25C0";  // ◀
inline constexpr std::string_view kIconPrev = "\u25C0";         // ◀
inline constexpr std::string_view kIconNext = "\u25B6";         // ▶
inline constexpr std::string_view kIconMenu = "\u2630";         // ☰
inline constexpr std::string_view kIconStar = "\u2B50";         // ⭐
inline constexpr std::string_view kIconStarOutline = "\u2606";  // ☆
inline constexpr std::string_view kIconStarFilled = "\u2605";   // ★
inline constexpr std::string_view kIconPlus = "\u2795";         // ➕
inline constexpr std::string_view kIconPencil = "\u270F";       // ✏
inline constexpr std::string_view kIconGear = "\u2699";         // ⚙
inline constexpr std::string_view kIconCheck = "\u2713";        // ✓
inline constexpr std::string_view kIconCross = "\u2716";        // ✖
inline constexpr std::string_view kIconUp = "\u2B06";           // ⬆
inline constexpr std::string_view kIconDown = "\u2B07";         // ⬇
inline constexpr std::string_view kIconDot = "\u25CF";          // ●
inline constexpr std::string_view kIconCircle = "\u25CB";       // ○
inline constexpr std::string_view kIconWarning = "\u26A0";      // ⚠
inline constexpr std::string_view kIconUndo = "\u21BA";         // ↺
inline constexpr std::string_view kIconExpand = "\u229E";       // ⊞
inline constexpr std::string_view kIconCollapse = "\u229F";     // ⊟

}  // namespace lumenor::ui
