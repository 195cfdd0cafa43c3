#include "filter/topic_expression.h"

#include <string.h>

#include <algorithm>

#include "text/text_case.h"
#include "text/utf8.h"

namespace lumenor {
namespace {

using Kind = BoolToken::Kind;

constexpr std::string_view kDelimiters = "\t (),";

bool is_negation_prefix(char c) { return c == '!' || c == '-'; }

bool equals_ignoring_ascii_case(std::string_view word, std::string_view upper) {
  if (word.size() != upper.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
    if (c != upper[i]) return false;
  }
  return true;
}

// Operator words are recognised on the word's Unicode upper-case form. Only
// ASCII letters upper-case to exactly "OR", "AND" or "NOT" (the few other
// characters that map to ASCII capitals give I, S or a pair such as "ST"), so
// comparing ASCII letters without regard to case decides the same.
BoolToken word_token(std::string_view word) {
  if (equals_ignoring_ascii_case(word, "OR")) return {Kind::Or, {}};
  if (equals_ignoring_ascii_case(word, "AND")) return {Kind::And, {}};
  if (equals_ignoring_ascii_case(word, "NOT")) return {Kind::Not, {}};
  return BoolToken::term(std::string(word));
}

bool contains(std::string_view text, std::string_view term) {
  return memmem(text.data(), text.size(), term.data(), term.size()) != nullptr;
}

// One recursive-descent pass that parses and evaluates together.
class Evaluator {
 public:
  // With `matched`, the terms that make each true part true are collected in
  // it; a false part, and anything under a NOT, takes its terms back out.
  Evaluator(std::span<const BoolToken> tokens, std::size_t& pos, std::string_view text,
            std::vector<std::string_view>* matched = nullptr)
      : tokens_(tokens), pos_(pos), text_(text), matched_(matched) {}

  bool expression() {
    bool result = and_group();
    while (!too_deep_ && pos_ < tokens_.size()) {
      const Kind next = tokens_[pos_].kind;
      if (next == Kind::RParen) break;
      // Or is consumed; a Term, Not or `(` starts an operand that adjacency
      // joins with OR. An And cannot follow a finished AND-group.
      if (next == Kind::Or) ++pos_;
      const bool group = and_group();
      result = result || group;
    }
    return result;
  }

  bool operand() {
    const std::size_t mark = matched_size();
    std::size_t nots = 0;
    while (pos_ < tokens_.size() && tokens_[pos_].kind == Kind::Not) {
      ++nots;
      ++pos_;
    }
    const bool negate = nots % 2 == 1;
    if (pos_ == tokens_.size()) return negate;  // a missing operand is false
    const BoolToken& token = tokens_[pos_++];
    bool value = false;
    if (token.kind == Kind::LParen) {
      value = group();
    } else if (token.kind == Kind::Term) {
      value = contains(text_, token.text);
      if (value && matched_ != nullptr) matched_->push_back(token.text);
    }
    // Terms under a NOT never count as what matched, even under two.
    if (nots > 0) drop_matched(mark);
    // And, Or and `)` where an operand is due count as a false operand.
    return negate ? !value : value;
  }

  // Once the bound is exceeded, every level returns at once and the caller
  // discards the value.
  bool too_deep() const { return too_deep_; }

 private:
  // A false group gives back the terms its operands collected.
  bool and_group() {
    const std::size_t mark = matched_size();
    bool result = operand();
    while (!too_deep_ && pos_ < tokens_.size() && tokens_[pos_].kind == Kind::And) {
      ++pos_;
      const bool next = operand();
      result = result && next;
    }
    if (!result) drop_matched(mark);
    return result;
  }

  std::size_t matched_size() const { return matched_ == nullptr ? 0 : matched_->size(); }
  void drop_matched(std::size_t mark) {
    if (matched_ != nullptr) matched_->resize(mark);
  }

  // The `(` is already consumed; a missing `)` closes the group at the end.
  bool group() {
    if (depth_ == kMaxGroupNesting) {
      too_deep_ = true;
      pos_ = tokens_.size();
      return false;
    }
    ++depth_;
    const bool value = expression();
    --depth_;
    if (!too_deep_ && pos_ < tokens_.size() && tokens_[pos_].kind == Kind::RParen) ++pos_;
    return value;
  }

  std::span<const BoolToken> tokens_;
  std::size_t& pos_;
  std::string_view text_;
  std::vector<std::string_view>* matched_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
};

}  // namespace

std::string to_expression(const TopicRule& topic) {
  if (topic.keywords.size() == 1) return to_lowercase(topic.keywords.front());
  std::string expression;
  for (const std::string& keyword : topic.keywords) {
    const std::string_view trimmed = trim(keyword);
    if (trimmed.empty()) continue;
    if (!expression.empty()) expression += " OR ";
    append_lowercase(expression, trimmed);
  }
  return expression;
}

// The delimiters, `!` and `-` are ASCII, and UTF-8 never uses ASCII bytes
// inside a multi-byte character, so scanning bytes splits at the same places
// as scanning characters.
std::vector<BoolToken> tokenize_bool(std::string_view expression) {
  std::vector<BoolToken> tokens;
  std::size_t pos = 0;
  while (pos < expression.size()) {
    const char c = expression[pos];
    if (c == ' ' || c == '\t' || c == ',') {
      ++pos;
      continue;
    }
    if (c == '(' || c == ')') {
      tokens.push_back({c == '(' ? Kind::LParen : Kind::RParen, {}});
      ++pos;
      continue;
    }
    const std::size_t end = std::min(expression.find_first_of(kDelimiters, pos + 1), expression.size());
    if (is_negation_prefix(c)) {
      // The negated text is always a term, even "and"; a bare prefix is dropped.
      if (end > pos + 1) {
        tokens.push_back({Kind::Not, {}});
        tokens.push_back(BoolToken::term(std::string(expression.substr(pos + 1, end - pos - 1))));
      }
    } else {
      tokens.push_back(word_token(expression.substr(pos, end - pos)));
    }
    pos = end;
  }
  return tokens;
}

bool bool_eval(std::span<const BoolToken> tokens, std::size_t& pos, std::string_view text) {
  Evaluator evaluator(tokens, pos, text);
  const bool value = evaluator.expression();
  return value && !evaluator.too_deep();
}

bool bool_not(std::span<const BoolToken> tokens, std::size_t& pos, std::string_view text) {
  Evaluator evaluator(tokens, pos, text);
  const bool value = evaluator.operand();
  return value && !evaluator.too_deep();
}

std::vector<std::string> matching_terms(std::span<const BoolToken> tokens, std::string_view text) {
  std::vector<std::string_view> matched;
  if (tokens.empty()) return {};
  std::size_t pos = 0;
  Evaluator evaluator(tokens, pos, text, &matched);
  const bool value = evaluator.expression();
  std::vector<std::string> terms;
  if (!value || evaluator.too_deep()) return terms;
  for (std::string_view term : matched) {
    if (std::find(terms.begin(), terms.end(), term) == terms.end()) terms.emplace_back(term);
  }
  return terms;
}

bool entry_matches_topic_tokens(const EntryView& entry, std::span<const BoolToken> tokens) {
  if (tokens.empty()) return false;
  std::size_t pos = 0;
  return bool_eval(tokens, pos, entry.corpus);
}

}  // namespace lumenor
