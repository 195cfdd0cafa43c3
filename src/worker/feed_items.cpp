// Bounds on what one document may keep.

#include "text/utf8.h"
#include "worker/parsed_feed.h"

namespace lumenor {
namespace {

// Both prefixes must stay equal to those read_categories looks for, or add_category would drop
// terms that carry a mark.
constexpr std::string_view kConfidencePrefix = "confidence:";
constexpr std::string_view kRefPrefix = "ref:";

std::size_t text_bytes_of(const ParsedItem& item) {
  std::size_t bytes = item.identity.size() + item.identity_link.size() + (item.title ? item.title->size() : 0) +
                      (item.summary ? item.summary->size() : 0);
  for (const auto* list : {&item.links, &item.authors, &item.categories}) {
    for (const std::string& text : *list) bytes += text.size();
  }
  return bytes;
}

}  // namespace

void append_bounded(std::string& out, std::string_view text, std::size_t limit) {
  if (out.size() + text.size() <= limit) {
    out += text;
    return;
  }
  if (out.size() >= limit) return;
  // Less than text.size(), since the whole text did not fit, so text[cut] is in range. With 3
  // bytes held, limit 5 and "aé" to add, cut starts at 2, inside "é", and falls to 1: only "a" is
  // added.
  std::size_t cut = limit - out.size();
  while (cut > 0 && is_utf8_continuation(text[cut])) --cut;
  out += text.substr(0, cut);
}

void add_bounded(std::vector<std::string>& list, std::string text) {
  if (list.size() < kMaxListLength) list.push_back(std::move(text));
}

void add_category(std::vector<std::string>& categories, std::string term) {
  if (categories.size() < kMaxListLength) {
    categories.push_back(std::move(term));
    return;
  }
  // A full list still takes a marked term, in place of the last one with the same prefix or else
  // of the first category. Plain terms are dropped.
  for (const std::string_view prefix : {kConfidencePrefix, kRefPrefix}) {
    if (!term.starts_with(prefix)) continue;
    for (auto it = categories.rbegin(); it != categories.rend(); ++it) {
      if (!it->starts_with(prefix)) continue;
      // The base of a reverse iterator points one past its element, so std::next is needed to
      // erase the match itself.
      categories.erase(std::next(it).base());
      break;
    }
    if (categories.size() >= kMaxListLength) categories.erase(categories.begin());
    categories.push_back(std::move(term));
    return;
  }
}

// The lowest rank is evicted first: undated before dated, older before newer, and on equal dates
// position 7 before position 2.
bool ItemCollector::Rank::operator<(const Rank& other) const {
  if (date.has_value() != other.date.has_value()) return !date.has_value();
  if (date && *date != *other.date) return *date < *other.date;
  return position > other.position;
}

// While both limits hold, items just queue in in_order_. The first item to break one moves them
// all to kept_, and from then on new items are ranked.
void ItemCollector::add(ParsedItem item, std::size_t position) {
  const std::size_t bytes = text_bytes_of(item);
  text_bytes_ += bytes;
  const bool within = in_order_.size() + 1 <= kMaxItemsPerDocument && text_bytes_ <= kMaxItemTextPerDocument;
  if (kept_.empty() && within) {
    in_order_.emplace_back(position, Kept{std::move(item), bytes});
    return;
  }
  for (auto& [kept_position, kept] : in_order_) keep_ranked(kept_position, std::move(kept));
  in_order_.clear();
  // A full list that ranks the new item below every kept one would drop it
  // again at once, leaving the rest as they were: skip the round trip.
  const bool full = kept_.size() >= kMaxItemsPerDocument;
  if (full && Rank{item.published ? item.published : item.updated, position} < *eviction_order_.begin()) {
    text_bytes_ -= bytes;
    return;
  }
  keep_ranked(position, Kept{std::move(item), bytes});
  // One item stays even if its text alone exceeds the limit.
  while (kept_.size() > kMaxItemsPerDocument || (text_bytes_ > kMaxItemTextPerDocument && kept_.size() > 1)) {
    forget(kept_.find(eviction_order_.begin()->position));
  }
}

void ItemCollector::keep_ranked(std::size_t position, Kept&& kept) {
  eviction_order_.insert(Rank{kept.item.published ? kept.item.published : kept.item.updated, position});
  // Positions mostly arrive in rising order.
  kept_.emplace_hint(kept_.end(), position, std::move(kept));
}

void ItemCollector::forget(KeptMap::iterator it) {
  const ParsedItem& item = it->second.item;
  // The rank must be built just as in keep_ranked, and before kept_.erase destroys the item it
  // reads.
  eviction_order_.erase(Rank{item.published ? item.published : item.updated, it->first});
  text_bytes_ -= it->second.text_bytes;
  kept_.erase(it);
}

}  // namespace lumenor
