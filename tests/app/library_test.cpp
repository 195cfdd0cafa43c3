// The library file: what it records, what it keeps, how it searches, and how
// it fails without taking the reader down.

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "app/csl_json.h"
#include "app/library.h"
#include "support/app_fixture.h"
#include "support/temp_dir.h"

namespace lumenor {
namespace {

namespace fs = std::filesystem;

// Makes an article with the fields the library stores. An empty link leaves the optional link
// unset, so no DOI can come from it.
EntryView paper(std::string id, std::string title, std::int64_t published, std::string link = "") {
  EntryView entry;
  entry.id = std::move(id);
  entry.title = std::move(title);
  // Reads entry.id, since the parameter was moved from two lines above. The id becomes part of the
  // searchable summary.
  entry.summary = "Summary of " + entry.id;
  entry.published = Timestamp::from_unix(published);
  if (!link.empty()) entry.link = std::move(link);
  return entry;
}

// Wraps entries as one sighting of a feed document. seen_at is when the document was fetched,
// which is separate from when the articles were published.
SeenDocument document(std::string url, std::vector<EntryView> entries, std::int64_t seen_at = 1'700'000'000) {
  return SeenDocument{std::move(url), share_entries(std::move(entries)), Timestamp::from_unix(seen_at)};
}

// Direct queries on the file, as another program would see it.
class Database {
 public:
  // Opened read-only, so a check can neither create a missing file nor change the one under test.
  explicit Database(const fs::path& file) { sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr); }
  ~Database() { sqlite3_close(db_); }
  // Returns the first column of the rows. A query that cannot be prepared gives {"error"}, so a
  // missing table fails a comparison instead of passing as an empty result.
  std::vector<std::string> column(const std::string& sql) const {
    std::vector<std::string> values;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) return {"error"};
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      // NULL becomes an empty string, because a std::string cannot be built from a null pointer.
      values.emplace_back(text == nullptr ? "" : text);
    }
    sqlite3_finalize(statement);
    return values;
  }
  // The first row's value, or an empty string when there are no rows.
  std::string value(const std::string& sql) const {
    auto values = column(sql);
    return values.empty() ? "" : values.front();
  }

 private:
  sqlite3* db_ = nullptr;
};

// Gives each test its own folder and turns the library's queued answers into plain return values.
// The helpers share one queue and empty it, so an answer of another kind read along the way is
// gone for later calls.
class LibraryFile : public ::testing::Test {
 protected:
  fs::path file() const { return dir / "library.db"; }
  // Opens the library on the fixture's file; a second call opens the same file again, so the first
  // library should be closed by then. The clock can be replaced to fix the current time.
  std::unique_ptr<Library> open(std::function<Timestamp()> clock = [] { return Timestamp::now(); }) {
    return std::make_unique<Library>(file(), std::function<void()>{}, std::move(clock));
  }
  // Every answer the library gave so far.
  static std::vector<LibraryAnswer> answers(Library& library) {
    // Requests are queued, so the flush must come before the queue is read, or answers still in
    // the making would be missed.
    library.flush();
    std::vector<LibraryAnswer> all;
    while (auto answer = library.answers().try_receive()) all.push_back(std::move(*answer));
    return all;
  }
  // Collects the messages as a list rather than the first alone, so that tests can check a failure
  // is reported once.
  static std::vector<std::string> unavailable(Library& library) {
    std::vector<std::string> messages;
    for (auto& answer : answers(library)) {
      if (auto* gone = std::get_if<library_answer::Unavailable>(&answer)) messages.push_back(gone->message);
    }
    return messages;
  }
  // Asks for the kept articles and returns the first such answer; an empty result also stands for
  // no answer at all.
  static library_answer::KeptLoaded kept(Library& library) {
    library.load_kept();
    for (auto& answer : answers(library)) {
      if (auto* loaded = std::get_if<library_answer::KeptLoaded>(&answer)) return std::move(*loaded);
    }
    return {};
  }
  // Runs one search and returns the ids in the order of the hits. "no answer" tells a search that
  // was not answered from one that found nothing, which returns an empty list.
  static std::vector<std::string> search(Library& library, const std::string& typed) {
    library.search(typed, 1);
    for (auto& answer : answers(library)) {
      if (auto* searched = std::get_if<library_answer::Searched>(&answer)) {
        std::vector<std::string> ids;
        for (const auto& hit : searched->hits) ids.push_back(hit.entry->id);
        return ids;
      }
    }
    return {"no answer"};
  }
  // Hands over the complete set of marks, not a change to it: a mark missing from the new state is
  // taken back.
  static void mark(Library& library, AppState marks) {
    library.sync_marks(std::make_shared<const AppState>(std::move(marks)));
  }

