#pragma once

// Unicode lower-casing and letter tests for article text, from ICU.

#include <string>
#include <string_view>

namespace lumenor {

// Full Unicode lower-casing: each code point's lowercase mapping, İ (U+0130)
// becoming "i̇", and a capital sigma at the end of a word becoming ς.
// Invalid UTF-8 sequences come out as U+FFFD.
std::string to_lowercase(std::string_view text);
void append_lowercase(std::string& out, std::string_view text);
// The same for text already known or expected to be valid: false, with
// nothing appended, when it is not valid UTF-8.
bool append_lowercase_if_valid(std::string& out, std::string_view text);

// ASCII letters compared without case, other bytes as they are: for names
// in protocols and formats (header fields, encodings, month names).
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// Unicode letters (Alphabetic) and numbers (any numeric type: digits,
// letter numbers and other numbers such as circled ones).
bool is_alphanumeric(char32_t code_point);

}  // namespace lumenor
