#pragma once

// The application object: everything the user-interface thread owns.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/csl_json.h"
#include "app/entry_list.h"
#include "app/fetch_holds.h"
#include "app/library.h"
#include "app/opml.h"
#include "models/paper_identity.h"
#include "app/persistence.h"
#include "filter/highlight.h"
#include "models/journal_config.h"
#include "models/outcome.h"
#include "models/records.h"
#include "models/update_state.h"
#include "platform/file_writer.h"
#include "text/shaping.h"
#include "worker/companion.h"
#include "worker/self_update.h"
#include "worker/worker.h"
#include "worker/zotero.h"

namespace lumenor {

using MonotonicTime = std::chrono::steady_clock::time_point;

// What was downloaded and what is derived from it, per feed index.
struct FeedArticles {
  FeedCache feed_cache;
  std::map<FeedIndex, FeedView> feed_views;
  std::map<FeedIndex, Timestamp> last_fetched;
  std::set<FeedIndex> offline_feeds;
  std::map<FeedIndex, std::uint64_t> feed_generation;
  std::uint64_t read_generation = 0;
  // Bumped whenever any feed's topics change: a list filtered by a topic is rebuilt.
  std::uint64_t topic_generation = 0;
  EntryListCache entry_list_cache;
  std::map<std::uint64_t, std::uint64_t> page_by_feed;
  std::map<std::pair<FeedIndex, std::string>, std::pair<std::size_t, std::size_t>> topic_counts;
  std::optional<FeedIndex> pending_topic_recount;
  // The earliest next fetch of each URL whose server answered with Retry-After,
  // kept in fetch_holds.json across restarts.
  FetchHolds fetch_not_before;
  // What the last answer for each feed said: new articles, 304, or the error
  // with the status the server answered.
  std::map<FeedIndex, std::string> last_answer;
  // Feeds whose last fetch failed.
  std::set<FeedIndex> failed_feeds;
  // The URLs of every feed whose fetch is posted and not answered yet: it is
  // not asked again meanwhile.
  std::set<std::vector<std::string>> fetching;
  // Unread articles per feed, recounted only when the marks or the feed change.
  struct UnreadCount {
    std::uint64_t read_generation = 0;
    std::uint64_t feed_generation = 0;
    std::size_t unread = 0;
  };
  std::map<FeedIndex, UnreadCount> unread_counts;
  // Bumped whenever any feed's view is replaced or the feeds move; what is
  // derived from every feed at once follows it.
  std::uint64_t views_generation = 0;
  struct PaperMemo {
    std::optional<std::uint64_t> views_generation;
    PaperIndex index;
  };
  mutable PaperMemo paper_memo;
  // The views_generation whose copies last took their papers' marks.
  std::optional<std::uint64_t> marks_spread_for;
  AllFeedsCache all_feeds_cache;
  // The characters of the loaded articles and of the state's names and notes.
  // The generation grows when an answer brings new ones, and the fonts are
  // rebuilt once for it.
  CodePointSet code_points;
  std::uint64_t code_point_generation = 0;
  // The feed cache changed since it was last handed to the file writer, and
  // since when: it is written a few seconds after that at the latest.
  bool feed_cache_unsaved = false;
  std::optional<MonotonicTime> feed_cache_unsaved_since;
};

// The feed cache read on its own thread at start-up, so the window opens first.
struct CacheLoading {
  // Set until the loaded cache is applied; answers that change the cache wait for it.
  bool loading = false;
  Receiver<CacheLoadAnswer> cache_rx;
  // The feeds' URLs the views were merged for; a feed list changed meanwhile is merged again.
  std::vector<std::vector<std::string>> merged_for;
  // The cache was cleared while it loaded: what arrives is stale.
  bool discard = false;
  // Fetches asked for while loading, run with the cache's validators once it is there.
  std::set<FeedIndex> fetch_after_load;
  // A Refresh all asked for while loading, run as one once the cache is there.
  bool refresh_all_after_load = false;
  std::vector<JobResponse> held_responses;
};

// One press of a key (auto-repeat included), as the window system reported it.
struct KeyPress {
  int key;  // GLFW key code
  bool command_modifier;
  bool operator==(const KeyPress&) const = default;
};

// Refreshing every feed, by hand and on a schedule.
struct RefreshState {
  std::optional<MonotonicTime> last_auto_refresh;
  // The running Refresh all, whose feeds are known by their URLs: those whose
  // answers are awaited and those answered. One started meanwhile adds only
  // the feeds it does not hold yet.
  std::set<std::vector<std::string>> awaited;
  std::set<std::vector<std::string>> answered;
  std::size_t asked = 0;
  std::size_t updated = 0;
  std::size_t unchanged = 0;
  std::size_t failed = 0;
};

// Why a card of the shown page matched: where the terms that made the topic
// true, and the search, stand in its title and in its summary as shown.
struct CardHighlights {
  std::string title_text;  // as the card shows it
  std::vector<TextSpan> title;
  std::string summary;  // markup stripped, as the card shows it
  std::vector<TextSpan> summary_spans;
  // For a title or summary that is shaped, whether each of its glyphs (by
  // PlacedGlyph::index) stands for bytes of a span; empty otherwise.
  std::vector<bool> title_glyphs;
  std::vector<bool> summary_glyphs;
  std::string matched_line;  // "Energy: batteries, solar"; empty without a topic
};

// Highlights of the shown page, worked out when the page's cards, the topic,
// the search or any view changed; drawing only reads them.
struct PageHighlights {
  std::vector<const EntryView*> page;
  std::optional<std::pair<FeedIndex, std::string>> topic;
  std::string query;
  std::uint64_t topic_generation = 0;
  std::optional<std::uint64_t> views_generation;
  // The shaper's kept texts the glyph marks were worked out on.
  std::uint64_t shaper_generation = 0;
  std::vector<CardHighlights> cards;  // parallel to page
};

// Selection, filters and keyboard focus of the article list.
struct ListView {
  std::optional<std::string> selected_topic;
  bool show_starred = false;
  // Every article of every feed, one card per paper.
  bool show_all_feeds = false;
  SortMode sort_mode = SortMode::Newest;
  bool hide_read = false;
  // "Include older articles": the articles that left their documents too.
  bool include_older = false;
  // "With notes": only annotated articles.
  bool with_notes = false;
  float confidence_min = 0.0f;
  float confidence_max = 1.0f;
  std::string confidence_min_text = "0.00";
  std::string confidence_max_text = "1.00";
  std::string search_input;
  std::string search_query;
  std::optional<MonotonicTime> search_edited_at;
  bool focus_search = false;
  std::optional<std::size_t> focused_index;
  std::optional<std::string> focused_entry_id;
  std::optional<std::string> focused_entry_link;
  // Presses since the last frame, in order: a key pressed and released within
  // one poll of events is still delivered.
  std::vector<KeyPress> key_presses;
  // Which list, topic and page the cards showed when last drawn: another one
  // opens at its top.
  struct Place {
    std::optional<std::uint64_t> list_key;
    std::optional<std::string> topic;
    std::uint64_t page = 0;
    bool operator==(const Place&) const = default;
  };
  std::optional<Place> drawn_place;
  // The focused card the list last scrolled to; a new focus is scrolled into view.
  std::optional<std::size_t> scrolled_to_focus;
  PageHighlights highlights;
};

// What one read change undoes: every article id it touched and whether that
// id was read before.
using ReadUndo = std::vector<std::pair<std::string, bool>>;

// Undo of read changes and the debounced save of read marks.
struct ReadingState {
  std::vector<ReadUndo> read_undo;
  bool state_dirty = false;
  std::optional<MonotonicTime> dirty_since;
};

// Sidebar forms and toggles, held in memory only.
struct SidebarState {
  bool sidebar_visible = true;
  std::set<FeedIndex> expanded_feeds;
  std::string new_feed_name;
  std::string new_feed_url;
  std::string new_extra_url;
  std::optional<FeedIndex> editing_feed;
  std::string edit_feed_name;
  std::string edit_feed_url;
  std::optional<FeedIndex> topic_form_feed;
  std::optional<std::pair<FeedIndex, std::size_t>> editing_topic;
  std::string topic_label_input;
  std::string topic_keywords_input;
  bool clear_cache_armed = false;
  // The settings' OPML file box.
  std::string opml_path = default_opml_path();
  // "Remove" was pressed once for the selected feed; the next press removes it.
  bool remove_feed_armed = false;
  float ui_scale = 1.0f;
  bool ui_scale_set = false;
  // The sidebar's edge was dragged and the new width is not saved yet.
  bool width_drag_unsaved = false;
};

struct NotionState {
  std::string notion_name_input;
  std::string notion_status;
  bool notion_checking = false;
  std::map<std::string, std::string> notion_push_status;
};

// Saving into a running Zotero desktop.
struct ZoteroState {
  // The connector's port on 127.0.0.1; tests point it at their own server.
  std::uint16_t port = kZoteroConnectorPort;
  // Per article: "Saving to Zotero…", "Saved to Zotero ✓", or why not.
  std::map<std::string, std::string> status;
};

struct SyncState {
  std::string peer_id_input;
  std::string sync_status;
  std::string sync_last_updated;
  std::string sync_updated_by;
  std::optional<MonotonicTime> last_auto_pull;
  bool auto_pull_running = false;
  // The push of a cycle whose pull found nothing stored yet: its success is the cycle's.
  bool first_push_running = false;
};

// The token the companion knows this user by: in memory and in its own
// file, never in the state, and never shown whole.
struct CompanionAccess {
  std::filesystem::path token_path;
  std::string token;
  std::string token_input;  // the Settings box, drawn masked
  std::string token_status;
};

// The journal configuration window and its form.
struct JournalWindow {
  std::vector<JournalConfig> journals;
  std::vector<JournalConfig> journal_queue;
  std::string journals_status;
  std::string journal_form_name;
  std::string journal_form_short_name;
  std::string journal_form_source = "crossref";
  std::string journal_form_api_base;
  std::string journal_form_issn;
  std::string journal_form_max_results = "50";
  std::string journal_form_auth_type = "none";
  std::string journal_form_auth_env_var;
  std::string journal_form_auth_header_name;
  std::string journal_form_auth_query_name;
  std::string journal_form_arxiv_categories;
  std::optional<std::string> journal_delete_armed;
  std::optional<std::string> editing_journal;
  bool show_journals = false;
};

// What the interface keeps of the library: kept articles that left their
// documents, and the library search.
struct LibraryView {
  // Kept articles no longer in a document, by the feed URL and id they came
  // under. Entries are never dropped, so their addresses stay unique.
  std::map<std::string, std::map<std::string, EntryRef, std::less<>>, std::less<>> departed;
  // The same articles by address: their cards say "no longer in the feed".
  std::set<const EntryView*> departed_entries;
  // Articles that left their documents, loaded for "Include older articles".
  std::map<std::string, std::map<std::string, EntryRef, std::less<>>, std::less<>> history;
  // Articles sent to Notion, which are kept like starred ones.
  IdSet pushed_ids;
  // The toolbar's "Search the library" toggle, and the search last asked and answered.
  bool search_library = false;
  std::uint64_t search_generation = 0;
  std::optional<std::string> asked_query;
  std::optional<std::uint64_t> answered_generation;
  std::vector<LibrarySearchHit> hits;
  EntryList hit_entries;
  std::map<const EntryView*, std::string> hit_matches;
  Retention retention = Retention::Forever;
  // Cleared when the library said it is unavailable: its controls rest.
  bool available = true;
};

struct PromptEditor {
  std::string prompt_text;
  bool prompt_editor_open = false;
  // Why the last write of the prompt file failed; empty once one succeeds.
  std::string prompt_save_error;
};

class LumenorApp {
 public:
  // Builds the object from what start-up loaded and the worker's queue ends;
  // every other field starts at its initial value.
  LumenorApp(LoadedState loaded, LoadedCache cache, std::pair<JobSender, ResponseReceiver> worker = {});

