// A group's companion: several processes on one PostgreSQL database that
// the test starts itself. Migrations run once, one process harvests, the
// database may go away and come back, a SQLite companion moves over, and
// the password is never shown.

#include <signal.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "companion/storage.h"
#include "support/http_server.h"
#include "support/postgres_server.h"
#include "support/process.h"
#include "support/running_program.h"
#include "support/temp_dir.h"

namespace lumenor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#define REQUIRE_POSTGRES()                                                                       \
  if (!testing::PostgresServer::installed()) GTEST_SKIP() << "PostgreSQL's server programs are not installed"

companion::PostgresSettings settings_for(const std::string& url) {
  companion::PostgresSettings settings;
  settings.url = url;
  settings.pool_size = 2;
  return settings;
}

std::string fresh_database() {
  std::string url = testing::fresh_postgres_database();
  EXPECT_FALSE(url.empty()) << testing::shared_postgres()->failure() << testing::shared_postgres()->last_error();
  return url;
}

// A companion program on the database, answering on a free port of 127.0.0.1.
class CompanionProcess {
 public:
  CompanionProcess(const fs::path& data, const std::string& url, std::vector<std::string> extra = {}) {
    std::vector<std::string> command{LUMENOR_COMPANION_BINARY, "--port", "0", "--data", data.string(), "--database", url,
                                     "--harvest-every", "0"};
    command.insert(command.end(), extra.begin(), extra.end());
    program_ = std::make_unique<testing::RunningProgram>(command);
    auto listening = program_->read_line();
    if (listening && listening->starts_with("Listening on ")) port_ = std::stoi(listening->substr(listening->rfind(':') + 1));
    database_line_ = program_->read_line().value_or("");
  }
  bool started() const { return port_ > 0; }
  httplib::Client client() const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(30, 0);
    return client;
  }
  const std::string& database_line() const { return database_line_; }
  void kill() { program_->stop(SIGKILL); }
  int stop() { return program_->stop(SIGTERM); }

 private:
  std::unique_ptr<testing::RunningProgram> program_;
  int port_ = 0;
  std::string database_line_;
};

std::string document(const std::string& device, std::size_t padding = 0) {
  return R"({"state":{"device_id":")" + device + R"(","notion_assignee":")" + std::string(padding, 'x') +
         R"("},"feed_cache":{}})";
}

TEST(CompanionOnPostgres, ProcessesStartingTogetherMigrateOnceAndANewerSchemaIsRefused) {
  REQUIRE_POSTGRES();
  const std::string url = fresh_database();
  std::atomic<int> opened{0};
  std::vector<std::thread> starting;
  for (int i = 0; i < 6; ++i) {
    starting.emplace_back([&] {
      auto storage = companion::open_postgres_storage(settings_for(url));
      if (storage.ok()) ++opened;
      else ADD_FAILURE() << storage.failure().full();
    });
  }
  for (auto& thread : starting) thread.join();
  EXPECT_EQ(opened, 6);
  const std::string database = url.substr(url.rfind('/') + 1);
  auto* server = testing::shared_postgres();
  EXPECT_EQ(server->query(database, "SELECT count(*) || ' ' || max(version) FROM lumenor_schema"),
            "1 " + std::to_string(companion::kPostgresSchemaVersion));
  EXPECT_EQ(server->query(database, "SELECT count(*) FROM harvest_lease"), "1");

  ASSERT_TRUE(server->execute(database, "UPDATE lumenor_schema SET version = 99"));
  auto newer = companion::open_postgres_storage(settings_for(url));
  ASSERT_FALSE(newer.ok());
  EXPECT_EQ(newer.failure().full(), "the database was made by a newer companion (schema 99)");
}

