// The library in the reader: a feed on 127.0.0.1 rolls over, and what the
// user kept stays through restarts and sync pulls; a killed writer loses no
// acknowledged answer.

#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <thread>

#include <rapidjson/document.h>

#include "support/app_fixture.h"
#include "support/process.h"
#include "support/http_server.h"
#include "support/running_program.h"

namespace lumenor {
namespace {

// Builds a feed in which the first letter of an id sets its day in June 2025: "A" is the 1st, "J"
// the 10th. Later letters are therefore newer, and a list sorted newest first runs backwards
// through the alphabet. Ids must start with a capital letter, or the day is out of range.
std::string rss(const std::vector<std::string>& ids) {
  std::string xml = "<rss version=\"2.0\"><channel><title>Journal</title>";
  for (const auto& id : ids) {
    const int day = 1 + (id[0] - 'A');
    // The day is padded to two digits, so "A" gives "01 Jun 2025".
    xml += "<item><guid>" + id + "</guid><title>Article " + id + "</title><pubDate>" + (day < 10 ? "0" : "") +
           std::to_string(day) + " Jun 2025 10:00:00 GMT</pubDate></item>";
  }
  return xml + "</channel></rss>";
}

// Holds the server in a base class. Bases are built in the order they are listed and before
// members, so the server is there before the application and its worker, and goes away after them.
struct ServerFirst {
  testing::HttpServer server_;
};

// ServerFirst must stay ahead of AppFixture in this list; swapping them would destroy the server
// while the application still exists.
class LibraryInTheReader : public ::testing::Test, protected ServerFirst, protected testing::AppFixture {
 protected:
  LibraryInTheReader() : AppFixture(start_worker()) {
    // The handler runs on a server thread while the test thread may be in serve(), hence the lock
    // around items_. It builds the document per request, so a new item list shows up at the next
    // fetch.
    server_.routes().Get("/feed", [this](const httplib::Request&, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      response.set_content(rss(items_), "application/rss+xml");
    });
    feed_ = add_feed("Journal");
    // The feed is pointed at the local server before the first fetch; its cache record is later
    // looked up under this same URL.
    app.state.feeds[feed_].url = server_.url("/feed");
    app.attach_library(std::make_unique<Library>(dir / "library.db"));
  }

  // Replaces the whole document, so items missing from the new list have left the feed.
  void serve(std::vector<std::string> items) {
    std::lock_guard lock(mutex_);
    items_ = std::move(items);
  }

