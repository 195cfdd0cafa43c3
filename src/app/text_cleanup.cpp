#include "app/text_cleanup.h"

#include <algorithm>
#include <array>

#include "text/utf8.h"

namespace lumenor {
namespace {

struct Entity {
  std::string_view encoded;
  std::string_view decoded;
};

// "&amp;" goes first, so an escaped entity such as "&amp;lt;" is decoded twice.
constexpr std::array<Entity, 5> kEntities = {{
    {"&amp;", "&"},
    {"&lt;", "<"},
    {"&gt;", ">"},
    {"&quot;", "\""},
    {"&#39;", "'"},
}};
static_assert(std::ranges::all_of(kEntities, [](const Entity& e) { return e.decoded.size() < e.encoded.size(); }));

// The resolver prefixes of doi.org, the current host before the older one.
constexpr std::array<std::string_view, 4> kResolverPrefixes = {
    "https://doi.org/",
    "http://doi.org/",
    "https://dx.doi.org/",
    "http://dx.doi.org/",
};

std::string drop_tags(std::string_view html) {
  std::string text;
  text.reserve(html.size());
  bool in_tag = false;
  for (const char c : html) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag) {
      text += c;
    }
  }
  return text;
}

// One left-to-right pass; replaced text is not scanned again. Every decoded
// form is shorter than its entity, so the text is compacted in place.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t found = text.find(from);
  if (found == std::string::npos) return;
  std::size_t read = found;
  std::size_t write = found;
  while (found != std::string::npos) {
    write = std::copy(text.begin() + read, text.begin() + found, text.begin() + write) - text.begin();
    write = std::copy(to.begin(), to.end(), text.begin() + write) - text.begin();
    read = found + from.size();
    found = text.find(from, read);
  }
  write = std::copy(text.begin() + read, text.end(), text.begin() + write) - text.begin();
  text.resize(write);
}

std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace

std::string strip_html(std::string_view html) {
  std::string text = drop_tags(html);
  for (const Entity& entity : kEntities) replace_all(text, entity.encoded, entity.decoded);
  return text;
}

std::optional<std::string> doi_from_entry(const EntryView& entry) {
  if (!entry.link) return std::nullopt;
  const std::string_view link = trim(*entry.link);
  if (link.size() < 3) return std::nullopt;
  if (link.starts_with("10.")) return std::string(without_trailing_slashes(link));
  for (const std::string_view prefix : kResolverPrefixes) {
    if (!link.starts_with(prefix)) continue;
    const std::string_view doi = without_trailing_slashes(trim(link.substr(prefix.size())));
    // A bare resolver address falls through to the plain link below.
    if (!doi.empty()) return std::string(doi);
  }
  if (link.starts_with("http")) return std::string(link);
  return std::nullopt;
}

}  // namespace lumenor
