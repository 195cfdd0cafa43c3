// Why each card of the shown page matched.

#include "app/lumenor_app.h"
#include "app/text_cleanup.h"
#include "filter/topic_expression.h"
#include "text/text_case.h"
#include "text/shaping.h"
#include "text/utf8.h"
#include "ui/icons.h"

namespace lumenor {
namespace {

std::string matched_line(std::string_view label, const std::vector<std::string>& terms) {
  if (terms.empty()) return {};
  std::string line(label);
  line += ": ";
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i > 0) line += ", ";
    line += terms[i];
  }
  return line;
}

// For a text the shaper draws, which of its glyphs the spans cover; empty
// for a text the toolkit draws or one with no spans.
std::vector<bool> shaped_marks(TextShaper& shaper, std::string_view text, std::span<const TextSpan> spans) {
  if (spans.empty() || !needs_shaping(text, ui::kDrawableEmoji)) return {};
  return glyphs_in_spans(shaper.shape(text).glyph_bytes(), spans);
}

}  // namespace

const std::vector<CardHighlights>& LumenorApp::page_highlights(const EntryList& page) {
  PageHighlights& memo = list.highlights;
  // The topic counts only where the list applies it: a feed's own list.
  std::optional<std::pair<FeedIndex, std::string>> topic;
  if (const std::optional<FeedIndex> feed = shown_feed(); feed && list.selected_topic) {
    topic.emplace(*feed, *list.selected_topic);
  }
  // The search filter's own text: the query trimmed and lower-cased, one substring.
  std::string query = to_lowercase(trim(list.search_query));
  // At most a page of pointers is compared per frame; the generations say
  // whether the articles behind them are still the same.
  if (memo.views_generation == articles.views_generation && memo.topic_generation == articles.topic_generation &&
      memo.shaper_generation == text_shaper.kept_generation() && memo.page == page && memo.topic == topic &&
      memo.query == query) {
    return memo.cards;
  }
  memo.page = page;
  memo.topic = topic;
  memo.query = std::move(query);
  memo.topic_generation = articles.topic_generation;
  memo.views_generation = articles.views_generation;
  // Were the kept texts started over while these are shaped, the marks of
  // the texts shaped before are worked out again on the next frame.
  memo.shaper_generation = text_shaper.kept_generation();
  memo.cards.clear();

  const TopicRule* rule = nullptr;
  if (topic && topic->first < state.feeds.size()) {
    for (const TopicRule& candidate : state.feeds[topic->first].topics) {
      if (candidate.label == topic->second) {
        rule = &candidate;
        break;
      }
    }
  }
  const std::vector<BoolToken> tokens = rule ? tokenize_bool(to_expression(*rule)) : std::vector<BoolToken>{};
  for (const EntryView* entry : page) {
    std::vector<std::string> terms = matching_terms(tokens, entry->corpus);
    CardHighlights card;
    if (rule) card.matched_line = matched_line(rule->label, terms);
    if (!memo.query.empty()) terms.push_back(memo.query);
    card.title_text = card_title(*entry);
    card.title = term_spans(card.title_text, terms);
    card.summary = strip_html(entry->summary);
    card.summary_spans = term_spans(card.summary, terms);
    card.title_glyphs = shaped_marks(text_shaper, card.title_text, card.title);
    card.summary_glyphs = shaped_marks(text_shaper, card.summary, card.summary_spans);
    memo.cards.push_back(std::move(card));
  }
  return memo.cards;
}

}  // namespace lumenor
