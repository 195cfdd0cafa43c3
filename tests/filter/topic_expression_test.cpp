/*
 * Checks how topic expressions are split into tokens and evaluated against an entry's corpus, and
 * how a topic's keywords become such an expression. Most cases go through matches(), which
 * tokenizes the text and evaluates the tokens in one go; others call bool_eval or bool_not
 * directly to see where reading stops. The tables lean on malformed input, because a broken
 * expression still has to give a defined answer. Nesting depth and very long flat chains are
 * covered apart, since only groups count towards the bound.
 */
#include "filter/topic_expression.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumenor {
namespace {

// Tokens in a compact form: terms in brackets, operators as words.
std::string describe(const std::vector<BoolToken>& tokens) {
  std::string out;
  for (const BoolToken& token : tokens) {
    if (!out.empty()) out += ' ';
    switch (token.kind) {
      case BoolToken::Kind::Term: out += "[" + token.text + "]"; break;
      case BoolToken::Kind::And: out += "AND"; break;
      case BoolToken::Kind::Or: out += "OR"; break;
      case BoolToken::Kind::Not: out += "NOT"; break;
      case BoolToken::Kind::LParen: out += "("; break;
      case BoolToken::Kind::RParen: out += ")"; break;
    }
  }
  return out;
}

// Sets the corpus alone and leaves the other fields at their defaults, so a match here can come
// from nothing else.
EntryView with_corpus(std::string corpus) {
  EntryView entry;
  entry.corpus = std::move(corpus);
  return entry;
}

bool matches(std::string_view expression, std::string corpus) {
  return entry_matches_topic_tokens(with_corpus(std::move(corpus)), tokenize_bool(expression));
}

// Every combination of the terms a, b and c present in a corpus.
const std::vector<std::string> kAllCorpora = {"", "a", "b", "c", "a b", "a c", "b c", "a b c"};

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(TopicTokens, TextsTokenizeAsListed) {
  struct Case {
    std::string expression;
    std::string tokens;
  };
  // A leading '-' or '!' becomes NOT only when a word follows directly, and just one sign is
  // taken: "--a" negates the term "-a". A word after a sign is a plain term even if it spells an
  // operator, as in "-and". A sign on its own disappears. Spaces, tabs and commas separate words;
  // line breaks, semicolons and quotes stay inside them.
  const std::vector<Case> cases = {
      {"battery OR (solar AND NOT lead)", "[battery] OR ( [solar] AND NOT [lead] )"},
      {"a b,c\td", "[a] [b] [c] [d]"},
      {"and Or nOT AnD", "AND OR NOT AND"},
      {"Solar", "[Solar]"},
      {"-lead !lead", "NOT [lead] NOT [lead]"},
      {"-and", "NOT [and]"},
      {"--a", "NOT [-a]"},
      {"!!!a", "NOT [!!a]"},
      {"x-ray a!b", "[x-ray] [a!b]"},
      {"-", ""},
      {"- a ! (b)", "[a] ( [b] )"},
      {"-(a)", "( [a] )"},
      {"\"solar cell\"", "[\"solar] [cell\"]"},
      {"a\nb\rc;d", "[a\nb\rc;d]"},
      {"énergie ET ÉTÉ", "[énergie] [ET] [ÉTÉ]"},
      {"", ""},
      {" ,\t, ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    EXPECT_EQ(describe(tokenize_bool(c.expression)), c.tokens);
  }
}

TEST(TopicExpression, BehavesLikeItsExplicitForm) {
  struct Case {
    std::string expression;
    std::string explicit_form;
  };
  // Terms side by side are joined by OR, and AND binds tighter. On the corpus "c", "a AND b c" is
  // therefore true, while reading it as a AND (b OR c) would give false. A closing parenthesis
  // without a partner ends the expression once an operand has been read, so "a ) OR b" is just
  // "a".
  const std::vector<Case> cases = {
      {"a b", "a OR b"},
      {"a, b", "a OR b"},
      {"a AND b c", "(a AND b) OR c"},
      {"a AND b OR c", "(a AND b) OR c"},
      {"a OR b AND c", "a OR (b AND c)"},
      {"NOT a AND b", "(NOT a) AND b"},
      {"NOT (a OR b)", "(NOT a) AND (NOT b)"},
      {"a -b", "a OR NOT b"},
      {"-a", "NOT a"},
      {"!a", "NOT a"},
      {"NOT NOT a", "a"},
      {"a and b", "a AND b"},
      {"a OR", "a"},
      {"AND a", "a"},
      {"a ) OR b", "a"},
      {") a", "a"},
      {"(a OR b", "(a OR b)"},
      {"((a AND (b", "a AND b"},
  };
  for (const Case& c : cases) {
    // The eight corpora form the full truth table for a, b and c, so agreement on all of them
    // means the two forms are equivalent.
    for (const std::string& corpus : kAllCorpora) {
      SCOPED_TRACE(c.expression + " on corpus \"" + corpus + "\"");
      EXPECT_EQ(matches(c.expression, corpus), matches(c.explicit_form, corpus));
    }
  }
}

TEST(TopicExpression, DegenerateExpressionsMatchNothingOrEverything) {
  struct Case {
    std::string expression;
    bool matches_every_corpus;
  };
  // A missing operand counts as false. That makes "a AND" false everywhere and a lone NOT true
  // everywhere, while "-" leaves no tokens at all and matches nothing.
  const std::vector<Case> cases = {
      {"", false}, {"   ", false}, {"-", false},  {"a AND", false}, {"and", false}, {"or", false},
      {")", false}, {"()", false}, {"not", true}, {"NOT", true},    {"NOT )", true},
  };
  for (const Case& c : cases) {
    for (const std::string& corpus : kAllCorpora) {
      SCOPED_TRACE(c.expression + " on corpus \"" + corpus + "\"");
      EXPECT_EQ(matches(c.expression, corpus), c.matches_every_corpus);
    }
  }
}

TEST(TopicExpression, TermsMatchAsPlainSubstrings) {
  struct Case {
    std::string expression;
    std::string corpus;
    bool expected;
  };
  // Quotes do not build phrases: "\"solar cell\"" is two terms, and the first, with its quote, is
  // found in "\"solar panels\"". Matching is case-sensitive, so "Solar" misses "solar";
  // to_expression lowers keywords for that reason.
  const std::vector<Case> cases = {
      {"battery OR (solar AND NOT lead)", "a new battery chemistry", true},
      {"battery OR (solar AND NOT lead)", "tandem solar cells", true},
      {"battery OR (solar AND NOT lead)", "solar cells free of lead", false},
      {"battery OR (solar AND NOT lead)", "wind turbines", false},
      {"cell", "excellent results", true},
      {"solar cell", "cell", true},
      {"\"solar cell\"", "\"solar panels\"", true},
      {"x-ray", "x ray imaging", false},
      {"Solar", "solar", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression + " on corpus \"" + c.corpus + "\"");
    EXPECT_EQ(matches(c.expression, c.corpus), c.expected);
  }
}

TEST(TopicExpression, EvaluationConsumesEveryOperandAndStopsAtAnUnmatchedParenthesis) {
  struct Case {
    std::string expression;
    bool operand_only;  // bool_not instead of bool_eval
    bool expected;
    std::size_t end;
  };
  // The end column is the index of the first token left unread. "a AND b OR c" reads all five
  // tokens although b is absent, "a ) b" stops on the parenthesis at 1, and bool_not leaves the
  // AND after "NOT NOT a" at 3.
  const std::vector<Case> cases = {
      {"a OR b", false, true, 3},
      {"a AND b OR c", false, false, 5},
      {"a ) b", false, true, 1},
      {"(a ) b", false, true, 4},
      {"NOT NOT a AND b", true, true, 3},
      {"( b c ) a", true, false, 4},
      {"NOT", true, true, 1},
      {"AND a", true, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    const std::vector<BoolToken> tokens = tokenize_bool(c.expression);
    std::size_t pos = 0;
    const bool value = c.operand_only ? bool_not(tokens, pos, "a") : bool_eval(tokens, pos, "a");
    EXPECT_EQ(value, c.expected);
    EXPECT_EQ(pos, c.end);
  }
}

TEST(TopicExpression, NestingUpToTheBoundEvaluatesNormally) {
  const std::string open = repeated("(", kMaxGroupNesting);
  const std::string close = repeated(")", kMaxGroupNesting);
  EXPECT_TRUE(matches(open + "a" + close, "a"));
  EXPECT_FALSE(matches(open + "a" + close, "b"));
  EXPECT_TRUE(matches(open + "b OR a", "a")) << "unclosed groups close at the end";
  // "NOT a" is true on "b" and each group around it flips the value once, so this expectation
  // holds only while kMaxGroupNesting is even.
  EXPECT_TRUE(matches(repeated("NOT (", kMaxGroupNesting) + "NOT a", "b"));
}

TEST(TopicExpression, NestingBeyondTheBoundMatchesNothing) {
  // One level over the bound makes the whole expression false. Neither "a OR" in front nor a NOT
  // may rescue it, and the tokens are still consumed to the end.
  const std::string too_deep = repeated("(", kMaxGroupNesting + 1) + "a" + repeated(")", kMaxGroupNesting + 1);
  const std::vector<std::string> expressions = {
      too_deep,
      "a OR " + too_deep,
      "NOT " + too_deep,
      repeated("(", 100'000),
      repeated("NOT (", 100'000) + "a",
      repeated("!(", 100'000) + "a",
  };
  for (const std::string& expression : expressions) {
    // Some expressions are hundreds of thousands of characters long, so only their start goes into
    // a failure message.
    SCOPED_TRACE(expression.substr(0, 40));
    const std::vector<BoolToken> tokens = tokenize_bool(expression);
    for (const std::string& corpus : kAllCorpora) EXPECT_FALSE(entry_matches_topic_tokens(with_corpus(corpus), tokens));
    std::size_t pos = 0;
    EXPECT_FALSE(bool_eval(tokens, pos, "a"));
    EXPECT_EQ(pos, tokens.size());
  }
}

TEST(TopicExpression, LongFlatChainsNeedNoNesting) {
  // An even number of NOTs cancels out and leaves a; the odd number on the next line leaves NOT a,
  // which is true on "b".
  EXPECT_TRUE(matches(repeated("NOT ", 100'000) + "a", "a"));
  EXPECT_TRUE(matches(repeated("NOT ", 100'001) + "a", "b"));
  EXPECT_TRUE(matches(repeated("!", 100'000) + "a", "a")) << "one negated term, 99,999 '!' and 'a', absent";
  EXPECT_TRUE(matches("a" + repeated(")", 100'000), "a"));
  EXPECT_FALSE(matches(repeated(")", 100'000) + "a", "a")) << "the first `)` is an operand, the second ends it all";
  EXPECT_FALSE(matches(repeated("a AND ", 100'000) + "b", "a"));
}

TEST(TopicRuleExpression, KeywordsBecomeOneLowerCaseExpression) {
  struct Case {
    std::vector<std::string> keywords;
    std::string expression;
  };
  // Several keywords are trimmed, blank ones dropped and the rest joined with OR, but a single
  // keyword is only lowered and keeps its spaces. Trimming and lowering work on Unicode: the
  // no-break space and em space go, and a closing sigma takes its final form.
  const std::vector<Case> cases = {
      {{"  Solar ", "", "Lead"}, "solar OR lead"},
      {{" Solar AND Lead"}, " solar and lead"},
      {{"  "}, "  "},
      {{}, ""},
      {{" ", "\t"}, ""},
      {{"\xC2\xA0" "Énergie\xE2\x80\x83", "ΟΔΟΣ"}, "énergie OR \xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // final ς
      {{"İSTANBUL"}, "i\xCC\x87stanbul"},
  };
  for (const Case& c : cases) {
    TopicRule topic{"label", c.keywords};
    SCOPED_TRACE(testing::PrintToString(c.keywords));
    EXPECT_EQ(to_expression(topic), c.expression);
  }
  // Operators are recognised in any letter case, so an AND typed inside a keyword still works
  // after lowering.
  EXPECT_EQ(describe(tokenize_bool(to_expression({"label", {" Solar AND Lead"}}))), "[solar] AND [lead]");
}

TEST(TopicRuleExpression, KeywordMatchesRegardlessOfLetterCase) {
  const auto tokens = tokenize_bool(to_expression({"Cells", {"Cell"}}));
  for (const char* corpus : {"living cells", "excellent results"}) {
    SCOPED_TRACE(corpus);
    EXPECT_TRUE(entry_matches_topic_tokens(with_corpus(corpus), tokens));
  }
}

TEST(TopicRuleExpression, TopicWithoutKeywordsMatchesNothing) {
  const auto tokens = tokenize_bool(to_expression({"Nothing", {}}));
  EXPECT_TRUE(tokens.empty());
  EXPECT_FALSE(entry_matches_topic_tokens(with_corpus("anything at all"), tokens));
}

}  // namespace
}  // namespace lumenor
