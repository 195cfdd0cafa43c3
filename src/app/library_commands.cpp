// The application's side of the library: what it records, the kept articles
// that stay in their feeds' views, and the library search.

#include <unordered_set>

#include "app/lumenor_app.h"
#include "models/paper_identity.h"
#include "models/overloaded.h"

namespace lumenor {
namespace {
// Older articles loaded per feed URL: the newest, enough for months of a busy journal.
constexpr std::size_t kOlderArticlesPerUrl = 5000;
}  // namespace

// Feeds the library with downloaded documents and marks, and turns its answers into what the lists
// show. Requests go out without waiting for a result; apply_library_answers later drains the
// answers and hands them one by one to apply_library_answer. Articles that come back are filed in
// library_view.departed or library_view.history, and keep_departed appends them behind a
// document's own articles. Searches are numbered by search_generation, so that a late answer can
// be told from the current one.
void LumenorApp::attach_library(std::unique_ptr<Library> attached) {
  library = std::move(attached);
  if (!library) return;
  // While the cache loads, its answer records it.
  if (!cache_load.loading) record_cache_in_library();
}

void LumenorApp::record_cache_in_library() {
  if (!library) return;
  std::vector<SeenDocument> documents;
  for (const auto& [url, record] : articles.feed_cache) {
    documents.push_back(SeenDocument{url, record.view.entries, record.fetched_at});
  }
  // The library works in the order it is asked, so the kept articles are loaded after these
  // documents and marks have reached it.
  library->record(std::move(documents));
  library->sync_marks(std::make_shared<const AppState>(state));
  library->load_kept();
}

// Takes the entries from feed_cache, not from feed_views, where articles that left their documents
// are merged in. A URL without a cached record is skipped, and an empty batch is not sent.
void LumenorApp::record_in_library(const std::vector<std::string>& urls, const Timestamp& seen_at) {
  if (!library) return;
  std::vector<SeenDocument> documents;
  for (const std::string& url : urls) {
    auto record = articles.feed_cache.find(url);
    if (record != articles.feed_cache.end()) documents.push_back(SeenDocument{url, record->second.view.entries, seen_at});
  }
  if (!documents.empty()) library->record(std::move(documents));
}

bool LumenorApp::entry_kept(const EntryView& entry) const {
  if (state.starred_ids.contains(entry.id) || state.read_ids.contains(entry.id)) return true;
  if (library_view.pushed_ids.contains(entry.id)) return true;
  auto note = state.notes.find(entry.id);
  // A note emptied by the user still has its map entry until the next save_state, so finding the
  // id is not enough.
  return note != state.notes.end() && !note->second.empty();
}

void LumenorApp::keep_departed(FeedIndex feed, FeedView& view) {
  if (feed >= state.feeds.size()) return;
  const std::vector<std::string> urls = feed_urls(state.feeds[feed]);
  // A view that was merged before still holds archived articles. They are taken out first, so that
  // one no longer kept, or an older one after the toggle went off, does not stay.
  std::erase_if(view.entries, [&](const EntryRef& entry) { return entry_departed(*entry); });

  std::unordered_set<std::string> ids;
  std::unordered_set<std::string> keys;
  // An article counts as present by its id or by any one of its paper keys, so a copy of a paper
  // under another id is not added twice.
  auto present = [&](const EntryView& entry) {
    if (ids.contains(entry.id)) return true;
    for (const std::string& key : paper_keys(entry)) {
      if (keys.contains(key)) return true;
    }
    return false;
  };
  auto add_present = [&](const EntryView& entry) {
    ids.insert(entry.id);
    for (std::string& key : paper_keys(entry)) keys.insert(std::move(key));
  };
  for (const EntryView& entry : view.entries) add_present(entry);

  // Kept articles of the view being replaced that the new document lacks.
  if (auto old = articles.feed_views.find(feed); old != articles.feed_views.end()) {
    // A view does not tell which of the feed's URLs an article came from, so the departed ones are
    // filed under the first.
    auto& archive = library_view.departed[urls.front()];
    for (const EntryRef& entry : old->second.entries) {
      if (entry_departed(*entry) || !entry_kept(*entry) || present(*entry)) continue;
      // Only a newly inserted article has its address marked: the archive then holds that very
      // object, which keeps the address from being reused.
      if (archive.try_emplace(entry->id, entry).second) library_view.departed_entries.insert(entry.get());
    }
  }
  auto append = [&](const auto& archives, bool kept_only) {
    for (const std::string& url : urls) {
      auto archive = archives.find(url);
      if (archive == archives.end()) continue;
      for (const auto& [id, entry] : archive->second) {
        // Unmarking an article leaves it in the archive; this test keeps it out of the view, and
        // marking it again brings it back.
        if ((kept_only && !entry_kept(*entry)) || present(*entry)) continue;
        add_present(*entry);
        view.entries.push_back(entry);
      }
    }
  };
  // Departed articles go before history, so when both hold a paper the departed copy is the one
  // shown.
  append(library_view.departed, true);
  if (list.include_older) append(library_view.history, false);
}

void LumenorApp::archive_copies(
    std::map<std::string, std::map<std::string, EntryRef, std::less<>>, std::less<>>& archive,
    std::vector<LibraryCopy> copies) {
  for (LibraryCopy& copy : copies) {
    // The id and address are taken before the insertion, which may move the article out of
    // copy.entry.
    const std::string id = copy.entry->id;
    const EntryView* address = copy.entry.get();
    if (archive[copy.feed_url].try_emplace(id, std::move(copy.entry)).second) {
      library_view.departed_entries.insert(address);
    }
  }
}

void LumenorApp::keep_marked_hits() {
  std::vector<LibraryCopy> kept;
  for (const LibrarySearchHit& hit : library_view.hits) {
    if (entry_departed(*hit.entry) || !entry_kept(*hit.entry)) continue;
    // A hit carried by two feed URLs gives two copies that share one article, so each of those
    // feeds can show it.
    for (const std::string& url : hit.feed_urls) kept.push_back(LibraryCopy{url, hit.entry});
  }
  if (kept.empty()) return;
  archive_copies(library_view.departed, std::move(kept));
  remerge_views();
}

void LumenorApp::remerge_views() {
  // The indices are collected first because replace_view changes feed_views, which must not happen
  // while iterating over it.
  std::vector<FeedIndex> feeds;
  for (const auto& [feed, view] : articles.feed_views) feeds.push_back(feed);
  for (FeedIndex feed : feeds) replace_view(feed, articles.feed_views.at(feed));
}

void LumenorApp::set_include_older(bool include) {
  list.include_older = include;
  return_to_first_page();
  if (include && library) {
    std::vector<std::string> urls;
    for (const FeedConfig& feed : state.feeds) {
      for (std::string& url : feed_urls(feed)) urls.push_back(std::move(url));
    }
    library->load_history(std::move(urls), kOlderArticlesPerUrl);
  }
  // Older articles loaded earlier show at once; those just asked for join when HistoryLoaded
  // arrives and merges again.
  remerge_views();
}

void LumenorApp::apply_library_answers() {
  if (!library) return;
  while (auto answer = library->answers().try_receive()) apply_library_answer(std::move(*answer));
}

void LumenorApp::apply_library_answer(LibraryAnswer answer) {
  std::visit(Overloaded{
                 [&](library_answer::Unavailable& unavailable) {
                   library_view.available = false;
                   status = std::move(unavailable.message);
                 },
                 [&](library_answer::WritesStopped& stopped) { status = std::move(stopped.message); },
                 [&](library_answer::KeptLoaded& kept) {
                   // The pushed ids must be in place before the views are merged, since entry_kept
                   // reads them.
                   library_view.pushed_ids.merge(kept.pushed_ids);
                   library_view.retention = kept.retention;
                   archive_copies(library_view.departed, std::move(kept.copies));
                   // Every loaded view takes its feed's kept articles.
                   remerge_views();
                   library->prune(library_view.retention);
                 },
                 [&](library_answer::HistoryLoaded& history) {
                   archive_copies(library_view.history, std::move(history.copies));
                   // The toggle may have gone off while the library was loading; the articles then
                   // wait in the archive.
                   if (list.include_older) remerge_views();
                 },
                 [&](library_answer::Searched& searched) {
                   // If search 4 was asked while 3 was still running, the answer to 3 is dropped
                   // here.
                   if (searched.generation != library_view.search_generation) return;
                   library_view.answered_generation = searched.generation;
                   // The two containers below hold plain addresses of articles that hits keeps
                   // alive, so all three are replaced together.
                   library_view.hits = std::move(searched.hits);
                   library_view.hit_entries.clear();
                   library_view.hit_matches.clear();
                   for (const LibrarySearchHit& hit : library_view.hits) {
                     library_view.hit_entries.push_back(hit.entry.get());
                     library_view.hit_matches.emplace(hit.entry.get(), hit.matched);
                   }
                 },
                 [&](library_answer::Recorded&) { refresh_library_search(); },
             },
             answer);
}

void LumenorApp::toggle_library_search() {
  library_view.search_library = !library_view.search_library;
  // Forgetting the asked query makes switching on search again even when the text is the same.
  library_view.asked_query.reset();
  return_to_first_page();
  search_library_if_changed();
}

void LumenorApp::search_library_if_changed() {
  if (!library || !library_view.search_library) return;
  // An absent asked_query equals no text, so the first query is asked even when it is empty.
  if (library_view.asked_query == list.search_query) return;
  library_view.asked_query = list.search_query;
  library_view.answered_generation.reset();
  library->search(list.search_query, ++library_view.search_generation);
}

void LumenorApp::refresh_library_search() {
  if (!library || !library_view.search_library) return;
  if (!library_view.asked_query || library_view.asked_query->empty()) return;
  // Answers come in the order of the work: a search not answered yet runs
  // after this recording and finds its articles.
  if (library_view.answered_generation != library_view.search_generation) return;
  // The hits shown stay until the new ones arrive.
  library->search(*library_view.asked_query, ++library_view.search_generation);
}

// Looks up by address, not id, so another copy of the same article gets the empty text. The
// reference to a match holds until the next search answer replaces hit_matches.
const std::string& LumenorApp::library_match(const EntryView& entry) const {
  static const std::string kNoMatch;
  auto found = library_view.hit_matches.find(&entry);
  return found == library_view.hit_matches.end() ? kNoMatch : found->second;
}

void LumenorApp::set_retention(Retention retention) {
  library_view.retention = retention;
  if (library) library->set_retention(retention);
}

}  // namespace lumenor