  testing::TempDir dir;
};

TEST_F(LibraryFile, RecordsEachPaperOnceWithEveryFeedAndIdItCameUnder) {
  {
    // The block closes the library before the file is queried below.
    auto library = open();
    // The two DOIs differ in case alone, XYZ and xyz, and must count as one paper. With "Wind"
    // that makes two papers from three articles.
    library->record({document("https://a.example/feed",
                              {paper("a-1", "Solar cells", 100, "https://doi.org/10.1000/XYZ"), paper("a-2", "Wind", 200)},
                              1000)});
    // The same DOI from another feed under another id, a day later.
    library->record({document("https://b.example/feed", {paper("b-9", "Solar cells v2", 100, "https://doi.org/10.1000/xyz")},
                              87400)});
    library->flush();
  }
  Database db(file());
  EXPECT_EQ(db.value("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(db.value("PRAGMA user_version"), std::to_string(kLibrarySchemaVersion));
  EXPECT_EQ(db.value("SELECT count(*) FROM papers"), "2");
  // Finds the paper through one of its ids and lists its sightings; both feeds must appear under
  // the same paper_id.
  EXPECT_EQ(db.column("SELECT feed_url || ' ' || article_id FROM sightings WHERE paper_id = "
                      "(SELECT paper_id FROM sightings WHERE article_id = 'a-1') ORDER BY feed_url"),
            (std::vector<std::string>{"https://a.example/feed a-1", "https://b.example/feed b-9"}));
  // The first sighting stays at 1000, while the last moves to 87400, which is one day of 86400
  // seconds later.
  EXPECT_EQ(db.value("SELECT p.first_seen || ' ' || p.last_present FROM papers p JOIN sightings s USING(paper_id) "
                     "WHERE s.article_id = 'b-9'"),
            "1000 87400");
  // The fields are the latest copy's.
  EXPECT_NE(db.value("SELECT entry_json FROM papers p JOIN sightings s USING(paper_id) WHERE s.article_id = 'a-1'")
                .find("Solar cells v2"),
            std::string::npos);
  EXPECT_EQ(db.value("PRAGMA integrity_check"), "ok");
}

TEST_F(LibraryFile, AFileOfTheFirstSchemaIsMigratedWithItsIndexAndMarks) {
  {
    // The file is first written with the current schema and then set back by hand, so the
    // migration has real articles and a note to carry over.
    auto library = open();
    library->record({document("https://a.example/feed", {paper("a-1", "Perovskite solar cells", 100)})});
    AppState noted;
    noted.notes = {{"a-1", "tandem efficiency"}};
    mark(*library, noted);
    library->flush();
  }
  {
    // The file as the first schema left it: its index with two prefix sizes.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file().c_str(), &db), SQLITE_OK);
    // The index is copied into a table with the old prefix setting and takes over the old name.
    // The rowids are copied too, as they tie an index row to its paper. Setting user_version to 1
    // is what marks the file as old.
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE VIRTUAL TABLE old_search USING fts5(title, authors, summary, note, "
                           "tokenize = 'unicode61 remove_diacritics 2', prefix = '2 3');"
                           "INSERT INTO old_search(rowid, title, authors, summary, note) "
                           "SELECT rowid, title, authors, summary, note FROM library_search;"
                           "DROP TABLE library_search; ALTER TABLE old_search RENAME TO library_search;"
                           "PRAGMA user_version = 1;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  auto library = open();
  // The first search needs the title in the new index and the second the note, so both have to
  // come through the migration.
  EXPECT_EQ(search(*library, "perov"), std::vector<std::string>{"a-1"});
  EXPECT_EQ(search(*library, "tandem"), std::vector<std::string>{"a-1"});
  // Closes the library before the file is read from outside.
  library.reset();
  Database db(file());
  EXPECT_EQ(db.value("PRAGMA user_version"), std::to_string(kLibrarySchemaVersion));
  // The closing quote matters: the old setting reads '2 3', so it does not contain this text.
  EXPECT_NE(db.value("SELECT sql FROM sqlite_master WHERE name = 'library_search'").find("prefix = '2')"),
            std::string::npos);
  EXPECT_EQ(db.value("PRAGMA integrity_check"), "ok");
}

TEST_F(LibraryFile, KeepsTheMarkedArticlesAndTheMarksOfArticlesSeenLater) {
  auto library = open();
  library->record({document("https://a.example/feed", {paper("a", "A", 1), paper("b", "B", 2), paper("c", "C", 3),
                                                       paper("d", "D", 4)})});
  AppState marks;
  // "later" is starred before any feed has brought it; the mark has to wait in the library until
  // the article is recorded.
  marks.starred_ids = {"a", "later"};
  marks.notes = {{"b", "my note"}};
  marks.read_ids = {"c"};
  mark(*library, marks);
  // Having been pushed is a reason to keep an article on its own; d has no other mark.
  library->mark_pushed({"d"});
  // A star pulled for an article never seen yet holds once the article comes.
  library->record({document("https://b.example/feed", {paper("later", "Later", 5), paper("plain", "Plain", 6)})});

  const library_answer::KeptLoaded loaded = kept(*library);
  std::vector<std::string> ids;
  for (const LibraryCopy& copy : loaded.copies) ids.push_back(copy.entry->id + "@" + copy.feed_url);
  // Sorted because the order of the copies is not part of what is checked. "plain" has no mark and
  // must be missing.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a@https://a.example/feed", "b@https://a.example/feed",
                                           "c@https://a.example/feed", "d@https://a.example/feed",
                                           "later@https://b.example/feed"}));
  EXPECT_EQ(loaded.pushed_ids, (IdSet{"d"}));

  // Unstarring lets go.
  marks.starred_ids = {"later"};
  mark(*library, marks);
  EXPECT_EQ(kept(*library).copies.size(), 4u);
}

TEST_F(LibraryFile, RetentionPrunesOnlyOldArticlesThatAreNotKept) {
  constexpr std::int64_t kDay = 86400;
  const std::int64_t now = 1'800'000'000;
  // A fixed clock makes the ages exact. The lambda refers to now, which is declared before the
  // library and so outlives it.
  auto library = open([&] { return Timestamp::from_unix(now); });
  // Five articles last seen 100 days ago, one without a mark and the others with one kind of mark
  // each. Age is counted from the sighting, as the publication times are equal and far older.
  library->record({document("https://a.example/feed",
                            {paper("old", "Old", 1), paper("old-read", "Old read", 1), paper("old-star", "Old starred", 1),
                             paper("old-note", "Old noted", 1), paper("old-push", "Old pushed", 1)},
                            now - 100 * kDay)});
  library->record({document("https://a.example/feed", {paper("recent", "Recent", 2)}, now - 80 * kDay)});
  AppState marks;
  marks.starred_ids = {"old-star"};
  marks.notes = {{"old-note", "keep me"}};
  marks.read_ids = {"old-read"};
  mark(*library, marks);
  library->mark_pushed({"old-push"});

  // Neither setting reaches an article 100 days old, so all six stay.
  library->prune(Retention::Forever);
  library->prune(Retention::OneYear);
  library->flush();
  EXPECT_EQ(Database(file()).value("SELECT count(*) FROM papers"), "6");

  // Setting the retention prunes at once, without a call to prune(). With a limit of 90 days the
  // articles at 100 days are due and the one at 80 is not.
  library->set_retention(Retention::NinetyDays);
  library->flush();
  Database db(file());
  // "old" and "old-read" are gone: a read mark keeps an article in its feed's list but does not
  // protect it from pruning. Star, note and push do.
  EXPECT_EQ(db.column("SELECT article_id FROM sightings ORDER BY article_id"),
            (std::vector<std::string>{"old-note", "old-push", "old-star", "recent"}));
  // The search rows must go together with their papers, or a search could hit an article that no
  // longer exists.
  EXPECT_EQ(db.value("SELECT count(*) FROM library_search"), "4");
  // The chosen setting is stored and comes back with the kept articles.
  EXPECT_EQ(kept(*library).retention, Retention::NinetyDays);
}

TEST(CslJson, AnAuthorLineSplitsIntoNames) {
  // A single comma belongs to one name, as in "Lovelace, Ada", while the line with two commas
  // holds three names. A semicolon separates names and leaves their commas alone, and blanks at
  // the ends are dropped.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {}},
      {"Ada Lovelace", {"Ada Lovelace"}},
      {"Lovelace, Ada", {"Lovelace, Ada"}},
      {"Ada Lovelace and Grace Hopper", {"Ada Lovelace", "Grace Hopper"}},
      {"Lovelace, A.; Hopper, G. ", {"Lovelace, A.", "Hopper, G."}},
      {"A. Lovelace, G. Hopper, K. Johnson", {"A. Lovelace", "G. Hopper", "K. Johnson"}},
  };
  for (const auto& [line, names] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(author_names(line), names);
  }
}