TEST(CompanionOnPostgres, TheHarvestLeaseHasOneHolderUntilItExpiresOrIsGivenUp) {
  REQUIRE_POSTGRES();
  const std::string url = fresh_database();
  auto first = companion::open_postgres_storage(settings_for(url)).value();
  auto second = companion::open_postgres_storage(settings_for(url)).value();
  EXPECT_TRUE(first->hold_harvest_lease("a", 1s).value());
  EXPECT_FALSE(second->hold_harvest_lease("b", 1s).value());
  EXPECT_TRUE(first->hold_harvest_lease("a", 1s).value()) << "the holder renews";
  std::this_thread::sleep_for(1200ms);
  EXPECT_TRUE(second->hold_harvest_lease("b", 60s).value()) << "an expired lease is taken over";
  EXPECT_FALSE(first->hold_harvest_lease("a", 1s).value());
  second->release_harvest_lease("b");
  EXPECT_TRUE(first->hold_harvest_lease("a", 1s).value()) << "a lease given up is free at once";

  // One journal's harvest at a time, whichever process asks.
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> harvesting;
  for (auto* storage : {first.get(), second.get(), first.get(), second.get()}) {
    harvesting.emplace_back([&, storage] {
      auto done = storage->harvest_exclusively("lab", [&] {
        most = std::max(most.load(), ++inside);
        std::this_thread::sleep_for(50ms);
        --inside;
      });
      EXPECT_TRUE(done.ok());
    });
  }
  for (auto& thread : harvesting) thread.join();
  EXPECT_EQ(most, 1);
}

TEST(CompanionOnPostgres, ThePasswordIsNeverShownNeitherWhenServingNorWhenRefused) {
  REQUIRE_POSTGRES();
  const std::string url = fresh_database();
  const std::string password = testing::shared_postgres()->password();
  testing::TempDir dir;
  {
    CompanionProcess companion(dir / "data", url);
    ASSERT_TRUE(companion.started());
    EXPECT_EQ(companion.database_line().find(password), std::string::npos) << companion.database_line();
    EXPECT_NE(companion.database_line().find("postgresql://lumenor:***@127.0.0.1:"), std::string::npos)
        << companion.database_line();
    EXPECT_EQ(companion.stop(), 0);
  }
  std::string wrong = url;
  wrong.replace(wrong.find(password), password.size(), password + "-not");
  const std::string database = url.substr(url.rfind('/') + 1);
  const std::string cases[] = {
      wrong,                                                      // refused by the server
      url.substr(0, url.find('@')) + "@127.0.0.1:1/" + database,  // nothing listens
      url + "?sslmode=nonsense&password=" + password,             // refused by libpq
      "mysql://lumenor:" + password + "@127.0.0.1/x",              // not PostgreSQL
  };
  for (const auto& refused : cases) {
    SCOPED_TRACE(companion::redact_password(refused));
    auto by_option = testing::run_program(LUMENOR_COMPANION_BINARY, {},
                                          {"--port", "0", "--data", (dir / "data").string(), "--database", refused});
    EXPECT_NE(by_option.exit_status, 0);
    EXPECT_FALSE(by_option.standard_error.empty());
    EXPECT_EQ(by_option.standard_error.find(password), std::string::npos) << by_option.standard_error;
    auto by_environment = testing::run_program(LUMENOR_COMPANION_BINARY, {"LUMENOR_COMPANION_DATABASE=" + refused},
                                               {"--port", "0", "--data", (dir / "data").string()});
    EXPECT_NE(by_environment.exit_status, 0);
    EXPECT_EQ(by_environment.standard_error.find(password), std::string::npos) << by_environment.standard_error;
  }
  EXPECT_EQ(companion::redact_password("postgresql://u:p%40ss@h:5/d?password=q&x=1"),
            "postgresql://u:***@h:5/d?password=***&x=1");
  EXPECT_EQ(companion::redact_password("postgresql://u@h/d"), "postgresql://u@h/d");
}

// Journal feeds on 127.0.0.1 that count the requests for each.
class CountingFeeds {
 public:
  CountingFeeds() {
    server_.routes().Get(R"(/feed/(\w+))", [this](const httplib::Request& request, httplib::Response& response) {
      std::string name = request.matches[1];
      {
        std::lock_guard lock(mutex_);
        ++requests_[name];
      }
      response.set_content("<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>" + name +
                               "</title><item><title>Paper of " + name + "</title><link>https://example.org/" + name +
                               "</link><guid>" + name + "-1</guid></item></channel></rss>",
                           "application/rss+xml");
    });
  }
  std::string journals(const std::string& name) const {
    return R"([{"name":")" + name + R"(","short_name":")" + name + R"(","source":"rss","api_base":")" +
           server_.url("/feed/" + name) + R"("}])";
  }
  int requests(const std::string& name) {
    std::lock_guard lock(mutex_);
    return requests_[name];
  }
  // Waits up to `patience` for at least `count` requests of the journal.
  bool await(const std::string& name, int count, std::chrono::milliseconds patience) {
    auto until = std::chrono::steady_clock::now() + patience;
    while (requests(name) < count && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    return requests(name) >= count;
  }

 private:
  testing::HttpServer server_;
  std::mutex mutex_;
  std::map<std::string, int> requests_;
};

