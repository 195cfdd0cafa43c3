/*
 * Checks start-up and saving against real files in a temporary data folder. The StartUp fixture
 * writes state and cache files, then loads the state first and the cache second, because the
 * state's feed list decides which cached URLs are merged into which view. A LumenorApp built from
 * both results saves in the background, so a test calls wait_for_saves, or runs the exit hook,
 * before it looks at what was written. Times for the delayed save are passed in as values, so no
 * test has to sleep.
 */
#include "app/persistence.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "app/analysis_prompt.h"
#include "app/lumenor_app.h"
#include "support/temp_dir.h"

namespace lumenor {
namespace {

using testing::TempDir;

// Without a date the entry's published field stays unset, which places it after the dated entries
// when views are merged.
EntryView entry(std::string id, std::optional<std::int64_t> published_secs = std::nullopt) {
  EntryView e;
  e.id = std::move(id);
  e.title = "Title of " + e.id;
  if (published_secs) e.published = Timestamp::from_unix(*published_secs);
  return e;
}

// The home address is built from the title, so a merged view shows which record supplied both.
CachedEntry cached(std::string title, std::vector<EntryView> entries, std::int64_t fetched_secs = 1'700'000'000) {
  CachedEntry record;
  record.fetched_at = Timestamp::from_unix(fetched_secs);
  record.view.title = std::move(title);
  record.view.home = "https://home.example/" + record.view.title;
  record.view.entries = share_entries(std::move(entries));
  return record;
}

// Keeps order and duplicates, so comparing the result checks the sorting and the merging at once.
std::vector<std::string> ids_of(const FeedView& view) {
  std::vector<std::string> ids;
  for (const EntryRef& e : view.entries) ids.push_back(e->id);
  return ids;
}

// A data folder with a state and cache on disk, loaded as start-up loads them.
class StartUp : public ::testing::Test {
 protected:
  std::filesystem::path data() const { return dir_ / "lumenor"; }
  std::filesystem::path state_file() const { return data() / "state.json"; }

  void write_state(std::string_view text) { testing::write_text(state_file(), text); }
  void write_cache(const FeedCache& cache) { testing::write_text(data() / "feeds_cache.json", to_json(cache)); }

  Outcome<LoadedState> load() { return load_or_default(data()); }

  // Takes the path of the state file, not of the cache: feeds_cache.json is looked for in the same
  // folder.
  LoadedCache load_cache(const AppState& state) { return load_feed_cache(state, state_file()); }

