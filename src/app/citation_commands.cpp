// Citations of the articles in view, put on the clipboard or handed to Zotero.

#include <unordered_map>

#include "app/citations.h"
#include "app/lumenor_app.h"
#include "platform/uuid.h"

namespace lumenor {
namespace {

// Serves as a state marker as well as shown text: zotero_save_pending compares a card's status
// with this exact string.
constexpr std::string_view kZoteroSaving = "Saving to Zotero\u2026";
constexpr std::string_view kZoteroSaved = "Saved to Zotero \u2713";

std::string copied_status(std::size_t count, CitationFormat format) {
  const std::string what = count == 1 ? "the citation" : std::to_string(count) + " citations";
  return "Copied " + what + " as " + std::string(name_of(format)) + ".";
}

}  // namespace

// Articles are matched to feeds by address, so the pointers must come from the entries that
// articles.feed_views holds now. An entry absent from those views still gets a citation, with an
// empty journal.
std::vector<CslArticle> LumenorApp::cited_articles(const EntryList& entries) const {
  // One pass over the views names the feed of every article, however many are cited.
  std::unordered_map<const EntryView*, FeedIndex> feed_of;
  for (const auto& [feed, view] : articles.feed_views) {
    for (const EntryRef& entry : view.entries) feed_of.emplace(entry.get(), feed);
  }
  std::vector<CslArticle> cited;
  cited.reserve(entries.size());
  for (const EntryView* entry : entries) {
    CslArticle article{*entry, paper_note(entry->id), {}};
    auto found = feed_of.find(entry);
    // The index is checked against the feed list before it is used; one past the end leaves the
    // journal empty.
    if (found != feed_of.end() && found->second < state.feeds.size()) article.journal = state.feeds[found->second].name;
    cited.push_back(std::move(article));
  }
  return cited;
}

void LumenorApp::cite_entry(const EntryView& entry) {
  const EntryList one{&entry};
  if (clipboard) clipboard(citations_text(state.citation_format, cited_articles(one)));
  status = copied_status(1, state.citation_format);
}

void LumenorApp::cite_focused_entry() {
  if (!list.focused_entry_id) return;
  if (const EntryView* entry = shown_entry(*list.focused_entry_id)) cite_entry(*entry);
}

// True for the starred list, or for one selected feed with a topic chosen. copy_list_citations
// relies on this when it dereferences state.selected_feed: outside the starred list, a true result
// means that it holds a value.
bool LumenorApp::can_copy_list_citations() const {
  return list.show_starred || (!list.show_all_feeds && state.selected_feed && list.selected_topic);
}

void LumenorApp::copy_list_citations() {
  if (!can_copy_list_citations()) return;
  const EntryList entries = list.show_starred ? starred_entries() : filtered_sorted_entries(*state.selected_feed);
  if (entries.empty()) {
    status = "No articles to cite.";
    return;
  }
  if (clipboard) clipboard(citations_text(state.citation_format, cited_articles(entries)));
  status = copied_status(entries.size(), state.citation_format);
}

void LumenorApp::set_citation_format(CitationFormat format) {
  state.citation_format = format;
  save_state();
}

void LumenorApp::post_zotero_save(const EntryList& entries) {
  if (entries.empty()) return;
  const std::vector<CslArticle> cited = cited_articles(entries);
  // Each call gets a fresh random session id, so two saves of the same article go out as separate
  // sessions.
  job::SaveToZotero save{{}, zotero_save_items_body(cited, platform::random_uuid_v4()), zotero.port};
  for (const EntryView* entry : entries) {
    // The job carries ids, not pointers, so the answer can be matched to its cards without the
    // entries.
    save.entry_ids.push_back(entry->id);
    zotero.status.insert_or_assign(entry->id, std::string(kZoteroSaving));
  }
  // A gone worker is ignored; the cards keep "Saving to Zotero…".
  job_tx.send(std::move(save));
}

void LumenorApp::save_to_zotero(const EntryView& entry) { post_zotero_save(EntryList{&entry}); }

void LumenorApp::save_starred_to_zotero() {
  const EntryList entries = starred_entries();
  if (entries.empty()) {
    status = "No starred articles to save.";
    return;
  }
  post_zotero_save(entries);
  status = std::string(kZoteroSaving);
}

// An id with no status, or one whose text has changed to the success or failure message, is not
// pending.
bool LumenorApp::zotero_save_pending(const std::string& id) const {
  auto found = zotero.status.find(id);
  return found != zotero.status.end() && found->second == kZoteroSaving;
}

// One result covers the whole request, so every id in it gets the same text: the saved mark, or
// the outermost failure message. This replaces the saving text and so ends the pending state.
void LumenorApp::apply_companion_response(answer::ZoteroSaved saved) {
  const std::string text = saved.result.ok() ? std::string(kZoteroSaved) : saved.result.failure().outermost();
  for (const std::string& id : saved.entry_ids) zotero.status.insert_or_assign(id, text);
  // A request for several articles also reports on the status line, with their number on success,
  // such as "Saved 3 articles to Zotero ✓".
  if (saved.entry_ids.size() > 1) {
    status = saved.result.ok() ? "Saved " + std::to_string(saved.entry_ids.size()) + " articles to Zotero \u2713" : text;
  }
}

}  // namespace lumenor
