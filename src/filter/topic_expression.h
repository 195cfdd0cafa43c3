#pragma once

// The topic language: words, AND, OR, NOT, parentheses, and the `!` and `-`
// negation shorthands, matched as substrings of an article's lower-case corpus.
// A caller goes to_expression -> tokenize_bool -> entry_matches_topic_tokens.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/records.h"

namespace lumenor {

struct BoolToken {
  enum class Kind : std::uint8_t { Term, And, Or, Not, LParen, RParen };

  Kind kind = Kind::Term;
  std::string text;  // the searched text of a Term; empty for every other kind

  static BoolToken term(std::string text) { return {Kind::Term, std::move(text)}; }
  bool operator==(const BoolToken&) const = default;
};

// Parenthesised groups nest at most this deep. Each level costs a few stack
// frames, and no hand-written topic comes near it; an expression that nests
// deeper matches nothing at all, so thousands of `(` neither overflow the stack
// nor make a matching pass slow.
inline constexpr std::size_t kMaxGroupNesting = 64;

// The expression text of a topic: a single keyword lower-cased as it stands;
// otherwise the keywords trimmed, lower-cased, blank ones dropped, joined by
// " OR ".
std::string to_expression(const TopicRule& topic);

// Never fails: every text yields a (possibly empty) token list.
std::vector<BoolToken> tokenize_bool(std::string_view expression);

// Evaluate one OR-level expression, or one operand, starting at `pos` and
// leave `pos` behind the last token consumed. Every operand is evaluated (no
// short-circuit). A term is true when `text` contains it byte for byte.
// Nesting beyond kMaxGroupNesting yields false with `pos` at the end.
bool bool_eval(std::span<const BoolToken> tokens, std::size_t& pos, std::string_view text);
bool bool_not(std::span<const BoolToken> tokens, std::size_t& pos, std::string_view text);

// The terms that made the whole expression true over `text`, each once, in
// the order evaluated: the true terms of the parts that were true. Terms under
// a NOT, and the terms of a false branch of OR or of a false AND-group, are
// not among them. Empty when the expression is false.
std::vector<std::string> matching_terms(std::span<const BoolToken> tokens, std::string_view text);

// False for an empty list; otherwise the whole expression over entry.corpus.
// Tokens after an unmatched `)` at the top level are ignored.
bool entry_matches_topic_tokens(const EntryView& entry, std::span<const BoolToken> tokens);

}  // namespace lumenor