  // Hand a snapshot of the state or the feed cache to the file writer, which
  // replaces the file off the interface thread. A state equal to the one last
  // handed over is not written again.
  void save_state();
  void save_feed_cache();
  // The window's exit hook: the state is saved and every write has finished.
  void on_exit();
  // Blocks until every write asked for so far has finished.
  void wait_for_saves() const { file_writer->flush(); }

  // Starts reading the feed cache on its own thread; `loaded` runs on that
  // thread once the answer is queued, so the window can wake for it.
  void start_loading_cache(std::function<void()> loaded = {});
  bool cache_loading() const { return cache_load.loading; }

  // The article list.
  const EntryList& filtered_sorted_entries(FeedIndex feed);
  EntryList starred_entries() const;
  std::size_t current_visible_page_size();
  void go_next_page();
  void go_prev_page();
  // The key of the list in view: the starred list, else the selected feed.
  std::optional<std::uint64_t> current_list_key() const;
  std::size_t current_list_size();
  std::uint64_t stored_page(std::uint64_t key) const;
  std::uint64_t shown_page(std::uint64_t key, std::size_t entries) const;
  static std::uint64_t page_count(std::size_t entries);

  // Reading state.
  void toggle_read(const std::string& id);
  void toggle_star(const std::string& id);
  void mark_all_read();
  void mark_all_unread();
  void undo_read();
  bool can_undo_read() const { return !reading.read_undo.empty(); }
  void set_note(const std::string& id, std::string text);