TEST(LibraryMatchQuery, TurnsWhatIsTypedIntoPlainWordsWithAPrefixOnTheLast) {
  // Words are put in quotes, so the full-text search takes AND, NOT, NEAR and a colon as text and
  // not as syntax. The last word gets a star to match while it is still being typed; a closed
  // phrase gets none. An unclosed quote is dropped, and pieces of mere punctuation vanish, so
  // "papers;" is the last word when "--" follows it.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"   ", ""},
      {"solar", "\"solar\"*"},
      {"solar cel", "\"solar\" \"cel\"*"},
      {"solar AND NOT wind", "\"solar\" \"AND\" \"NOT\" \"wind\"*"},
      {"\"solar cells\"", "\"solar cells\""},
      {"\"solar cells\" wi", "\"solar cells\" \"wi\"*"},
      {"\"unclosed phrase", "\"unclosed\" \"phrase\"*"},
      {"title:solar NEAR(a b)", "\"title:solar\" \"NEAR(a\" \"b)\"*"},
      {"- * ( ) \"\"", ""},
      {"x'); DROP TABLE papers; --", "\"x');\" \"DROP\" \"TABLE\" \"papers;\"*"},
      {"量子", "\"量子\"*"},
  };
  for (const auto& [typed, query] : cases) {
    SCOPED_TRACE(typed);
    EXPECT_EQ(library_match_query(typed), query);
  }
}

