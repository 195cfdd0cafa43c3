// What the companion keeps: one SQLite database, the older file layout
// imported once, and every acknowledged change still there after a kill.

#include <signal.h>
#include <sqlite3.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "companion/server.h"
#include "companion/storage.h"
#include "models/companion_json.h"
#include "support/running_program.h"
#include "support/temp_dir.h"

namespace lumenor {
namespace {

namespace fs = std::filesystem;

// The id is spliced in unescaped, so pass only ids that need no JSON escaping. The import test
// compares the server's answer with this text byte for byte, so its key order and lack of spaces
// matter.
std::string sync_document(const std::string& device) {
  return R"({"state":{"device_id":")" + device + R"("},"feed_cache":{}})";
}

// A server on a data folder the test has prepared, answering on 127.0.0.1.
class ServerOn {
 public:
  // Port 0 asks the system for a free port, and open() hands back the one it got. When opening
  // fails, only failure_ is filled in and no thread starts, so a test must check opened() before
  // it uses client().
  explicit ServerOn(const fs::path& data) : server_(settings(data)) {
    auto port = server_.open("127.0.0.1", 0);
    opened_ = port.ok();
    if (!opened_) {
      failure_ = port.failure().full();
      return;
    }
    port_ = *port;
    thread_ = std::thread([this] { server_.serve(); });
  }
  ~ServerOn() {
    // With no thread started there is nothing to stop, and joining a thread that never ran would
    // throw. Otherwise stop() comes first, since join() waits until serve() returns.
    if (!opened_) return;
    server_.stop();
    thread_.join();
  }
  bool opened() const { return opened_; }
  const std::string& failure() const { return failure_; }
  httplib::Client client() const { return httplib::Client("127.0.0.1", port_); }

 private:
  static companion::ServerSettings settings(const fs::path& data) {
    companion::ServerSettings settings;
    settings.data_dir = data;
    settings.harvest.every = std::chrono::seconds(0);
    return settings;
  }