  // Clipboard export: the keyboard copy of the focused card, and a card's
  // "Copy" / "Copy + Prompt" with the source name of the list it is shown in.
  void copy_focused_entry();
  void copy_entry(const EntryView& entry, std::string_view source, bool with_prompt);
  // The highlights of the cards of the shown page, in page order; recomputed
  // only when the page, the topic, the search or a view changed.
  const std::vector<CardHighlights>& page_highlights(const EntryList& page);

  // Citations in the format chosen in Settings: a card's "Cite", the key's
  // cite of the focused card, and "Copy citations" of the starred list or
  // the topic list in view, all of its articles at once.
  void cite_entry(const EntryView& entry);
  void cite_focused_entry();
  bool can_copy_list_citations() const;
  void copy_list_citations();
  // The articles with their notes and the names of the feeds that carry them.
  std::vector<CslArticle> cited_articles(const EntryList& entries) const;
  void set_citation_format(CitationFormat format);
  // "Save to Zotero": the article, or every article of the starred list, sent
  // by the worker to Zotero's connector; the cards show how it went.
  void save_to_zotero(const EntryView& entry);
  void save_starred_to_zotero();
  bool zotero_save_pending(const std::string& id) const;
  // The prompt editor's buffer: read from the prompt file when empty, and
  // written back whole after every edit. A failed write is reported and
  // retried with the next edit.
  void load_prompt_if_empty();
  void save_prompt_text();