TEST(CompanionOnPostgres, TwoProcessesShareEveryPushAndJournalAndOneHarvestsUntilItDies) {
  REQUIRE_POSTGRES();
  const std::string url = fresh_database();
  testing::TempDir dir;
  CountingFeeds feeds;
  const std::vector<std::string> harvesting{"--harvest-every", "3600", "--harvest-lease", "2", "--allow-host",
                                            "127.0.0.1"};
  CompanionProcess first(dir / "first", url, harvesting);
  ASSERT_TRUE(first.started());
  // Alone, the first takes the lease and harvests what is added.
  ASSERT_EQ(first.client().Post("/config/journals", feeds.journals("one"), "application/json")->status, 201);
  ASSERT_TRUE(feeds.await("one", 1, 10s));
  CompanionProcess second(dir / "second", url, harvesting);
  ASSERT_TRUE(second.started());

  ASSERT_EQ(first.client().Post("/sync/dev-a", document("dev-a"), "application/json")->status, 200);
  auto pulled = second.client().Get("/sync/dev-a");
  ASSERT_TRUE(pulled);
  EXPECT_EQ(pulled->status, 200);
  EXPECT_NE(pulled->body.find("\"device_id\":\"dev-a\""), std::string::npos) << pulled->body;

  // Added on the second, harvested by the first, once.
  ASSERT_EQ(second.client().Post("/config/journals", feeds.journals("two"), "application/json")->status, 201);
  EXPECT_TRUE(feeds.await("two", 1, 10s));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(feeds.requests("one"), 1);
  EXPECT_EQ(feeds.requests("two"), 1);
  auto feed = second.client().Get("/feeds/two");
  ASSERT_TRUE(feed);
  EXPECT_NE(feed->body.find("Paper of two"), std::string::npos) << feed->body;

  // A harvest asked of the process without the lease is done there.
  auto asked = second.client().Post("/harvest/one");
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->status, 200) << asked->body;
  EXPECT_EQ(feeds.requests("one"), 2);

  // The harvester dies; within its lease the other takes over.
  first.kill();
  ASSERT_EQ(second.client().Post("/config/journals", feeds.journals("three"), "application/json")->status, 201);
  auto killed_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(feeds.await("three", 1, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - killed_at, 4s) << "the lease is 2 s";
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(feeds.requests("three"), 1);
  EXPECT_EQ(feeds.requests("two"), 1) << "the new holder harvests nothing that was done";
}