TEST_F(LibraryFile, SearchFindsTitlesAuthorsSummariesAndNotesAsTheUserTypes) {
  auto library = open();
  // The second author appears in the list alone and not in the author line, so finding him shows
  // that the whole list is indexed.
  EntryView authored = paper("authored", "Tidal power", 50);
  authored.author = "Zoë Lindqvist";
  authored.authors = {"Zoë Lindqvist", "Mārtiņš Ozols"};
  // Neither the title nor the id contains "photovoltaic", so a hit must come from the summary.
  EntryView summary_only = paper("summary", "Waves", 40);
  summary_only.summary = "An essay on photovoltaic yield";
  // The publication times set the order of equal hits: solar-new at 60 comes before solar-old at
  // 30.
  library->record({document("https://a.example/feed",
                            {paper("resume", "Résumé of solar cells", 10), paper("cjk", "量子计算の研究", 20),
                             paper("solar-old", "Solar panels", 30), paper("solar-new", "Solar panels", 60),
                             authored, summary_only, paper("noted", "Untitled", 70)})});
  AppState marks;
  marks.notes = {{"noted", "Follow up with the perovskite group"}};
  // The notes arrive after the articles, so the index has to be updated for a paper it already
  // holds.
  mark(*library, marks);

  // Words are joined by "and": "solar AND" finds nothing because no solar article has a word
  // starting with "and". The unclosed quote and the stray brackets fall away and leave a plain
  // prefix search for "solar".
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"resume", {"resume"}},                     // diacritics folded in the text
      {"résumé", {"resume"}},                     // and in the query
      {"量子", {"cjk"}},                          // a run of ideographs by its start
      {"量子计算の研究", {"cjk"}},
      {"sol", {"solar-new", "solar-old", "resume"}},  // prefix; equal ranks newest first
      {"solar panels", {"solar-new", "solar-old"}},
      {"\"panels solar\"", {}},                   // a phrase keeps its order
      {"zoe", {"authored"}},
      {"martins ozols", {"authored"}},  // a co-author beyond the first
      {"photovoltaic", {"summary"}},
      {"perovskite", {"noted"}},
      {"solar AND", {}},                          // an operator is a word like any other
      {"NOT solar", {}},
      {"\"solar", {"solar-new", "solar-old", "resume"}},
      {"solar)(*", {"solar-new", "solar-old", "resume"}},
      {"x'); DROP TABLE papers; --", {}},
      {"", {}},
  };
  for (const auto& [typed, expected] : cases) {
    SCOPED_TRACE(typed);
    EXPECT_EQ(search(*library, typed), expected);
  }
  // All seven papers are still there, so the typed DROP TABLE was handled as search text.
  EXPECT_EQ(Database(file()).value("SELECT count(*) FROM papers"), "7");
}

