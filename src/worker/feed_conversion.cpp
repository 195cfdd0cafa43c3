// The program's conventions on top of a parsed feed: fall-back identities and
// titles, relevance confidence and reference from categories or bracketed
// title suffixes, cleaned titles, and the lower-case search text.

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "worker/parsed_feed.h"
#include "text/text_case.h"
#include "text/utf8.h"

namespace lumenor {
namespace {

constexpr std::string_view kUntitledFeed = "(untitled feed)";
constexpr std::string_view kUntitledItem = "(untitled)";
constexpr std::string_view kConfidencePrefix = "confidence:";
constexpr std::string_view kRefPrefix = "ref:";
constexpr std::string_view kRefSuffixMarker = "REF";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != lower_word[i]) return false;
  }
  return true;
}

// A decimal literal whose value does not fit a double: the decimal exponent of
// its first significant digit says whether it overflows or underflows.
float beyond_double(std::string_view literal) {
  long long magnitude = 0;
  bool significant = false;
  bool after_point = false;
  std::size_t pos = 0;
  for (; pos < literal.size() && literal[pos] != 'e' && literal[pos] != 'E'; ++pos) {
    const char c = literal[pos];
    if (c == '.') {
      after_point = true;
    } else if (!significant && c == '0') {
      if (after_point) --magnitude;
    } else {
      significant = true;
      if (!after_point) ++magnitude;
    }
  }
  if (!significant) return 0.0f;
  long long exponent = 0;
  if (pos < literal.size()) {
    ++pos;
    const bool negative = pos < literal.size() && literal[pos] == '-';
    if (pos < literal.size() && (literal[pos] == '-' || literal[pos] == '+')) ++pos;
    for (; pos < literal.size(); ++pos) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (literal[pos] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent > 0 ? std::numeric_limits<float>::infinity() : 0.0f;
}

// A 32-bit float in standard decimal notation: an optional sign, then digits
// with an optional point and exponent, or "inf", "infinity" or "nan" in any
// case. Values beyond the float range become infinity or zero.
std::optional<float> parse_decimal_f32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  float value;
  if (equals_ignoring_ascii_case(text, "inf") || equals_ignoring_ascii_case(text, "infinity")) {
    value = std::numeric_limits<float>::infinity();
  } else if (equals_ignoring_ascii_case(text, "nan")) {
    value = std::numeric_limits<float>::quiet_NaN();
  } else {
    if (text.empty() || !(is_digit(text.front()) || text.front() == '.')) return std::nullopt;
    const char* end = text.data() + text.size();
    auto [ptr, error] = std::from_chars(text.data(), end, value, std::chars_format::general);
    if (ptr != end) return std::nullopt;
    if (error == std::errc::result_out_of_range) {
      double wide;
      auto [wide_ptr, wide_error] = std::from_chars(text.data(), end, wide, std::chars_format::general);
      value = wide_error == std::errc() ? static_cast<float>(wide) : beyond_double(text);
    } else if (error != std::errc()) {
      return std::nullopt;
    }
  }
  return negative ? -value : value;
}

// An optional "+" then decimal digits only, no larger than `max`.
std::optional<unsigned> parse_unsigned(std::string_view text, unsigned max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > max) return std::nullopt;
  }
  return value;
}

// The text strictly inside a final "[...]" (the last "[" of the text), or
// nothing when the text does not end with "]" or has no "[".
std::optional<std::string_view> final_bracket(std::string_view text) {
  if (text.empty() || text.back() != ']') return std::nullopt;
  const std::size_t open = text.rfind('[');
  if (open == std::string_view::npos) return std::nullopt;
  return text.substr(open + 1, text.size() - open - 2);
}

// "[85%]" at the end of a title: 0.85.
std::optional<float> title_confidence(std::string_view raw_title) {
  const auto inner = final_bracket(trim(raw_title));
  if (!inner || inner->empty() || inner->back() != '%') return std::nullopt;
  const auto percent = parse_unsigned(trim(inner->substr(0, inner->size() - 1)), 255);
  if (!percent) return std::nullopt;
  return static_cast<float>(*percent) / 100.0f;
}

bool is_removable_suffix(std::string_view inner) {
  if (!inner.empty() && inner.back() == '%' && parse_unsigned(trim(inner.substr(0, inner.size() - 1)), 65535)) {
    return true;
  }
  if (!inner.starts_with(kRefSuffixMarker)) return false;
  const std::string_view rest = inner.substr(kRefSuffixMarker.size());
  for (std::size_t pos = 0; pos < rest.size();) {
    if (!is_alphanumeric(decode_utf8(rest, pos))) return false;
  }
  return true;
}

