/*
 * Decides which articles are listed, in what order, and which page of them is shown. The list is
 * picked by the same precedence throughout: library search, starred, all feeds, then the selected
 * feed. The feed and all-feeds lists are cached beside a copy of the settings and generation
 * counts they were built from, so a new filter must join both the filtering and the cache test.
 * The feed, starred and all-feeds lists hold pointers into the loaded feed views and are valid
 * only while those views stay in place.
 */
#include "app/lumenor_app.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "filter/topic_expression.h"
#include "text/text_case.h"
#include "text/utf8.h"

namespace lumenor {
namespace {

// A score that is not a number sorts and filters as if it were absent.
std::optional<float> usable_score(const EntryView& entry) {
  // A NaN compares false with everything, which would break the strict ordering that the sort
  // relies on.
  if (!entry.confidence_score || std::isnan(*entry.confidence_score)) return std::nullopt;
  return entry.confidence_score;
}

// The search and confidence filters shared by the feed and starred lists.
struct CommonFilter {
  std::string search;
  // Bounds of 0 to 1 count as no filter at all.
  bool confidence_active;
  float min;
  float max;

  CommonFilter(const ListView& list)
      : search(to_lowercase(trim(list.search_query))),
        confidence_active(list.confidence_min > 0.0f || list.confidence_max < 1.0f),
        min(list.confidence_min),
        max(list.confidence_max) {}

