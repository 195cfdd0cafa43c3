#include "filter/highlight.h"

#include <gtest/gtest.h>

#include "filter/topic_expression.h"

namespace lumenor {
namespace {

std::vector<std::string> terms_of(std::string_view expression, std::string_view corpus) {
  return matching_terms(tokenize_bool(expression), corpus);
}

TEST(MatchingTerms, AreTheTermsOfTheBranchesThatMadeTheExpressionTrue) {
  const struct {
    std::string expression;
    std::string corpus;
    std::vector<std::string> terms;
  } table[] = {
      {"battery or (solar and not lead)", "solar cells", {"solar"}},
      {"battery or (solar and not lead)", "solar lead battery", {"battery"}},
      {"battery or (solar and not lead)", "lead", {}},
      // Only the OR branch that matched.
      {"wind or solar or tidal", "tidal and wind farms", {"wind", "tidal"}},
      // Nested groups: the inner true branch and the outer AND's other operand.
      {"(grid and (storage or battery)) or hydrogen", "grid battery", {"grid", "battery"}},
      {"(grid and (storage or battery)) or hydrogen", "storage battery hydrogen", {"hydrogen"}},
      // A false AND-group gives nothing, though one of its terms is there.
      {"solar and lead", "solar only", {}},
      // Terms under NOT never count, also when the NOT part is true or doubled.
      {"not lead", "solar", {}},
      {"not not lead", "lead", {}},
      {"battery -lead", "battery", {"battery"}},
      {"not (solar and lead) and wind", "solar wind", {"wind"}},
      // A repeated term is named once; adjacency is OR.
      {"cell cell, cells", "solar cells", {"cell", "cells"}},
      {"", "anything", {}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.expression + " | " + row.corpus);
    EXPECT_EQ(terms_of(row.expression, row.corpus), row.terms);
    // Terms are named exactly when the expression matches, save for true NOT-only expressions.
    EntryView entry;
    entry.corpus = row.corpus;
    if (!row.terms.empty()) {
      EXPECT_TRUE(entry_matches_topic_tokens(entry, tokenize_bool(row.expression)));
    }
  }
}

TEST(TermSpans, MarkEveryOccurrenceInTheOriginalTextByTheLowerCaseSubstringRule) {
  const struct {
    std::string text;
    std::vector<std::string> terms;
    std::vector<TextSpan> spans;
  } table[] = {
      {"Solar, SOLAR and solaris", {"solar"}, {{0, 5}, {7, 12}, {17, 22}}},
      // Overlapping and touching terms merge into one span.
      {"Battery packs", {"bat", "batter", "tery"}, {{0, 7}}},
      {"aaa", {"aa"}, {{0, 3}}},
      {"solar cells", {"solar", "cells"}, {{0, 5}, {6, 11}}},
      // Multi-byte letters: the byte offsets are those of the original text.
      {"Über Straße", {"über", "straße"}, {{0, 5}, {6, 13}}},
      // İ lower-cases to two characters; a term inside it marks the whole letter.
      {"İstanbul", {"stan"}, {{2, 6}}},
      {"İstanbul", {"i"}, {{0, 2}}},
      // A capital sigma lower-cases to ς at a word's end, as the corpus has it.
      {"ΟΔΟΣ ΟΔΟΣ", {"οδος"}, {{0, 8}, {9, 17}}},
      // The search's text is one substring, spaces and all.
      {"Perovskite Solar Cells", {"solar cell"}, {{11, 21}}},
      {"nothing here", {"solar", ""}, {}},
      {"", {"solar"}, {}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(term_spans(row.text, row.terms), row.spans);
  }
}

TEST(GlyphsInSpans, MarkEveryGlyphWhoseClusterMeetsASpanWholeAndNoOther) {
  // Three clusters of three bytes; the second of two glyphs (a letter and its mark).
  const std::vector<GlyphBytes> glyphs = {{0, 3}, {3, 6}, {3, 6}, {6, 9}};
  const struct {
    const char* what;
    std::vector<TextSpan> spans;
    std::vector<bool> marked;
  } table[] = {
      {"no spans", {}, {false, false, false, false}},
      {"a span inside a cluster", {{4, 5}}, {false, true, true, false}},
      {"a span across two clusters' edge", {{2, 4}}, {true, true, true, false}},
      {"spans touching a cluster mark only what they hold", {{0, 3}, {6, 9}}, {true, false, false, true}},
      {"a span past the text", {{8, 20}}, {false, false, false, true}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(glyphs_in_spans(glyphs, row.spans), row.marked);
  }
  // Glyphs in visual order, right to left: the marks follow the clusters, not the order.
  const std::vector<GlyphBytes> right_to_left = {{6, 9}, {3, 6}, {0, 3}};
  EXPECT_EQ(glyphs_in_spans(right_to_left, std::vector<TextSpan>{{0, 3}}), (std::vector<bool>{false, false, true}));
}

}  // namespace
}  // namespace lumenor