  // Central panel list controls.
  // Back to the first page of the list in view after a search, sort or bound change.
  void return_to_first_page();
  // The shown page of a list of `entries` articles, written back when the stored one no longer exists.
  std::uint64_t settle_page(std::uint64_t key, std::size_t entries);
  // Applies a confidence bound box's text; unreadable text leaves the bound as it is.
  void apply_confidence_bound_text(bool maximum);
  void reset_confidence_filter();
  void open_article_link(const std::string& url);

  // Feed commands.
  void add_feed();
  // Adds a feed, selects it, saves the state and fetches it.
  void append_feed(std::string name, std::string url);
  void remove_selected_feed();
  // "Remove" in two presses: the first arms, the second removes the selected
  // feed; any other action in between disarms.
  void press_remove_feed();
  void disarm_remove_feed();
  void request_fetch(FeedIndex feed);
  void clear_feed_cache_and_rebuild();
  // Fetches every feed that is not fresh and whose servers have not asked to
  // wait, several servers at once; each answer is applied as it arrives.
  void refresh_all();
  // The fetches that start-up asks for.
  void fetch_at_start();
  // The automatic refresh: 0 (off), 15, 30 or 60 minutes; saved.
  void set_auto_refresh(std::uint64_t minutes);
  // Refreshes all feeds when the interval has passed since the last automatic
  // refresh (or since it was switched on); the time left until the next one.
  std::optional<std::chrono::duration<double>> auto_refresh_if_due(MonotonicTime now);
  // A feed's unread articles, recounted only after a change.
  std::size_t unread_count(FeedIndex feed);
  // The latest Retry-After hold on the feed's URLs that has not passed yet.
  std::optional<Timestamp> fetch_held_until(FeedIndex feed, const Timestamp& now) const;
  // The sidebar's tooltip for a feed: last fetched, last answer, and the
  // next allowed fetch while a Retry-After holds.
  std::string feed_status_tooltip(FeedIndex feed) const;
  bool feed_failed(FeedIndex feed) const;
  // Writes the feed cache when answers have waited long enough for the end
  // of their refresh; the time left otherwise.
  std::optional<std::chrono::duration<double>> save_feed_cache_if_due(MonotonicTime now);
  // Read, star and note are per paper: marking one copy marks every copy
  // under its own id, and a paper counts as read or starred when any copy is.
  bool entry_read(const EntryView& entry) const;
  bool entry_starred(const EntryView& entry) const;
  // The note of the paper: the article's own, else the first a copy has.
  const std::string& paper_note(const std::string& id) const;
  // The paper index of the loaded feeds, rebuilt after the views change.
  const PaperIndex& paper_index() const;
  // The id and the ids of every other loaded copy of its paper.
  std::vector<std::string> paper_copies(const std::string& id) const;
  // Copies that arrived after their paper was marked take its read mark, star
  // and note under their own ids; nothing to do until the views change again.
  void spread_paper_marks();
  // The feed whose articles the list shows: the selected one, unless the
  // starred or the All feeds list is shown.
  std::optional<FeedIndex> shown_feed() const;
  // The feed whose view holds this article, this very copy when it is one.
  std::optional<FeedIndex> feed_carrying(const EntryView& entry) const;
  // The All feeds list: filtered, sorted, one article per paper; memoised.
  const EntryList& all_feeds_entries();
  // The feeds that carry a copy of the article's paper.
  std::vector<FeedIndex> paper_feeds(const EntryView& entry) const;
  void show_all_feeds_view();
  // OPML through the settings' path box: the file's new feeds are appended
  // and saved; every feed is written out.
  void import_opml();
  void export_opml();