  TempDir dir_;
};

// What a save killed before its rename leaves, and files that only look alike.
const std::vector<std::string> kStaleTemporaries = {".state.json.tmp-a1B2c3", ".feeds_cache.json.tmp-XyZ789",
                                                    ".analysis_prompt.md.tmp-000000"};
// Near misses of the temporary name pattern: five and seven characters where six belong, no
// leading dot, a base name that is not one of the saved files, a hyphen inside the suffix, and an
// ordinary text file. Removing one of them would delete something a save did not leave behind.
const std::vector<std::string> kOthersFiles = {".state.json.tmp-a1B2c",   ".state.json.tmp-a1B2c3d", "state.json.tmp-a1B2c3",
                                               ".notes.json.tmp-a1B2c3",  ".state.json.tmp-a1-2c3", "notes.txt"};

TEST_F(StartUp, StaleTemporaryFilesOfSavesAreRemovedAndOthersKept) {
  for (const auto& name : kStaleTemporaries) testing::write_text(data() / name, "partial");
  for (const auto& name : kOthersFiles) testing::write_text(data() / name, "keep");
  ASSERT_TRUE(load());
  for (const auto& name : kStaleTemporaries) EXPECT_FALSE(std::filesystem::exists(data() / name)) << name;
  for (const auto& name : kOthersFiles) EXPECT_EQ(testing::read_text(data() / name), "keep") << name;
}

TEST_F(StartUp, TemporaryFilesStayWhileAnotherInstanceRuns) {
  // The folder has to exist first, since O_CREAT creates the lock file but not its parent
  // directory.
  std::filesystem::create_directories(data());
  // Another program holds the lock: an open file description of its own.
  int other = ::open((data() / kInstanceLockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  // A flock lock belongs to the open file description, not to the process. This descriptor
  // therefore conflicts with one the loader opens for itself, and a single process can play both
  // instances.
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  for (const auto& name : kStaleTemporaries) testing::write_text(data() / name, "being saved");
  // Loading still succeeds while the lock is held. The lock decides about the clean-up alone,
  // because the other instance may be about to rename these files into place.
  ASSERT_TRUE(load());
  for (const auto& name : kStaleTemporaries) EXPECT_TRUE(std::filesystem::exists(data() / name)) << name;
  ::close(other);
}

TEST_F(StartUp, FirstRunCreatesFolderAndPromptAndStartsFromDefaults) {
  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.failure().full();
  EXPECT_TRUE(std::filesystem::is_directory(data()));
  std::string prompt = testing::read_text(data() / "analysis_prompt.md");
  // The length is pinned separately from the constant, so a change to the default prompt text
  // shows up here even though the comparison below would still hold.
  EXPECT_EQ(prompt.size(), 349u);
  EXPECT_EQ(prompt, kDefaultAnalysisPrompt);
  EXPECT_FALSE(std::filesystem::exists(state_file())) << "the state is written at exit, not at start";

  EXPECT_EQ(loaded->state_path, state_file());
  EXPECT_EQ(loaded->state.device_id.size(), 36u);
  // A UUID in the 8-4-4-4-12 layout has 36 characters, and its version digit sits at index 8+1+4+1
  // = 14; a 4 there means a random UUID.
  EXPECT_EQ(loaded->state.device_id[14], '4');
  EXPECT_TRUE(loaded->state.dark_mode);
  EXPECT_EQ(loaded->state.color_theme, ColorTheme::Default);
  EXPECT_TRUE(loaded->state.feeds.empty());
}

TEST_F(StartUp, EmptyObjectStartsWithDefaultsAndAFreshDeviceId) {
  write_state("{}");
  auto first = load();
  // The second load finds the same file without an id and makes another one, which shows that
  // loading does not write the state back.
  auto second = load();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->state.device_id.size(), 36u);
  EXPECT_NE(first->state.device_id, second->state.device_id);
  EXPECT_EQ(testing::read_text(state_file()), "{}") << "the new id reaches the disk with the next save";
}

TEST_F(StartUp, KeepsAnExistingPromptAndDeviceId) {
  testing::write_text(data() / "analysis_prompt.md", "my own prompt");
  write_state(R"({"device_id": "d-1", "dark_mode": false})");
  auto loaded = load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->state.device_id, "d-1");
  EXPECT_FALSE(loaded->state.dark_mode);
  EXPECT_EQ(testing::read_text(data() / "analysis_prompt.md"), "my own prompt");
}

TEST_F(StartUp, FailuresNameTheirCauseAndLeaveTheStateFileAlone) {
  // No data folder at all is passed as nullopt, and it is reported as a failure before any file is
  // involved.
  EXPECT_EQ(load_or_default(std::nullopt).failure().full(), "Could not determine project directories");

  write_state("{\n  \"dark_mode\": tru\n}");
  auto syntax = load();
  ASSERT_FALSE(syntax);
  // The chain holds the outer step and the parser's own message; full() joins them with a colon
  // and a space.
  EXPECT_EQ(syntax.failure().chain.size(), 2u);
  EXPECT_EQ(syntax.failure().outermost(), "Parsing state.json");
  EXPECT_NE(syntax.failure().full().find(" at line 2 column "), std::string::npos) << syntax.failure().full();
  EXPECT_EQ(testing::read_text(state_file()), "{\n  \"dark_mode\": tru\n}");

  write_state(R"({"color_theme": "ocean"})");
  // Column 23 is the closing quote of the value: the key with its quotes fills columns 2 to 14,
  // the colon and space 15 and 16, and the quoted value 17 to 23. Variant names are
  // case-sensitive, so ocean does not match Ocean.
  EXPECT_EQ(load().failure().full(),
            "Parsing state.json: unknown variant `ocean`, expected one of `Default`, `Ocean`, `Sunset`, "
            "`Forest`, `Rose`, `Lavender` at line 1 column 23");

  std::filesystem::remove(state_file());
  // A directory in place of the file makes reading fail for every user, root included, which
  // removing read permission would not do.
  std::filesystem::create_directory(state_file());
  auto unreadable = load();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.failure().full(), "Reading " + quoted_path(state_file()) + ": Is a directory");
}

TEST(QuotedPath, DoublesBackslashesAndEscapesQuotes) {
  // Both sides are raw strings: each single backslash becomes two, the inner quote gains a
  // backslash, and the result is wrapped in quotes.
  EXPECT_EQ(quoted_path(R"(C:\Users\a"b\state.json)"), R"("C:\\Users\\a\"b\\state.json")");
}

TEST_F(StartUp, CacheMergesEveryUrlOfAFeedNewestFirst) {
  AppState state;
  state.feeds = {{"Solar", "https://a.example/feed", {"https://b.example/feed"}, {}},
                 {"Empty", "https://none.example/feed", {}, {}}};
  write_cache({{"https://b.example/feed", cached("B", {entry("b-old", 100), entry("b-new", 300)}, 50)},
               {"https://a.example/feed", cached("A", {entry("a-mid", 200), entry("dup", 250)}, 70)},
               {"https://c.example/unrelated", cached("C", {entry("c", 1)})}});
  // With this URL added, the feed draws on three records, whose entries are dated 300, 250, 200,
  // 100 and 1 once sorted. Without it, the entry c would stay out of the view.
  state.feeds[0].extra_urls.push_back("https://c.example/unrelated");

  LoadedCache loaded = load_cache(state);
  EXPECT_EQ(loaded.cache_path, data() / "feeds_cache.json");
  // The raw cache keeps one record per URL, while the views are keyed by the feed's index in the
  // state.
  EXPECT_EQ(loaded.feed_cache.size(), 3u);
  ASSERT_EQ(loaded.feed_views.count(0), 1u);
  // Title and home come from the feed's main URL, even though another record holds the newest
  // article.
  EXPECT_EQ(loaded.feed_views[0].title, "A");
  EXPECT_EQ(loaded.feed_views[0].home, "https://home.example/A");
  EXPECT_EQ(ids_of(loaded.feed_views[0]), (std::vector<std::string>{"b-new", "dup", "a-mid", "b-old", "c"}));
  // The latest fetch among the feed's records counts: 50, 70 and the helper's default of
  // 1,700,000,000 for the third.
  EXPECT_EQ(loaded.last_fetched.at(0), Timestamp::from_unix(1'700'000'000));
  // A feed with nothing cached gets no view and no fetch time, rather than an empty view.
  EXPECT_EQ(loaded.feed_views.count(1), 0u);
  EXPECT_EQ(loaded.last_fetched.count(1), 0u);
}

// When the main URL has no record, the extra URL's record supplies the title, the entries and the
// fetch time.
TEST_F(StartUp, ExtraUrlAloneGivesTheFeedItsTitleAndEntries) {
  AppState state;
  state.feeds = {{"Feed", "https://primary.example/", {"https://extra.example/"}, {}}};
  write_cache({{"https://extra.example/", cached("Extra", {entry("x", 5)}, 42)}});
  LoadedCache loaded = load_cache(state);
  EXPECT_EQ(loaded.feed_views.at(0).title, "Extra");
  EXPECT_EQ(ids_of(loaded.feed_views.at(0)), std::vector<std::string>{"x"});
  EXPECT_EQ(loaded.last_fetched.at(0), Timestamp::from_unix(42));
}

TEST_F(StartUp, SameArticleFromTwoUrlsAppearsTwiceAndUndatedKeepCacheOrder) {
  AppState state;
  state.feeds = {{"Feed", "https://one.example/", {"https://two.example/"}, {}}};
  write_cache({{"https://one.example/", cached("One", {entry("u2"), entry("same", 10), entry("u1")})},
               {"https://two.example/", cached("Two", {entry("same", 10), entry("u3")})}});
  LoadedCache loaded = load_cache(state);
  // Merging does not drop repeated ids. Dated entries come first, and the undated ones keep the
  // order of the URLs and, within a URL, the order of its record: u2 and u1 from the first, then
  // u3.
  EXPECT_EQ(ids_of(loaded.feed_views.at(0)), (std::vector<std::string>{"same", "same", "u2", "u1", "u3"}));
}

TEST_F(StartUp, MissingOrBrokenCacheIsEmpty) {
  AppState state;
  state.feeds = {{"Feed", "https://one.example/", {}, {}}};
  EXPECT_TRUE(load_cache(state).feed_cache.empty());
  // In turn: cut-off JSON, the wrong root type, a record with fields missing, and a byte that is
  // not valid UTF-8. Each gives an empty cache instead of stopping start-up, as a broken state
  // file does.
  for (std::string_view broken : {"{", "[]", R"({"https://one.example/": {"view": {}}})", "\xff"}) {
    SCOPED_TRACE(broken);
    testing::write_text(data() / "feeds_cache.json", broken);
    LoadedCache loaded = load_cache(state);
    EXPECT_TRUE(loaded.feed_cache.empty());
    EXPECT_TRUE(loaded.feed_views.empty());
  }
}

TEST_F(StartUp, SavedStateAndCacheLoadBackEqual) {
  auto loaded = load();
  ASSERT_TRUE(loaded);
  loaded->state.feeds = {{"Feed", "https://one.example/", {}, {{"Solar", {"solar", "pv"}}}}};
  loaded->state.read_ids = {"r1", "r2"};
  loaded->state.notes = {{"r1", "a note\nwith lines"}};
  loaded->state.selected_feed = 0;
  LoadedCache cache;
  cache.cache_path = data() / "feeds_cache.json";
  cache.feed_cache = {{"https://one.example/", cached("One", {entry("r1", 5)})}};
  // Both loaded parts are moved into the application, so the comparisons below read app.state and
  // app.articles and not the moved-from values.
  LumenorApp app(std::move(loaded).value(), std::move(cache));
  app.save_state();
  app.save_feed_cache();
  app.wait_for_saves();

  auto reloaded = load();
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->state, app.state);
  EXPECT_EQ(load_cache(reloaded->state).feed_cache, app.articles.feed_cache);
  // The 14 characters cover the brace, the line break, two spaces, the quoted key, the colon, a
  // space and the bracket, which also makes feeds the first key in the file.
  EXPECT_EQ(testing::read_text(state_file()).substr(0, 14), "{\n  \"feeds\": [") << "pretty, two-space indentation";
}

TEST_F(StartUp, ReadChangesAreSavedHalfASecondAfterTheFirstOne) {
  auto loaded = load();
  ASSERT_TRUE(loaded);
  LumenorApp app(std::move(loaded).value(), LoadedCache{});
  auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);

  EXPECT_FALSE(app.save_if_due(start)) << "nothing to save";
  app.state.read_ids.insert("a");
  app.mark_state_dirty(start);
  // A second change does not restart the delay: the save stays due at 500 ms and does not move to
  // 800 ms. At 400 ms the reported wait is therefore 0.1 seconds.
  app.mark_state_dirty(start + std::chrono::milliseconds(300));
  auto wait = app.save_if_due(start + std::chrono::milliseconds(400));
  ASSERT_TRUE(wait);
  EXPECT_NEAR(wait->count(), 0.1, 1e-9);
  // Waiting first makes the next check meaningful, since a write that had been queued too early
  // would have reached the disk by then.
  app.wait_for_saves();
  EXPECT_FALSE(std::filesystem::exists(state_file()));

  // Exactly 500 ms already counts as due. The empty result here means the save was handed over and
  // nothing remains to wait for.
  EXPECT_FALSE(app.save_if_due(start + std::chrono::milliseconds(500)));
  EXPECT_FALSE(app.reading.state_dirty);
  EXPECT_FALSE(app.reading.dirty_since);
  app.wait_for_saves();
  auto saved = load();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->state.read_ids, IdSet{"a"});
}

TEST_F(StartUp, ExitHookSavesUnsavedReadMarks) {
  auto loaded = load();
  ASSERT_TRUE(loaded);
  LumenorApp app(std::move(loaded).value(), LoadedCache{});
  app.state.read_ids.insert("just-read");
  app.mark_state_dirty(std::chrono::steady_clock::now());
  // The load follows without wait_for_saves, so the hook itself must have the file written before
  // it returns, whatever is left of the delay.
  app.on_exit();
  auto saved = load();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->state.read_ids, IdSet{"just-read"});
}

TEST_F(StartUp, ApplicationStartsWithTheLoadedStateAndInitialValues) {
  write_state(R"({"notion_assignee": "Ada"})");
  auto loaded = load();
  ASSERT_TRUE(loaded);
  // The default state has no feeds, so no view is built, but the cache path is still set for later
  // saves.
  LumenorApp app(std::move(loaded).value(), load_cache(AppState{}));
  EXPECT_EQ(app.status, "Ready.");
  // The input field starts with the assignee from the state file, so the user sees the stored
  // name.
  EXPECT_EQ(app.notion.notion_name_input, "Ada");
  EXPECT_EQ(app.cache_path, data() / "feeds_cache.json");
  EXPECT_EQ(app.list.confidence_min_text, "0.00");
  EXPECT_EQ(app.list.confidence_max_text, "1.00");
  EXPECT_EQ(app.list.sort_mode, SortMode::Newest);
  EXPECT_EQ(app.journal_window.journal_form_source, "crossref");
  EXPECT_EQ(app.journal_window.journal_form_max_results, "50");
  EXPECT_EQ(app.journal_window.journal_form_auth_type, "none");
  EXPECT_TRUE(std::holds_alternative<update::Checking>(app.update_state));
  EXPECT_FALSE(app.sync.last_auto_pull);
  EXPECT_EQ(app.articles.entry_list_cache.sort_mode, EntryListCache::kNoSortMode);
}

}  // namespace
}  // namespace lumenor