  bool passes(const EntryView& entry) const {
    if (confidence_active) {
      // Both bounds are inclusive, and an article without a usable score passes. With a minimum of
      // 0.5, a score of 0.4 is hidden while 0.5 and unscored articles stay.
      if (auto score = usable_score(entry); score && (*score < min || *score > max)) return false;
    }
    if (search.empty()) return true;
    // The corpus is compared as it stands with the lowercased search, so only lowercase text in it
    // can match. The author is lowercased on the spot, and only when the corpus has no match.
    if (memmem(entry.corpus.data(), entry.corpus.size(), search.data(), search.size()) != nullptr) return true;
    return to_lowercase(entry.author).find(search) != std::string::npos;
  }
};

}  // namespace

// Gives a score bound as a whole percent for the cache tests: 0.25 becomes 25 and 1.0 becomes 100.
// NaN is handled first, because clamping would let it through to a cast that is undefined for it.
std::uint8_t bound_percent(float bound) {
  if (std::isnan(bound)) return 0;
  float percent = std::round(bound * 100.0f);
  return static_cast<std::uint8_t>(std::clamp(percent, 0.0f, 255.0f));
}

void sort_entries(EntryList& entries, SortMode mode) {
  // The sort is stable, so articles that compare equal keep the order they were gathered in.
  auto by = [&](auto less) { std::stable_sort(entries.begin(), entries.end(), less); };
  switch (mode) {
    case SortMode::Newest:
      by([](const EntryView* a, const EntryView* b) {
        // Articles without a date go last here and under Oldest as well; two of them count as
        // equal.
        if (a->published && b->published) return *a->published > *b->published;
        return a->published.has_value() && !b->published.has_value();
      });
      break;
    case SortMode::Oldest:
      by([](const EntryView* a, const EntryView* b) {
        if (a->published && b->published) return *a->published < *b->published;
        return !a->published.has_value() && b->published.has_value();
      });
      break;
    case SortMode::Title:
      by([](const EntryView* a, const EntryView* b) { return a->corpus < b->corpus; });
      break;
    case SortMode::Confidence:
      by([](const EntryView* a, const EntryView* b) {
        auto x = usable_score(*a), y = usable_score(*b);
        // Highest score first, with unscored articles at the end.
        if (x && y) return *x > *y;
        return x.has_value() && !y.has_value();
      });
      break;
  }
}

EntryList LumenorApp::feed_entries_passing(FeedIndex feed, bool hide_read) const {
  // The expression is tokenized once, before the loop over the articles. When the feed has no
  // topic of the selected label this stays empty and no topic filter applies, so topic_entries
  // checks for the label first.
  std::optional<std::vector<BoolToken>> topic_tokens;
  if (list.selected_topic && feed < state.feeds.size()) {
    for (const auto& topic : state.feeds[feed].topics) {
      if (topic.label == *list.selected_topic) {
        topic_tokens = tokenize_bool(to_expression(topic));
        break;
      }
    }
  }

  EntryList kept;
  auto view = articles.feed_views.find(feed);
  // A feed whose articles are not loaded gives an empty list.
  if (view == articles.feed_views.end()) return kept;
  const CommonFilter filter(list);
  for (const EntryView& entry : view->second.entries) {
    if (hide_read && entry_read(entry)) continue;
    if (list.with_notes && paper_note(entry.id).empty()) continue;
    if (topic_tokens && !entry_matches_topic_tokens(entry, *topic_tokens)) continue;
    if (!filter.passes(entry)) continue;
    kept.push_back(&entry);
  }
  return kept;
}

// Holds one list at a time: a call for another feed, or after a setting changed, overwrites what
// the returned reference shows. Copy the list if it is needed longer.
const EntryList& LumenorApp::filtered_sorted_entries(FeedIndex feed) {
  EntryListCache& cache = articles.entry_list_cache;
  auto generation = articles.feed_generation.find(feed);
  // A feed with no recorded generation counts as 0.
  const std::uint64_t feed_generation = generation == articles.feed_generation.end() ? 0 : generation->second;
  const std::uint8_t min_percent = bound_percent(list.confidence_min);
  const std::uint8_t max_percent = bound_percent(list.confidence_max);
  const auto sort_code = static_cast<std::uint8_t>(list.sort_mode);

  if (cache.feed_index == feed && cache.query == list.search_query && cache.sort_mode == sort_code &&
      cache.hide_read == list.hide_read && cache.with_notes == list.with_notes &&
      cache.read_generation == articles.read_generation &&
      cache.feed_generation == feed_generation && cache.topic_generation == articles.topic_generation &&
      cache.topic == list.selected_topic &&
      cache.min_percent == min_percent && cache.max_percent == max_percent) {
    return cache.entries;
  }

  // Built completely before the cache is touched, so a failure on the way leaves the old key with
  // its old entries.
  EntryList kept = feed_entries_passing(feed, list.hide_read);
  sort_entries(kept, list.sort_mode);

  cache.feed_index = feed;
  cache.query = list.search_query;
  cache.topic = list.selected_topic;
  cache.read_generation = articles.read_generation;
  cache.feed_generation = feed_generation;
  cache.topic_generation = articles.topic_generation;
  cache.hide_read = list.hide_read;
  cache.with_notes = list.with_notes;
  cache.sort_mode = sort_code;
  cache.min_percent = min_percent;
  cache.max_percent = max_percent;
  cache.entries = std::move(kept);
  return cache.entries;
}

// One article per paper: the first copy in feed order that `keep` accepts.
// The search and the bounds test each copy, so a copy that fails them does
// not hide another that passes.
template <class Keep>
EntryList one_per_paper(const std::map<FeedIndex, FeedView>& feed_views, const PaperIndex& papers, Keep keep) {
  // One flag per paper, indexed by the number that paper_of gives, which must therefore be below
  // the number of papers.
  std::vector<bool> listed(papers.papers.size(), false);
  EntryList kept;
  for (const auto& [feed, view] : feed_views) {
    for (const EntryView& entry : view.entries) {
      auto paper = papers.paper_of.find(entry.id);
      // An article the index does not know cannot be matched to other copies, so it is listed
      // whenever `keep` accepts it.
      const bool known = paper != papers.paper_of.end();
      if (known && listed[paper->second]) continue;
      if (!keep(entry)) continue;
      if (known) listed[paper->second] = true;
      kept.push_back(&entry);
    }
  }
  return kept;
}

// Built anew on each call. hide_read is not consulted, so starred articles stay listed after they
// are read.
EntryList LumenorApp::starred_entries() const {
  const CommonFilter filter(list);
  EntryList starred = one_per_paper(articles.feed_views, paper_index(),
                                    [&](const EntryView& entry) {
    return entry_starred(entry) && !(list.with_notes && paper_note(entry.id).empty()) && filter.passes(entry);
  });
  sort_entries(starred, list.sort_mode);
  return starred;
}

// The result is in feed order, and a caller that shows it has to sort it. hide_read is a parameter
// so that bulk actions can reach the read articles too.
EntryList LumenorApp::all_feeds_passing(bool hide_read) const {
  const CommonFilter filter(list);
  return one_per_paper(articles.feed_views, paper_index(), [&](const EntryView& entry) {
    return !(hide_read && entry_read(entry)) && !(list.with_notes && paper_note(entry.id).empty()) &&
           filter.passes(entry);
  });
}

const EntryList& LumenorApp::all_feeds_entries() {
  AllFeedsCache& cache = articles.all_feeds_cache;
  const std::uint8_t min_percent = bound_percent(list.confidence_min);
  const std::uint8_t max_percent = bound_percent(list.confidence_max);
  const auto sort_code = static_cast<std::uint8_t>(list.sort_mode);
  // The selected topic is not compared, because this list does not filter by it.
  if (cache.views_generation == articles.views_generation && cache.read_generation == articles.read_generation &&
      cache.query == list.search_query && cache.hide_read == list.hide_read && cache.with_notes == list.with_notes &&
      cache.sort_mode == sort_code &&
      cache.min_percent == min_percent && cache.max_percent == max_percent) {
    return cache.entries;
  }
  cache.entries = all_feeds_passing(list.hide_read);
  sort_entries(cache.entries, list.sort_mode);
  cache.views_generation = articles.views_generation;
  cache.read_generation = articles.read_generation;
  cache.query = list.search_query;
  cache.hide_read = list.hide_read;
  cache.with_notes = list.with_notes;
  cache.sort_mode = sort_code;
  cache.min_percent = min_percent;
  cache.max_percent = max_percent;
  return cache.entries;
}

// Hits keep the order they came in. The search text, score bounds and sort mode are not applied to
// them.
EntryList LumenorApp::library_search_entries() const {
  EntryList shown;
  for (const EntryView* entry : library_view.hit_entries) {
    if (list.hide_read && entry_read(*entry)) continue;
    if (list.with_notes && paper_note(entry->id).empty()) continue;
    shown.push_back(entry);
  }
  return shown;
}

std::optional<EntryList> LumenorApp::bulk_action_entries() const {
  if (library_search_shown()) return library_search_entries();
  if (list.show_starred) return starred_entries();
  // Passing false, here and for the selected feed, includes read articles even while the list
  // hides them.
  if (list.show_all_feeds) return all_feeds_passing(false);
  // No value means that no list is chosen, which differs from a chosen list that is empty.
  if (!state.selected_feed) return std::nullopt;
  return feed_entries_passing(*state.selected_feed, false);
}

const EntryView* LumenorApp::shown_entry(const std::string& id) {
  EntryList shown;
  if (library_search_shown()) {
    shown = library_search_entries();
  } else if (list.show_starred) {
    shown = starred_entries();
  } else if (list.show_all_feeds) {
    shown = all_feeds_entries();
  } else if (state.selected_feed) {
    // Any loaded article of the selected feed, as filtered or not.
    auto view = articles.feed_views.find(*state.selected_feed);
    if (view == articles.feed_views.end()) return nullptr;
    for (const EntryView& entry : view->second.entries) {
      if (entry.id == id) return &entry;
    }
    return nullptr;
  }
  // `shown` holds only pointers, so the article returned does not vanish with it.
  auto found = std::find_if(shown.begin(), shown.end(), [&](const EntryView* entry) { return entry->id == id; });
  return found == shown.end() ? nullptr : *found;
}

std::optional<FeedIndex> LumenorApp::feed_carrying(const EntryView& entry) const {
  std::optional<FeedIndex> same_id;
  for (const auto& [feed, view] : articles.feed_views) {
    for (const EntryRef& held : view.entries) {
      // The very object wins over an equal id. If feed 0 holds another copy with the same id and
      // feed 2 holds this one, the answer is 2; only when no feed holds the object does the first
      // feed with its id count.
      if (held.get() == &entry) return feed;
      if (!same_id && held->id == entry.id) same_id = feed;
    }
  }
  return same_id;
}

// A feed's own index serves as its key, so the three special keys must stay clear of any index a
// feed can have.
std::optional<std::uint64_t> LumenorApp::current_list_key() const {
  if (library_search_shown()) return kLibrarySearchListKey;
  if (list.show_starred) return kStarredListKey;
  if (list.show_all_feeds) return kAllFeedsListKey;
  return state.selected_feed;
}

std::size_t LumenorApp::current_list_size() {
  auto key = current_list_key();
  if (!key) return 0;
  if (*key == kLibrarySearchListKey) return library_search_entries().size();
  if (*key == kStarredListKey) return starred_entries().size();
  if (*key == kAllFeedsListKey) return all_feeds_entries().size();
  // The special keys are dealt with above, so what is left is a feed index.
  return filtered_sorted_entries(*key).size();
}

std::uint64_t LumenorApp::page_count(std::size_t entries) {
  // Rounds up: kPageSize entries fill one page and one more starts a second. An empty list still
  // has one page, which keeps the subtraction in shown_page from wrapping below zero.
  return std::max<std::uint64_t>(1, (entries + kPageSize - 1) / kPageSize);
}

std::uint64_t LumenorApp::stored_page(std::uint64_t key) const {
  auto page = articles.page_by_feed.find(key);
  return page == articles.page_by_feed.end() ? 0 : page->second;
}

std::uint64_t LumenorApp::shown_page(std::uint64_t key, std::size_t entries) const {
  // A filter can shorten the list below the stored page: with page 4 stored and two pages left,
  // page 1 is shown. The stored number is not changed, so the old page returns when the list grows
  // again.
  return std::min(stored_page(key), page_count(entries) - 1);
}

std::size_t LumenorApp::current_visible_page_size() {
  auto key = current_list_key();
  if (!key) return 0;
  std::size_t n = current_list_size();
  std::size_t first = static_cast<std::size_t>(shown_page(*key, n)) * kPageSize;
  // The last page may be short. If a page held 20, a list of 45 would show min(45, 60) - 40 = 5 on
  // page 2.
  return std::min(n, first + kPageSize) - first;
}

void LumenorApp::go_next_page() {
  auto key = current_list_key();
  if (!key) return;
  std::uint64_t page = stored_page(*key);
  // Pages count from 0, so the last one is page_count - 1 and there is no step beyond it.
  if (page + 1 < page_count(current_list_size())) {
    articles.page_by_feed[*key] = page + 1;
    // The focus belonged to the page being left, so it is dropped, but only when the page really
    // changes.
    list.focused_index.reset();
  }
}

void LumenorApp::go_prev_page() {
  auto key = current_list_key();
  if (!key) return;
  auto page = articles.page_by_feed.find(*key);
  // A list with no stored page is on page 0 and has nothing before it; the test also keeps the
  // unsigned number from wrapping.
  if (page != articles.page_by_feed.end() && page->second > 0) {
    --page->second;
    list.focused_index.reset();
  }
}

}  // namespace lumenor
