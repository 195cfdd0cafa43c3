#pragma once

// UTF-8 decoding, validation and white-space trimming.

#include <cstddef>
#include <string>
#include <string_view>

namespace lumenor {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes the code point starting at text[pos] and advances pos past it. An
// invalid or truncated sequence yields U+FFFD and advances by one byte.
char32_t decode_utf8(std::string_view text, std::size_t& pos);

// Decodes the code point that ends just before text[end] and moves end back to
// its first byte; an invalid sequence yields U+FFFD and steps back one byte.
char32_t decode_utf8_backwards(std::string_view text, std::size_t& end);

inline constexpr std::size_t kLongestUtf8Sequence = 4;

// Whether the byte continues a multi-byte sequence rather than starting a
// character: a text cut before such a byte would split a character.
constexpr bool is_utf8_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Writes the code point's bytes at out (room for four) and returns how many.
std::size_t encode_utf8(char32_t code_point, char* out);
void append_utf8(std::string& out, char32_t code_point);

bool is_valid_utf8(std::string_view text);

// Replaces every invalid sequence with U+FFFD; untouched when already valid.
void make_valid_utf8(std::string& text);

// Unicode White_Space.
bool is_white_space(char32_t code_point);

std::string_view trim_end(std::string_view text);
std::string_view trim(std::string_view text);

}  // namespace lumenor