TEST(CompanionOnPostgres, TheDatabaseStoppedAndStartedUnderPushesLosesNoAcknowledgedOne) {
  REQUIRE_POSTGRES();
  testing::PostgresServer server(true);
  ASSERT_TRUE(server.ok()) << server.failure();
  const std::string url = server.create_database("outage");
  ASSERT_FALSE(url.empty()) << server.last_error();
  testing::TempDir dir;
  CompanionProcess companion(dir / "data", url);
  ASSERT_TRUE(companion.started());

  std::atomic<bool> done{false};
  std::atomic<int> unavailable{0}, other{0};
  std::mutex mutex;
  std::vector<std::string> acknowledged;
  std::vector<std::thread> pushers;
  for (int t = 0; t < 4; ++t) {
    pushers.emplace_back([&, t] {
      auto client = companion.client();
      client.set_keep_alive(true);
      for (int i = 0; !done; ++i) {
        std::string device = "dev-" + std::to_string(t) + "-" + std::to_string(i);
        auto result = client.Post("/sync/" + device, document(device, 2000), "application/json");
        if (result && result->status == 200) {
          std::lock_guard lock(mutex);
          acknowledged.push_back(device);
        } else if (result && result->status == 503 && result->body == "database unavailable") {
          ++unavailable;
        } else {
          ++other;
        }
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  auto acknowledged_count = [&] {
    std::lock_guard lock(mutex);
    return acknowledged.size();
  };
  while (acknowledged_count() < 50) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(server.stop());
  while (unavailable < 10) std::this_thread::sleep_for(5ms);
  auto before_restart = acknowledged_count();
  ASSERT_TRUE(server.start()) << server.failure();
  // Back by itself, without a restart of the companion.
  auto until = std::chrono::steady_clock::now() + 20s;
  while (acknowledged_count() < before_restart + 50 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  done = true;
  for (auto& pusher : pushers) pusher.join();
  EXPECT_GE(acknowledged.size(), before_restart + 50) << "pushes succeed again once the database is back";
  EXPECT_EQ(other, 0) << "while it is gone every push is told it is unavailable";

  auto client = companion.client();
  for (const auto& device : acknowledged) {
    auto pulled = client.Get("/sync/" + device);
    ASSERT_TRUE(pulled);
    ASSERT_EQ(pulled->status, 200) << device << " was acknowledged but is gone";
  }
}

TEST(CompanionOnPostgres, ACopyFromSqliteBringsEverythingIntoAnEmptyDatabaseOnce) {
  REQUIRE_POSTGRES();
  testing::TempDir dir;
  const fs::path data = dir / "data";
  CountingFeeds feeds;
  {
    testing::RunningProgram sqlite({LUMENOR_COMPANION_BINARY, "--port", "0", "--data", data.string(), "--harvest-every",
                                    "0", "--allow-host", "127.0.0.1"});
    auto listening = sqlite.read_line();
    ASSERT_TRUE(listening);
    httplib::Client client("127.0.0.1", std::stoi(listening->substr(listening->rfind(':') + 1)));
    ASSERT_EQ(client.Post("/sync/dev-a", document("dev-a"), "application/json")->status, 200);
    ASSERT_EQ(client.Post("/sync/dev-b", document("dev-b"), "application/json")->status, 200);
    ASSERT_EQ(client.Post("/config/journals", feeds.journals("lab"), "application/json")->status, 201);
    ASSERT_EQ(client.Post("/harvest/lab")->status, 200);
    ASSERT_EQ(client.Post("/notion/push", R"({"guid":"g","title":"T"})", "application/json")->status, 200);
    sqlite.stop(SIGTERM);
  }
  auto added = testing::run_program(LUMENOR_COMPANION_BINARY, {}, {"user", "add", "alice", "--data", data.string()});
  ASSERT_EQ(added.exit_status, 0) << added.standard_error;

  const std::string url = fresh_database();
  const std::string password = testing::shared_postgres()->password();
  auto copy = [&] {
    testing::RunningProgram copying({LUMENOR_COMPANION_BINARY, "--data", data.string(), "--copy-to", url});
    std::string output = copying.read_line().value_or("");
    return std::make_pair(copying.wait_for_exit(), output);
  };
  auto [status, output] = copy();
  EXPECT_EQ(status, 0);
  EXPECT_NE(output.find(": 2 sync documents, 1 users, 1 journals, 1 articles, 1 harvest states, 1 Notion records"),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find(password), std::string::npos) << output;

  auto copied = companion::open_postgres_storage(settings_for(url)).value();
  auto original = companion::open_sqlite_storage(data).value();
  EXPECT_EQ(copied->sync_document("dev-b").value(), original->sync_document("dev-b").value());
  EXPECT_EQ(copied->users().value(), original->users().value());
  EXPECT_EQ(copied->journals().value(), original->journals().value());
  EXPECT_EQ(copied->articles("", 10).value(), original->articles("", 10).value());
  EXPECT_EQ(copied->harvest_state("lab").value(), original->harvest_state("lab").value());
  EXPECT_EQ(copied->notion_records().value()[0].payload, original->notion_records().value()[0].payload);

  ASSERT_TRUE(copied->put_sync_document({"dev-c"}, "{}").ok());
  auto [again, refused] = copy();
  EXPECT_EQ(again, 1) << "a database that holds data already is refused";
  EXPECT_TRUE(refused.empty()) << refused;
  EXPECT_EQ(copied->sync_document("dev-a").value(), original->sync_document("dev-a").value()) << "and left as it was";
}

}  // namespace
}  // namespace lumenor