  // Requests the feed and applies the first response that comes back. It polls 1000 times with 5
  // ms between tries, about 5 seconds, before it fails. FAIL leaves just this helper, so the
  // calling test runs on.
  void fetch(LumenorApp& reader) {
    reader.request_fetch(feed_);
    for (int i = 0; i < 1000; ++i) {
      if (auto response = reader.response_rx.try_receive()) {
        reader.apply_response(std::move(*response));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FAIL() << "no answer";
  }

  // What the library answered, applied as a frame would.
  static void settle(LumenorApp& reader) {
    // The flush has to come first: it waits for the queued library work, so the answers are there
    // to be applied.
    reader.library->flush();
    reader.apply_responses();
  }

  std::vector<std::string> feed_ids(LumenorApp& reader) { return ids(reader.filtered_sorted_entries(feed_)); }

  // The same data folder opened again, as the next start does.
  std::unique_ptr<LumenorApp> restart() {
    // The old application must finish and let go of the library before a second one opens the same
    // file. The state is then read back from disk, so whatever was not written is lost, as in a
    // real restart.
    app.on_exit();
    app.library.reset();
    auto state = from_json<AppState>(testing::read_text(dir / "state.json"));
    EXPECT_TRUE(state);
    auto reader = std::make_unique<LumenorApp>(LoadedState{state.value(), dir / "state.json"},
                                               load_feed_cache(state.value(), dir / "state.json"), start_worker());
    // The new reader gets its own library on the same file. settle() applies the library's first
    // answers before the test looks at a list.
    reader->attach_library(std::make_unique<Library>(dir / "library.db"));
    settle(*reader);
    return reader;
  }

  // Guards items_, which the test thread writes and the server thread reads.
  std::mutex mutex_;
  std::vector<std::string> items_;
  FeedIndex feed_ = 0;
};

TEST_F(LibraryInTheReader, KeptArticlesStayAfterTheFeedRollsOverAcrossRestartsAndSyncPulls) {
  serve({"A", "B", "C", "D", "E"});
  fetch(app);
  // Three different marks, a star, a note and a read flag, each enough to keep an article. D and E
  // get none and serve as the contrast.
  app.toggle_star("A");
  app.set_note("B", "read with the group");
  app.toggle_read("C");
  app.save_state();

  serve({"F", "G", "H", "I", "J"});
  fetch(app);
  // Five articles from the new document, then the marked C, B and A. D and E have left with the
  // old one.
  const std::vector<std::string> expected{"J", "I", "H", "G", "F", "C", "B", "A"};
  EXPECT_EQ(feed_ids(app), expected);
  EXPECT_EQ(ids(app.starred_entries()), std::vector<std::string>{"A"});
  EXPECT_EQ(ids(app.all_feeds_entries()), expected);
  const EntryList& listed = app.filtered_sorted_entries(feed_);
  // The last entry is A, which the document no longer carries; the first is J, which it does.
  EXPECT_TRUE(app.entry_departed(*listed.back()));
  EXPECT_FALSE(app.entry_departed(*listed.front()));
  // The cache keeps only what the document carries.
  EXPECT_EQ(app.articles.feed_cache.at(server_.url("/feed")).view.entries.size(), 5u);

  // The articles that left without being kept come back only when asked for.
  app.set_include_older(true);
  // The older articles come from the library as an answer, so they have to be settled first.
  // Turning the option off below takes effect without that.
  settle(app);
  EXPECT_EQ(feed_ids(app), (std::vector<std::string>{"J", "I", "H", "G", "F", "E", "D", "C", "B", "A"}));
  EXPECT_EQ(app.all_feeds_entries().size(), 10u);
  app.set_include_older(false);
  EXPECT_EQ(feed_ids(app), expected);

  auto reader = restart();
  // The kept articles are no longer in the feed document, so after the restart they have to come
  // from the library.
  EXPECT_EQ(feed_ids(*reader), expected);
  EXPECT_EQ(ids(reader->starred_entries()), std::vector<std::string>{"A"});
  EXPECT_EQ(reader->paper_note("B"), "read with the group");
  EXPECT_TRUE(reader->entry_departed(*reader->filtered_sorted_entries(feed_).back()));

  // A peer's pull brings its own copy of the document and a star for an
  // article this device has not seen yet.
  SyncPayload peer;
  peer.state.starred_ids = {"K"};
  CachedEntry record;
  record.fetched_at = Timestamp::now();
  // Dated 60 seconds ahead, so the peer's record is newer than the one this device fetched.
  record.fetched_at.seconds += 60;
  record.view.title = "Journal";
  // These copies share one publication time, so the checks below look at size and membership, not
  // order.
  for (const char* id : {"F", "G", "H", "I", "J"}) record.view.entries.push_back(testing::article(id, 1'750'000'000));
  peer.feed_cache[server_.url("/feed")] = record;
  reader->apply_response(answer::SyncPulled{to_json(peer, Layout::Compact)});
  EXPECT_EQ(reader->sync.sync_status, "Pull OK \u2713");
  // Five from the peer's document plus the kept A, B and C; replacing the cached document must not
  // drop the kept ones.
  EXPECT_EQ(feed_ids(*reader).size(), 8u);
  for (const char* kept : {"A", "B", "C"}) {
    SCOPED_TRACE(kept);
    const auto listed_ids = feed_ids(*reader);
    EXPECT_NE(std::find(listed_ids.begin(), listed_ids.end(), kept), listed_ids.end());
  }

  // The pulled star waits for its article, which then stays once it leaves.
  serve({"K"});
  fetch(*reader);
  // K is dated 11 June and A 1 June, so K comes first.
  EXPECT_EQ(ids(reader->starred_entries()), (std::vector<std::string>{"K", "A"}));
  // K leaves the feed here. It stays listed through the pulled star alone, while the unmarked D
  // remains gone.
  serve({"L"});
  fetch(*reader);
  auto again = feed_ids(*reader);
  EXPECT_EQ(again.front(), "L");
  EXPECT_NE(std::find(again.begin(), again.end(), "K"), again.end());
  EXPECT_EQ(std::find(again.begin(), again.end(), "D"), again.end());
  reader->library->flush();
}

TEST_F(LibraryInTheReader, TheNotesFilterShowsOnlyAnnotatedArticles) {
  serve({"A", "B", "C"});
  fetch(app);
  app.set_note("B", "annotated");
  // The filter narrows both the feed's own list and the list across feeds; switching it off brings
  // back all three articles.
  app.list.with_notes = true;
  EXPECT_EQ(feed_ids(app), std::vector<std::string>{"B"});
  EXPECT_EQ(ids(app.all_feeds_entries()), std::vector<std::string>{"B"});
  app.list.with_notes = false;
  EXPECT_EQ(feed_ids(app).size(), 3u);
}

TEST_F(LibraryInTheReader, TheLibrarySearchListsArticlesThatLeftTheirFeed) {
  serve({"A", "B"});
  fetch(app);
  serve({"C"});
  fetch(app);
  // The titles are "Article A" and so on, so this one word matches them whatever the case.
  app.list.search_query = "article";
  app.toggle_library_search();
  ASSERT_TRUE(app.library_search_shown());
  // The hits arrive as a library answer; before it is applied the list has nothing new to show.
  settle(app);
  EXPECT_EQ(ids(app.library_search_entries()), (std::vector<std::string>{"C", "B", "A"}));
  EXPECT_EQ(app.current_list_size(), 3u);
  // rfind with position 0 returns 0 just when the text starts with the prefix; the rest of the
  // text is left open.
  EXPECT_EQ(app.library_match(*app.library_search_entries().front()).rfind("Matched in title: ", 0), 0u);
  // A read hit leaves the list when read articles are hidden.
  app.toggle_read("B");
  // Hiding read articles filters the hits already shown, with no new answer needed from the
  // library.
  app.list.hide_read = true;
  EXPECT_EQ(ids(app.library_search_entries()), (std::vector<std::string>{"C", "A"}));

  // A hit starred from the search joins its feed's view and the starred list at once.
  app.list.hide_read = false;
  app.toggle_star("A");
  app.list.search_query.clear();
  EXPECT_EQ(ids(app.starred_entries()), std::vector<std::string>{"A"});
  // C is in the document, while A and B have left it and are held by the star and the read mark.
  EXPECT_EQ(feed_ids(app), (std::vector<std::string>{"C", "B", "A"}));  // B was read
}

TEST_F(LibraryInTheReader, TheLibrarySearchIsAskedAgainWhenNewArticlesArriveAndOnlyThen) {
  serve({"A", "B"});
  fetch(app);
  app.list.search_query = "article";
  app.toggle_library_search();
  settle(app);
  ASSERT_EQ(ids(app.library_search_entries()), (std::vector<std::string>{"B", "A"}));

  // The same document again changes nothing: the search is not asked again.
  const std::uint64_t asked = app.library_view.search_generation;
  fetch(app);
  // Two rounds, because a repeated search would be asked while the first answers are applied and
  // answered in the second.
  settle(app);
  settle(app);
  EXPECT_EQ(app.library_view.search_generation, asked);

  // A new article: the query stays and the hits follow, with no keystroke.
  serve({"C", "B"});
  fetch(app);
  settle(app);  // the recording answers; the search is asked again
  EXPECT_GT(app.library_view.search_generation, asked);
  // The second round brings the hits of the repeated search. B and A are found again although A
  // has left the feed.
  settle(app);
  EXPECT_EQ(ids(app.library_search_entries()), (std::vector<std::string>{"C", "B", "A"}));
  EXPECT_EQ(app.list.search_query, "article");

  // With the library search off, arriving articles ask nothing.
  app.toggle_library_search();
  const std::uint64_t off = app.library_view.search_generation;
  serve({"D", "C"});
  fetch(app);
  settle(app);
  EXPECT_EQ(app.library_view.search_generation, off);
}

// A damaged library says so once and the reader goes on with its feeds.
TEST(LibraryUnavailable, ADamagedLibraryIsReportedOnceAndTheFeedsStayAsTheyAre) {
  testing::AppFixture fixture;
  LumenorApp& app = fixture.app;
  const FeedIndex feed = fixture.add_feed("Energy", {testing::article("a", 2), testing::article("b", 1)});
  app.state.selected_feed = feed;
  // 4096 bytes of '#' lack the header of an SQLite file, so opening it as a database fails.
  testing::write_text(fixture.dir / "library.db", std::string(4096, '#'));
  app.attach_library(std::make_unique<Library>(fixture.dir / "library.db"));
  app.library->flush();
  app.apply_responses();
  EXPECT_EQ(app.status.rfind("Library unavailable: library.db is damaged", 0), 0u) << app.status;
  EXPECT_FALSE(app.library_usable());
  // The star goes into the application's state, not just the library, so it still works here and
  // the starred list shows it at the end.
  app.toggle_star("a");
  // A known status is set so that a second report of the damage would overwrite it and fail the
  // check below.
  app.status = "Ready.";
  app.list.search_query = "title";
  app.toggle_library_search();
  EXPECT_FALSE(app.library_search_shown());
  app.library->flush();
  app.apply_responses();
  EXPECT_EQ(app.status, "Ready.");
  EXPECT_EQ(fixture.ids(app.filtered_sorted_entries(feed)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(fixture.ids(app.starred_entries()), std::vector<std::string>{"a"});
}

// The real writer is killed again and again while it writes; every answer it
// acknowledged is there and the file is whole after each kill.
TEST(LibraryKill, AKilledWriterLosesNoAcknowledgedAnswerAndLeavesTheFileWhole) {
  testing::TempDir dir;
  const std::string file = (dir / "library.db").string();
  // The first answer number for the next writer; it carries over from round to round, while the
  // file is kept.
  int next = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Nothing from this round is acknowledged yet, so the value starts one below the first new
    // answer.
    int acknowledged = next - 1;
    {
      testing::RunningProgram writer({LUMENOR_LIBRARY_WRITER, file, std::to_string(next)});
      // Reads 15, 22 and 29 lines in the three rounds, so the kill falls at a different point each
      // time. A line read here is the writer's word that the answer is stored.
      for (int lines = 0; lines < 15 + 7 * round; ++lines) {
        auto line = writer.read_line();
        ASSERT_TRUE(line);
        acknowledged = std::stoi(*line);
      }
      // SIGKILL cannot be caught, so the writer gets no chance to finish or close the database.
      // The file is opened after this block has ended the program.
      writer.stop(SIGKILL);
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    auto value = [&](const std::string& sql) {
      sqlite3_stmt* statement = nullptr;
      sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
      // The text is copied into a string before the statement is finalized, since SQLite's pointer
      // is invalid afterwards. A query without a row gives an empty string.
      std::string text = sqlite3_step(statement) == SQLITE_ROW
                             ? reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))
                             : "";
      sqlite3_finalize(statement);
      return text;
    };
    EXPECT_EQ(value("PRAGMA integrity_check"), "ok");
    // Starts at 0 in each round, so answers from earlier rounds must survive the later kills too.
    for (int answer = 0; answer <= acknowledged; ++answer) {
      // The dash ends the number: 'w3-%' matches the articles of answer 3 but not those of 30. An
      // answer holds 50 articles, so a smaller count means it was stored in part.
      ASSERT_EQ(value("SELECT count(*) FROM sightings WHERE article_id LIKE 'w" + std::to_string(answer) + "-%'"), "50")
          << "answer " << answer << " was acknowledged";
    }
    // Papers and search rows must match in number; a kill between the two writes must not leave
    // one without the other.
    EXPECT_EQ(value("SELECT count(*) FROM library_search"), value("SELECT count(*) FROM papers"));
    sqlite3_close(db);
    // The killed writer may have stored more than was read here, so the next one can repeat such
    // an answer; its count must still be 50.
    next = acknowledged + 1;
  }
}

// The export without a window: kept articles, or all, as CSL-JSON that a
// JSON parser reads back.
TEST(LibraryExport, WritesTheKeptArticlesOrAllAsCslJson) {
  testing::TempDir dir;
  // The program is given the parent folder as XDG_DATA_HOME and finds its data in "lumenor" below
  // it.
  const std::filesystem::path data = dir / "lumenor";
  std::filesystem::create_directories(data);
  {
    // 1'717'236'000 is 1 June 2024, 10:00 UTC, which gives the 2024 and 6 checked below. The
    // quotes and accents in the title test the JSON escaping.
    EntryView starred = testing::article("s-1", 1'717'236'000);
    starred.title = "Solar \"cells\" \u00e9t\u00e9";
    starred.author = "Ada Lovelace";
    starred.authors = {"Ada Lovelace", "Grace Hopper"};
    starred.link = "https://doi.org/10.1000/ABC.1";
    Library library(data / "library.db");
    library.record({SeenDocument{"https://a.example/rss",
                                 share_entries({starred, testing::article("n-1", 1'717'000'000),
                                                testing::article("plain", 1'700'000'000)}),
                                 Timestamp::from_unix(1'717'300'000)}});
    library.flush();
  }
  AppState state;
  // The star keeps s-1 and the note keeps n-1; "plain" has no mark, so it belongs in the --all
  // export alone.
  state.starred_ids = {"s-1"};
  state.notes = {{"n-1", "a note"}};
  testing::write_text(data / "state.json", to_json(state));
  // Empty display variables leave the program no screen, so the export has to work without a
  // window.
  const std::vector<std::string> env = {"XDG_DATA_HOME=" + dir.path().string(), "DISPLAY=", "WAYLAND_DISPLAY="};

  auto kept = testing::run_program(LUMENOR_BINARY, env, {"--export-library", (dir / "kept.json").string()});
  EXPECT_EQ(kept.exit_status, 0) << kept.standard_error;
  rapidjson::Document items;
  items.Parse(testing::read_text(dir / "kept.json").c_str());
  ASSERT_FALSE(items.HasParseError());
  ASSERT_TRUE(items.IsArray());
  ASSERT_EQ(items.Size(), 2u);
  const auto& first = items[0];
  // The one CSL-JSON writer names each item by its citation key.
  EXPECT_STREQ(first["id"].GetString(), "lovelace2024solar");
  EXPECT_STREQ(first["type"].GetString(), "article-journal");
  EXPECT_STREQ(first["title"].GetString(), "Solar \"cells\" \u00e9t\u00e9");
  // The DOI is taken from the link, without the resolver's address and in lower case.
  EXPECT_STREQ(first["DOI"].GetString(), "10.1000/abc.1");
  EXPECT_STREQ(first["author"][1]["family"].GetString(), "Hopper");
  EXPECT_STREQ(first["author"][1]["given"].GetString(), "Grace");
  EXPECT_EQ(first["issued"]["date-parts"][0][0].GetInt(), 2024);
  // Months count from 1 in CSL date-parts, so 6 is June.
  EXPECT_EQ(first["issued"]["date-parts"][0][1].GetInt(), 6);
  EXPECT_STREQ(items[1]["note"].GetString(), "a note");

  auto all = testing::run_program(LUMENOR_BINARY, env, {"--export-library", (dir / "all.json").string(), "--all"});
  EXPECT_EQ(all.exit_status, 0) << all.standard_error;
  items.Parse(testing::read_text(dir / "all.json").c_str());
  ASSERT_TRUE(items.IsArray());
  EXPECT_EQ(items.Size(), 3u);

  // Exit status 2 stands for a wrong command line. In the second call "--all" sits where the path
  // belongs and is not taken as a file name.
  EXPECT_EQ(testing::run_program(LUMENOR_BINARY, env, {"--export-library"}).exit_status, 2);
  EXPECT_EQ(testing::run_program(LUMENOR_BINARY, env, {"--export-library", "--all"}).exit_status, 2);
  // The folder "missing" does not exist, so the write fails; that is status 1, a failed export,
  // unlike the usage error above.
  auto unwritable =
      testing::run_program(LUMENOR_BINARY, env, {"--export-library", (dir / "missing" / "out.json").string()});
  EXPECT_EQ(unwritable.exit_status, 1);
  EXPECT_EQ(unwritable.standard_error.rfind("Library export failed: could not write ", 0), 0u) << unwritable.standard_error;

  // Replaces the library with bytes that are no database; the export must report it instead of
  // writing an empty list.
  testing::write_text(data / "library.db", std::string(8192, 'z'));
  auto damaged = testing::run_program(LUMENOR_BINARY, env, {"--export-library", (dir / "x.json").string()});
  EXPECT_EQ(damaged.exit_status, 1);
  EXPECT_EQ(damaged.standard_error.rfind("Library export failed: Library unavailable: library.db is damaged", 0), 0u)
      << damaged.standard_error;
}

}  // namespace
}  // namespace lumenor
