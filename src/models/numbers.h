#pragma once

#include <charconv>
#include <optional>
#include <string_view>

namespace lumenor {

// An unsigned decimal number with an optional leading "+": digits only, no
// other sign, no space, no overflow.
template <class Unsigned>
std::optional<Unsigned> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  Unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace lumenor