TEST_F(LibraryFile, AHitSaysWhereTheTermsMatched) {
  auto library = open();
  EntryView entry = paper("p", "Solar cells", 1);
  // The summary leaves out "solar" on purpose, so the match must name title and note and skip the
  // summary.
  entry.summary = "Cells that turn light into power";
  library->record({document("https://a.example/feed", {entry})});
  AppState noted;
  noted.notes = {{"p", "compare with solar thermal"}};
  mark(*library, noted);
  // The number 7 is the caller's tag and comes back with the answer, which lets a reader tell a
  // current answer from an outdated one.
  library->search("solar", 7);
  for (auto& answer : answers(*library)) {
    auto* searched = std::get_if<library_answer::Searched>(&answer);
    if (!searched) continue;
    EXPECT_EQ(searched->generation, 7u);
    ASSERT_EQ(searched->hits.size(), 1u);
    EXPECT_EQ(searched->hits[0].matched.rfind("Matched in title, note: ", 0), 0u) << searched->hits[0].matched;
    EXPECT_EQ(searched->hits[0].feed_urls, std::vector<std::string>{"https://a.example/feed"});
    // Returns at the first search answer; the failure below is reached when none came.
    return;
  }
  FAIL() << "no search answer";
}

// ---- Failures: the reader goes on, the file is never overwritten.

TEST_F(LibraryFile, ACorruptFileIsKeptAsideAndReportedOnce) {
  // The text is no SQLite header, and its known content allows a byte comparison later.
  const std::string garbage = "this is no database, and it never was " + std::string(4096, 'x');
  testing::write_text(file(), garbage);
  auto library = open();
  // A request made on the failed library must not add a second message.
  library->record({document("https://a.example/feed", {paper("a", "A", 1)})});
  const auto messages = unavailable(*library);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rfind("Library unavailable: library.db is damaged", 0), 0u) << messages[0];
  // The damaged file was renamed: its old name is free, and the folder holds that one file with
  // its bytes unchanged.
  EXPECT_FALSE(fs::exists(file()));
  std::vector<fs::path> aside;
  for (const auto& item : fs::directory_iterator(dir.path())) aside.push_back(item.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0].filename().string().rfind("library.db.damaged-", 0), 0u);
  EXPECT_EQ(testing::read_text(aside[0]), garbage);
  // Later work is ignored quietly.
  library->search("a", 1);
  EXPECT_TRUE(unavailable(*library).empty());
}