  // Sidebar commands. The three selections return the feed to fetch when its
  // articles are not loaded; otherwise they recount its topics.
  std::optional<FeedIndex> select_feed(FeedIndex feed);
  std::optional<FeedIndex> select_whole_feed(FeedIndex feed);
  std::optional<FeedIndex> select_topic(FeedIndex feed, const std::string& label);
  // The full sidebar's starred entry leaves the topic; the narrow strip's keeps it.
  void toggle_starred(bool keep_topic);
  void toggle_feed_expanded(FeedIndex feed);
  void open_feed_edit(FeedIndex feed);
  void save_feed_edit(FeedIndex feed);
  void cancel_feed_edit();
  void open_topic_edit(FeedIndex feed, std::size_t topic);
  void update_topic(FeedIndex feed, std::size_t topic);
  void cancel_topic_edit();
  void open_topic_form(FeedIndex feed);
  void add_topic(FeedIndex feed);
  void cancel_topic_form();
  void remove_topic(FeedIndex feed, std::size_t topic);
  // Extra URLs of the selected feed.
  void add_extra_url();
  void remove_extra_url(FeedIndex feed, std::size_t url);
  // The cache rebuild's two steps: the first press arms, the second rebuilds.
  void press_clear_cache();
  void cancel_clear_cache();
  void set_dark_mode(bool dark);
  void set_color_theme(ColorTheme theme);
  // Snapped to the slider's steps; saved.
  void set_ui_scale(float scale);
  // The full sidebar's width in points; saved once the drag ends.
  void set_sidebar_width(float width_points, bool dragging);
  // Opens the analysis prompt editor; the emptied text makes it show the file as it is now.
  void open_prompt_editor();

  // Settings' companion token: saving the box's text (trimmed) stores it in
  // its file and has every later companion request carry it; forgetting it
  // removes the file. The box is emptied once the token is stored.
  void save_companion_token();
  void forget_companion_token();

  // Notion: a card's push, and the identity popup's check and clearing.
  bool notion_push_pending(const std::string& id) const;
  void send_to_notion(const EntryView& entry, std::string_view feed_name);
  bool can_verify_notion_name() const;
  void verify_notion_name();
  // An emptied name box un-assigns the stored name at once.
  void forget_notion_name_when_cleared();

  // The journal configuration window.
  void open_journals_window();
  void refresh_journals();
  void new_journal();
  // The first press arms the journal's delete, the second posts it.
  void press_journal_delete(const std::string& short_name);
  void select_journal(const JournalConfig& journal);
  // Adds the companion's harvested feed of the journal to the feeds and fetches it.
  void subscribe_to_journal(const JournalConfig& journal);
  void add_journal_to_queue();
  void save_journal_changes();
  void cancel_journal_edit();
  void remove_queued_journal(std::size_t index);
  void submit_journal_queue();

  // Applies the loaded cache, the file writer's failures and every worker
  // response that has arrived, in arrival order.
  void apply_responses();
  void apply_response(JobResponse response);

  // Rebuilds one feed's entries in articles.topic_counts from its loaded articles.
  void recompute_topic_counts(FeedIndex feed);