// Removes "[NN%]" and "[REFxxx]" suffixes, and trailing white space.
std::string clean_title(std::string_view raw_title) {
  std::string_view text = raw_title;
  for (;;) {
    text = trim_end(text);
    const auto inner = final_bracket(text);
    if (!inner || !is_removable_suffix(*inner)) break;
    text = text.substr(0, static_cast<std::size_t>(inner->data() - text.data()) - 1);
  }
  return std::string(trim_end(text));
}

struct CategoryMarks {
  std::optional<float> confidence;
  std::optional<std::string> ref_id;
};

CategoryMarks read_categories(const std::vector<std::string>& categories) {
  CategoryMarks marks;
  for (const std::string& term : categories) {
    if (term.size() >= kConfidencePrefix.size() && term.starts_with(kConfidencePrefix)) {
      marks.confidence = parse_decimal_f32(std::string_view(term).substr(kConfidencePrefix.size()));
    } else if (term.size() >= kRefPrefix.size() && term.starts_with(kRefPrefix)) {
      marks.ref_id = term.substr(kRefPrefix.size());
      make_valid_utf8(*marks.ref_id);
    }
  }
  return marks;
}

// Lower-cases a text onto the corpus, repairing invalid UTF-8 in the text
// itself first; valid text is read once.
void append_to_corpus(std::string& corpus, std::string& text) {
  if (append_lowercase_if_valid(corpus, text)) return;
  make_valid_utf8(text);
  append_lowercase(corpus, text);
}

// Also makes the summary valid UTF-8.
std::string build_corpus(EntryView& entry) {
  // Each lower-casing asks for a few spare bytes at the end.
  std::string corpus;
  corpus.reserve(entry.title.size() + entry.summary.size() + (entry.link ? entry.link->size() : 0) +
                 entry.author.size() + 3 + kLongestUtf8Sequence);
  append_lowercase(corpus, entry.title);
  corpus += ' ';
  append_to_corpus(corpus, entry.summary);
  if (entry.link) {
    corpus += ' ';
    append_lowercase(corpus, *entry.link);
  }
  if (!entry.author.empty()) {
    corpus += ' ';
    append_lowercase(corpus, entry.author);
  }
  return corpus;
}

// A name given twice (an RSS author repeated as dc:creator) is one author.
std::vector<std::string> distinct_names(std::vector<std::string> names) {
  std::vector<std::string> distinct;
  distinct.reserve(names.size());
  for (std::string& name : names) {
    make_valid_utf8(name);
    if (std::find(distinct.begin(), distinct.end(), name) == distinct.end()) distinct.push_back(std::move(name));
  }
  return distinct;
}

EntryView to_entry_view(ParsedItem item, std::size_t position, const std::string& feed_title) {
  EntryView entry;
  if (!item.links.empty()) {
    make_valid_utf8(item.links.front());
    entry.link = std::move(item.links.front());
  }
  if (!item.identity.empty()) {
    entry.id = std::move(item.identity);
    make_valid_utf8(entry.id);
  } else if (!item.identity_link.empty()) {
    entry.id = std::move(item.identity_link);
    make_valid_utf8(entry.id);
  } else if (entry.link) {
    entry.id = *entry.link;
  } else {
    entry.id = feed_title + "-" + std::to_string(position);
  }

  std::string raw_title = item.title ? std::move(*item.title) : std::string(kUntitledItem);
  make_valid_utf8(raw_title);
  CategoryMarks marks = read_categories(item.categories);
  if (!marks.confidence) marks.confidence = title_confidence(raw_title);
  entry.title = clean_title(raw_title);
  entry.confidence_score = marks.confidence;
  entry.ref_id = std::move(marks.ref_id);

  if (item.summary) entry.summary = std::move(*item.summary);
  entry.authors = distinct_names(std::move(item.authors));
  if (!entry.authors.empty()) entry.author = entry.authors.front();
  entry.published = item.published ? item.published : item.updated;
  entry.corpus = build_corpus(entry);
  return entry;
}

}  // namespace

FeedView to_feed_view(ParsedFeed feed) {
  FeedView view;
  view.title = feed.title ? std::move(*feed.title) : std::string(kUntitledFeed);
  if (view.title.size() > kMaxFeedTitleBytes) {
    std::string whole = std::move(view.title);
    view.title.clear();
    append_bounded(view.title, whole, kMaxFeedTitleBytes);
  }
  make_valid_utf8(view.title);
  if (!feed.links.empty()) {
    view.home = std::move(feed.links.front());
    make_valid_utf8(*view.home);
  }
  view.entries.reserve(feed.items.size());
  for (std::size_t i = 0; i < feed.items.size(); ++i) {
    const std::size_t position = i < feed.positions.size() ? feed.positions[i] : i;
    view.entries.push_back(to_entry_view(std::move(feed.items[i]), position, view.title));
  }
  return view;
}

}  // namespace lumenor