TEST_F(LibraryFile, AFileFromANewerVersionIsRefusedAndLeftAlone) {
  {
    sqlite3* db = nullptr;
    sqlite3_open(file().c_str(), &db);
    // Version 99 is above what this build reads; the extra table gives the file a content of its
    // own to compare.
    sqlite3_exec(db, "CREATE TABLE future(x); PRAGMA user_version = 99;", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  // Taken before the library opens the file, so that any write by it would show.
  const std::string before = testing::read_text(file());
  auto library = open();
  library->record({document("https://a.example/feed", {paper("a", "A", 1)})});
  const auto messages = unavailable(*library);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "Library unavailable: library.db was written by a newer version of Lumenor (schema 99; "
                         "this one reads up to " + std::to_string(kLibrarySchemaVersion) + ").");
  // Closed first, since closing could write to the file as well.
  library.reset();
  EXPECT_EQ(testing::read_text(file()), before);

  // A version no build ever wrote is refused as well.
  {
    sqlite3* db = nullptr;
    sqlite3_open(file().c_str(), &db);
    // The same file is reused with just its version changed. Negative numbers need their own
    // message, as they are not newer.
    sqlite3_exec(db, "PRAGMA user_version = -3;", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  library = open();
  EXPECT_EQ(unavailable(*library),
            std::vector<std::string>{"Library unavailable: library.db has an unknown schema version."});
}

TEST_F(LibraryFile, AReadOnlyFileIsReportedAndLeftAlone) {
  // The temporary library is closed at the end of this statement, so the file is complete before
  // its bytes are read.
  open()->record({document("https://a.example/feed", {paper("a", "A", 1)})});
  const std::string before = testing::read_text(file());
  ASSERT_EQ(chmod(file().c_str(), 0444), 0);
  // Permission bits do not stop the superuser; an immutable file does.
  const bool immutable = geteuid() == 0 && std::system(("chattr +i '" + file().string() + "' 2>/dev/null").c_str()) == 0;
  if (geteuid() == 0 && !immutable) GTEST_SKIP() << "no way to make a file read-only for the superuser here";
  auto library = open();
  library->record({document("https://a.example/feed", {paper("b", "B", 2)})});
  const auto messages = unavailable(*library);
  library.reset();
  // The flag is removed before the first ASSERT, which may leave the test early; an immutable file
  // could not be deleted with its folder. The library is closed before that, so it cannot write
  // once the flag is off.
  if (immutable) std::system(("chattr -i '" + file().string() + "'").c_str());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "Library unavailable: library.db is read-only.");
  EXPECT_EQ(testing::read_text(file()), before);
}

// A small file system of its own fills up for real.
TEST_F(LibraryFile, AFullDiskStopsTheWritesOnceAndReadingGoesOn) {
  const fs::path small = dir / "small";
  fs::create_directories(small);
  // Mounting needs the superuser, so the user id is tested first and mount() is not tried
  // otherwise.
  if (geteuid() != 0 || mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "no small file system can be mounted here";
  }
  // Unmounts when the test ends, however it ends. It is declared ahead of the library and the
  // database, so both are closed by then, and it runs before the folder itself is deleted.
  // MNT_DETACH lets the unmount succeed even if something still holds a file.
  struct Unmount {
    fs::path path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};
  std::vector<std::string> stopped;
  std::vector<std::string> gone;
  {
    Library library(small / "library.db");
    // The summaries of one answer take 20 times 2000 bytes, 40,000 in all, so 1 MiB is full after
    // 26 answers at the latest. The limit of 200 ends the loop if the full disk is not reported.
    for (int answer = 0; answer < 200 && stopped.empty(); ++answer) {
      std::vector<EntryView> entries;
      for (int k = 0; k < 20; ++k) {
        EntryView entry = paper("p" + std::to_string(answer) + "-" + std::to_string(k), "Tidal power", answer);
        entry.summary = std::string(2000, 'w');
        entries.push_back(std::move(entry));
      }
      library.record({document("https://a.example/feed", std::move(entries))});
      // Both kinds of message are collected, because a full disk must stop the writes without
      // making the library unavailable.
      for (auto& answer_given : answers(library)) {
        if (auto* full = std::get_if<library_answer::WritesStopped>(&answer_given)) stopped.push_back(full->message);
        if (auto* unavailable = std::get_if<library_answer::Unavailable>(&answer_given)) gone.push_back(unavailable->message);
      }
    }
    library.record({document("https://a.example/feed", {paper("late", "Late", 1)})});
    // The first answer alone brought 20 matching articles, so fewer hits would mean that committed
    // work was lost.
    EXPECT_GE(search(library, "tidal").size(), 20u) << "what was committed is still found";
    for (auto& answer_given : answers(library)) {
      EXPECT_FALSE(std::holds_alternative<library_answer::WritesStopped>(answer_given)) << "said once";
    }
  }
  EXPECT_EQ(stopped, std::vector<std::string>{"Library writes stopped: the disk is full."});
  EXPECT_TRUE(gone.empty()) << gone.front();
  // The failed write must leave a sound file, so its structure is checked once the library is
  // closed.
  Database db(small / "library.db");
  EXPECT_EQ(db.value("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace lumenor