  // The library. Attaching one records the loaded cache (or the cache once
  // it has loaded), hands it the marks and loads the kept articles.
  void attach_library(std::unique_ptr<Library> attached);
  // Applies what the library answered: kept articles, search hits, failures.
  void apply_library_answers();
  // A kept article is starred, annotated, read or sent to Notion: it stays
  // in its feed's view after leaving the document.
  bool entry_kept(const EntryView& entry) const;
  bool entry_departed(const EntryView& entry) const { return library_view.departed_entries.contains(&entry); }
  // The toolbar's toggle and key: the search box searches the library.
  void toggle_library_search();
  // Asks the library for the current query when it changed; called each frame.
  void search_library_if_changed();
  // Asks again for the query last asked, when new articles were recorded.
  void refresh_library_search();
  bool library_usable() const { return library && library_view.available; }
  bool library_search_shown() const {
    return library_view.search_library && library_usable() && !list.search_query.empty();
  }
  // The library search's hits, ranked, that pass "Hide read" and "With notes".
  EntryList library_search_entries() const;
  // Where a library search hit matched, for its card; empty for other cards.
  const std::string& library_match(const EntryView& entry) const;
  // "Include older articles": loads the library's older articles of every
  // feed and shows them in the feeds' views and All feeds, or takes them out.
  void set_include_older(bool include);
  // Retention of articles that are not kept, pruned in the background.
  void set_retention(Retention retention);

  // Device sync.
  void do_sync_push();
  void do_sync_pull();
  void do_sync();
  // The automatic pull: at the first frame, then every 30 minutes. True when one was started.
  bool auto_sync_if_due(MonotonicTime now);

  // "Update & Restart": saves the state and asks the worker to install the
  // offered release; nothing unless one is offered. Once it is in place the
  // state is saved again and the program restarts; a failure offers it again.
  void do_update();

  // The monotonic clock that debouncing and the automatic sync read; tests
  // replace it to move time without sleeping.
  std::function<MonotonicTime()> monotonic_clock = [] { return std::chrono::steady_clock::now(); };
  MonotonicTime now() const { return monotonic_clock(); }

  // The system clipboard, which the window wires up; an empty one takes
  // nothing. Its failures are ignored by every caller.
  std::function<void(const std::string&)> clipboard;

  // Starts the installed release in place of this process; returns only when
  // it could not. Tests replace it so that nothing is started or ended.
  std::function<Failure()> restart = restart_program;
  // A build that cannot verify a release offers none.
  bool can_verify_releases = lumenor::can_verify_releases();

  // Marks read-state changes for the debounced save.
  void mark_state_dirty(MonotonicTime now);
  // Runs the debounced save when it is due; returns the time left otherwise.
  std::optional<std::chrono::duration<double>> save_if_due(MonotonicTime now);

  AppState state;
  std::filesystem::path state_path;
  std::filesystem::path cache_path;
  std::filesystem::path holds_path;
  // Dropping job_tx closes the request queue, which ends the worker.
  JobSender job_tx;
  // Origin of the companion server the requests go to; the build's value
  // unless a test points it elsewhere.
  std::string companion_url{kCompanionBaseUrl};
  ResponseReceiver response_rx;

  // Replaces state.json and feeds_cache.json on its own thread; tests give
  // one whose file operations they control.
  std::unique_ptr<platform::FileWriter> file_writer = std::make_unique<platform::FileWriter>();

  FeedArticles articles;
  // Article texts in complex and right-to-left scripts, shaped once each.
  TextShaper text_shaper;
  CacheLoading cache_load;
  ListView list;
  ReadingState reading;
  std::string status = "Ready.";
  SidebarState sidebar;
  RefreshState refresh;
  NotionState notion;
  SyncState sync;
  ZoteroState zotero;
  CompanionAccess companion_access;
  JournalWindow journal_window;
  PromptEditor prompt;
  UpdateState update_state = update::Checking{};
  // Absent in tests that do without one; an unavailable one says so once and does nothing.
  std::unique_ptr<Library> library;
  LibraryView library_view;