  // serve() runs on thread_ and reaches server_ through this, so the object must stay where it was
  // built until the destructor has joined.
  companion::Server server_;
  bool opened_ = false;
  std::string failure_;
  int port_ = 0;
  std::thread thread_;
};

// Reads one setting over a separate read-only connection and returns its first column as text, or
// an empty string when the query fails. The statement is finalized before the close, because
// sqlite3_close refuses a connection that still has one open.
std::string pragma(const fs::path& database, const std::string& name) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* statement = nullptr;
  std::string value;
  if (sqlite3_prepare_v2(db, ("PRAGMA " + name).c_str(), -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return value;
}

TEST(CompanionStorage, TheOlderFileLayoutIsImportedOnceAndItsFilesKept) {
  testing::TempDir dir;
  const fs::path data = dir / "data";
  const std::string journals = R"([{"name":"Optics","short_name":"opt"},{"short_name":"bio"}])";
  testing::write_text(data / "sync" / "6465762d31.json", sync_document("dev-1"));  // "dev-1"
  testing::write_text(data / "sync" / ".6465762d31.json.tmp-Ab12Cd", "half a docu");
  testing::write_text(data / "journals.json", journals);
  testing::write_text(data / ".journals.json.tmp-Zz9Yy8", "[");
  testing::write_text(data / "notion" / "pushed.jsonl", "{\"guid\":\"g\",\"title\":\"T\"}\n{\"guid\":\"h\",\"title\":\"U\"}\n");
  testing::write_text(data / "notion" / "notes.tmp-keep", "not ours");
  {
    // The inner scope ends this server, thread included, before the files are checked and a second
    // server opens the same folder.
    ServerOn server(data);
    ASSERT_TRUE(server.opened()) << server.failure();
    auto pulled = server.client().Get("/sync/dev-1");
    ASSERT_TRUE(pulled);
    EXPECT_EQ(pulled->status, 200);
    EXPECT_EQ(pulled->body, sync_document("dev-1"));
    EXPECT_EQ(server.client().Get("/config/journals")->body, to_json(journals_from_json(journals).value()));
    // journals.json still lists two journals afterwards, so a repeated import would bring "bio"
    // back and the count of one checked below would be two.
    EXPECT_EQ(server.client().Delete("/config/journals/bio")->status, 200);
  }
  EXPECT_EQ(testing::read_text(data / "journals.json"), journals) << "the old files stay";
  EXPECT_TRUE(fs::exists(data / "sync" / "6465762d31.json"));
  EXPECT_FALSE(fs::exists(data / "sync" / ".6465762d31.json.tmp-Ab12Cd")) << "stale temporary files go";
  EXPECT_FALSE(fs::exists(data / ".journals.json.tmp-Zz9Yy8"));
  EXPECT_TRUE(fs::exists(data / "notion" / "notes.tmp-keep")) << "names the server never makes stay";

  // A second start does not import again: the deleted journal stays deleted.
  ServerOn again(data);
  ASSERT_TRUE(again.opened()) << again.failure();
  EXPECT_EQ(journals_from_json(again.client().Get("/config/journals")->body)->size(), 1u);
  auto records = companion::open_sqlite_storage(data).value()->notion_records();
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ(records.value()[1].payload, R"({"guid":"h","title":"U"})");
  EXPECT_EQ(pragma(data / "companion.db", "user_version"), std::to_string(companion::kSchemaVersion));
  EXPECT_EQ(pragma(data / "companion.db", "journal_mode"), "wal");
}

TEST(CompanionStorage, AnUnreadableOldJournalListOrANewerSchemaStopsTheStart) {
  testing::TempDir dir;
  testing::write_text(dir / "old" / "journals.json", "[{");
  ServerOn old(dir / "old");
  EXPECT_FALSE(old.opened());
  EXPECT_NE(old.failure().find("cannot import journals.json"), std::string::npos) << old.failure();
  // The one combination refused here is a write-ahead log left without its database.
  EXPECT_FALSE(fs::exists(dir / "old" / "companion.db-wal") && !fs::exists(dir / "old" / "companion.db"));

  fs::create_directories(dir / "new");
  // This first opening creates the database. Raising its version to 99 then makes it look newer,
  // which the next opening must refuse, so the test needs kSchemaVersion to stay below 99.
  ASSERT_TRUE(companion::open_sqlite_storage(dir / "new").ok());
  sqlite3* db = nullptr;
  sqlite3_open((dir / "new" / "companion.db").c_str(), &db);
  sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  auto newer = companion::open_sqlite_storage(dir / "new");
  ASSERT_FALSE(newer.ok());
  EXPECT_NE(newer.failure().full().find("newer companion"), std::string::npos);
}

// The real server killed while clients keep pushing: every push it
// acknowledged is in the database when it is opened again.
TEST(CompanionStorage, AKillDuringWritesLosesNoAcknowledgedChange) {
  testing::TempDir dir;
  const fs::path data = dir / "data";
  testing::RunningProgram server({LUMENOR_COMPANION_BINARY, "--port", "0", "--data", data.string()});
  auto listening = server.read_line();
  ASSERT_TRUE(listening);
  const int port = std::stoi(listening->substr(listening->rfind(':') + 1));

  std::atomic<int> acknowledged{0};
  std::thread pusher([&] {
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    const std::string padding(20000, 'x');
    for (int i = 0; i < 100000; ++i) {
      std::string device = "dev-" + std::to_string(i);
      std::string body = R"({"state":{"device_id":")" + device + R"(","notion_assignee":")" + padding +
                         R"("},"feed_cache":{}})";
      auto result = client.Post("/sync/" + device, body, "application/json");
      if (!result || result->status != 200) return;
      // Set only after a 200, so it counts an unbroken run: with 20 acknowledged, dev-0 to dev-19
      // must be stored. A push cut off by the kill is not counted and may be stored or not.
      acknowledged = i + 1;
    }
  });
  while (acknowledged < 20) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // SIGKILL cannot be caught, so the server gets no chance to tidy up. The pusher's next request
  // then fails and ends its loop, which lets join() return and fixes the final count.
  server.stop(SIGKILL);
  pusher.join();

  auto storage = companion::open_sqlite_storage(data);
  ASSERT_TRUE(storage.ok()) << storage.failure().full();
  for (int i = 0; i < acknowledged; ++i) {
    auto document = storage.value()->sync_document("dev-" + std::to_string(i));
    ASSERT_TRUE(document.ok());
    ASSERT_TRUE(document.value()) << "push " << i << " of " << acknowledged << " was acknowledged but is gone";
  }
}

}  // namespace
}  // namespace lumenor