 private:
  // Sets or clears a mark on every copy of the paper.
  void set_paper_mark(IdSet& marks, const std::string& id, bool on);
  bool paper_marked(const IdSet& marks, const std::string& id) const;
  // The common tail of every change of the read marks.
  void read_marks_changed(const char* status_text);
  void mark_all(bool read);
  // The list in view with all its filters but "Hide read"; absent when no list is shown.
  std::optional<EntryList> bulk_action_entries() const;
  // The feed's articles that pass its topic, the search and the confidence
  // bounds, and, when asked, the read filter; in view order.
  EntryList feed_entries_passing(FeedIndex feed, bool hide_read) const;
  // One article per paper of every feed, the first copy that passes.
  EntryList all_feeds_passing(bool hide_read) const;
  // The article of the list in view with this id, for the keyboard's copy.
  const EntryView* shown_entry(const std::string& id);
  // Applies a fetch answer; the feed cache is written unless more answers of
  // a refresh are awaited, and the refresh's progress is told.
  void apply_feed_fetched(answer::FeedFetched fetched);
  enum class FetchResult { Updated, Unchanged, Failed };
  std::optional<FetchResult> apply_fetched_feed(answer::FeedFetched fetched);
  void count_refresh_answer(FetchResult result);
  std::string refresh_progress() const;
  // Takes the holds an answer brings, writing their file when they change.
  void take_fetch_holds(const std::map<std::string, Timestamp>& holds);
  void save_fetch_holds();
  // Posts a fetch and remembers it as running; false when the worker is gone.
  bool post_fetch(JobRequest request, const std::vector<std::vector<std::string>>& feeds);
  void apply_loaded_cache(CacheLoadAnswer answer);
  void report_failed_saves();
  // Adds the characters of a view or of the state's texts, growing the generation when one is new.
  void collect_code_points(const FeedView& view);
  void collect_code_points(const AppState& saved);
  // The last state handed to the file writer.
  std::shared_ptr<const AppState> saved_state_;
  void apply_update_installed(answer::UpdateInstalled installed);
  // Back to the offer after a failed installation, saying why.
  void update_failed(const Failure& failure);
  // Answers of the companion-server features: sync, Notion and journals.
  void apply_companion_response(answer::SyncPushed pushed);
  void apply_companion_response(answer::SyncPulled pulled);
  void apply_companion_response(answer::NotionPushed pushed);
  void apply_companion_response(answer::NotionUserChecked checked);
  void apply_companion_response(answer::JournalsFetched fetched);
  void apply_companion_response(answer::JournalsAdded added);
  void apply_companion_response(answer::JournalDeleted deleted);
  void apply_companion_response(answer::JournalUpdated updated);
  void apply_companion_response(answer::ZoteroSaved saved);
  void post_zotero_save(const EntryList& entries);
  // Posts a journal request and shows its progress text, or says that it could not be posted.
  void post_journal_request(JobRequest request, std::string progress);
  void store_companion_token(std::string token, std::string done);
  // Merges a peer's pulled document into the local state.
  void apply_pulled_sync(const std::string& document);
  std::optional<FeedIndex> feed_fetched_for(const answer::FeedFetched& fetched) const;
  // The common tail of adding, editing and removing a topic of `feed`.
  void topics_changed(FeedIndex feed, std::string status_text);
  // The downloaded documents of every cached URL, for the library.
  void record_cache_in_library();
  void record_in_library(const std::vector<std::string>& urls, const Timestamp& seen_at);
  // The kept articles that left the feed's document join its view; the view's own come first.
  void keep_departed(FeedIndex feed, FeedView& view);
  void apply_library_answer(LibraryAnswer answer);
  // Library search hits that are now kept join their feeds' views, as kept
  // articles that left their documents do.
  void keep_marked_hits();
  // Every loaded view again, with the kept and older articles as they are now.
  void remerge_views();
  // Adds articles to an archive; their addresses mark them as no longer in the feed.
  void archive_copies(std::map<std::string, std::map<std::string, EntryRef, std::less<>>, std::less<>>& archive,
                      std::vector<LibraryCopy> copies);
  // Replaces a feed's view; the generation bump invalidates every list built from the old one.
  void replace_view(FeedIndex feed, FeedView view);
  // Articles of `view` that the feed's current view does not have.
  std::size_t count_new_entries(FeedIndex feed, const FeedView& view) const;
  // What a fetch of the feed would ask, or why nothing needs asking.
  struct FetchPlan;
  FetchPlan plan_fetch(FeedIndex feed, const Timestamp& now) const;
};

// The program's start: the saved state (a state file that cannot be read is
// the failure, before any window), the background worker, whose answers call
// `wake`, and the feed cache read on its own thread, which calls `wake` when
// it is done. Nothing is fetched yet.
Outcome<std::unique_ptr<LumenorApp>> start_app(const std::function<void()>& wake);

}  // namespace lumenor
