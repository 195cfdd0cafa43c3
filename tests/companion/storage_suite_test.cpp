// One suite for every storage the companion keeps its data in: the SQLite
// file of one machine and a PostgreSQL database that a test starts itself.
// Both must give the same answers to the same calls.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "companion/storage.h"
#include "support/postgres_server.h"
#include "support/temp_dir.h"

namespace lumenor {
namespace {

using companion::CompanionUser;
using companion::HarvestedArticle;
using companion::HarvestState;
using companion::Storage;
using companion::UserAdded;

// Runs each storage test twice, once on SQLite and once on PostgreSQL, and expects the same
// answers from both. The backend is the test's parameter: SetUp prepares an empty database for it
// and open hides which kind it is, so the test bodies never ask. Calling open again gives a second
// handle on the same data, which shows what was really stored. Where PostgreSQL is not installed
// its half is skipped.
enum class Backend { Sqlite, Postgres };

// Puts the backend's name at the end of each test's name, where googletest would otherwise put a
// number.
std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::Sqlite ? "SQLite" : "PostgreSQL";
}

// Equal arguments give equal journals, so a test can build one again to compare it with what was
// stored.
JournalConfig journal(const std::string& short_name, const std::string& source = "rss") {
  JournalConfig config;
  config.short_name = short_name;
  config.name = "Journal " + short_name;
  config.source = source;
  config.api_base = "https://example.org/" + short_name;
  return config;
}

// The accented name and the line break check that text survives storage, and the 250 and 7 check
// that the part of a time below a second does.
HarvestedArticle article(const std::string& key, const std::string& journal, std::optional<std::int64_t> published,
                         const std::string& title = "A title") {
  HarvestedArticle found;
  found.key = key;
  found.journal = journal;
  found.title = title;
  found.authors = {"Ada Lovelace", "Émilie du Châtelet"};
  found.abstract = "Plain text\nover two lines";
  // "doi:10.1/x" gives the DOI "10.1/x", while keys such as "link:u" have none.
  found.doi = key.starts_with("doi:") ? key.substr(4) : "";
  found.link = "https://example.org/" + key;
  if (published) found.published = Timestamp{*published, 250};
  found.changed_at = Timestamp{1'700'000'000, 7};
  return found;
}

class StorageSuite : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::Postgres) {
      // Skipping returns from SetUp and keeps the test body from running, so storage_ may stay
      // null here.
      if (!testing::PostgresServer::installed()) GTEST_SKIP() << "PostgreSQL's server programs are not installed";
      url_ = testing::fresh_postgres_database();
      ASSERT_FALSE(url_.empty()) << testing::shared_postgres()->failure() << testing::shared_postgres()->last_error();
    }
    storage_ = open();
  }

  // Another handle on the same data, as a second process or a restart has.
  std::unique_ptr<Storage> open(std::size_t connections = 4) {
    // Only a starting value; either branch below replaces it.
    Outcome<std::unique_ptr<Storage>> opened = Failure::of("no backend");
    if (GetParam() == Backend::Sqlite) {
      opened = companion::open_sqlite_storage(dir_.path());
    } else {
      companion::PostgresSettings settings;
      settings.url = url_;
      // The number of connections matters to PostgreSQL alone.
      settings.pool_size = connections;
      opened = companion::open_postgres_storage(settings);
    }
    EXPECT_TRUE(opened.ok()) << opened.failure().full();
    return opened.ok() ? std::move(opened).value() : nullptr;
  }

  Storage& storage() { return *storage_; }

  // Members are destroyed in reverse order, so the storage closes before its folder is cleaned up.
  testing::TempDir dir_;
  std::string url_;
  std::unique_ptr<Storage> storage_;
};

TEST_P(StorageSuite, SyncDocumentsAreStoredUnderEveryKeyByteForByteAndReplaced) {
  // Bytes that are not UTF-8, a control character and 200,000 more bytes: a backend that keeps the
  // document as checked text would refuse or change it.
  std::string odd = std::string("{\"a\":\"\xff\xfe\x01 not UTF-8\"}") + std::string(200'000, 'x');
  ASSERT_TRUE(storage().put_sync_document({"dev-1", "alice"}, odd).ok());
  EXPECT_EQ(storage().sync_document("dev-1").value(), odd);
  EXPECT_EQ(storage().sync_document("alice").value(), odd);
  EXPECT_EQ(storage().sync_document("dev-2").value(), std::nullopt);
  // Replacing the document under dev-1 must leave the copy under alice alone, although one call
  // stored both.
  ASSERT_TRUE(storage().put_sync_document({"dev-1"}, "{}").ok());
  EXPECT_EQ(open()->sync_document("dev-1").value(), "{}") << "another handle reads the replacement";
  EXPECT_EQ(storage().sync_document("alice").value(), odd);
  // An empty key and an empty document are both valid, and the answer "" differs from the nullopt
  // for a key that holds nothing.
  ASSERT_TRUE(storage().put_sync_document({""}, "").ok());
  EXPECT_EQ(storage().sync_document("").value(), "");
}

TEST_P(StorageSuite, AUsersDocumentsAreTheirsAndGoWithThem) {
  ASSERT_EQ(storage().add_user({"alice", false, "hash-a", Timestamp{100, 0}}).value(), UserAdded::Added);
  ASSERT_EQ(storage().add_user({"bob", true, "hash-b", Timestamp{200, 0}}).value(), UserAdded::Added);
  // Success gives nullopt; a refusal gives the key that belongs to somebody else.
  EXPECT_EQ(storage().put_owned_sync_document("alice", {"dev-a", "alice"}, "{\"a\":1}").value(), std::nullopt);
  EXPECT_EQ(storage().sync_key_owner("dev-a").value(), "alice");
  EXPECT_EQ(storage().sync_key_owner("alice").value(), "alice") << "a user's own name is theirs";
  EXPECT_EQ(storage().sync_key_owner("dev-z").value(), std::nullopt);

  // dev-b is free and comes first, but dev-a is alice's. The whole call is refused, so dev-b gets
  // neither a document nor an owner.
  EXPECT_EQ(storage().put_owned_sync_document("bob", {"dev-b", "dev-a"}, "{\"b\":1}").value(), "dev-a");
  EXPECT_EQ(storage().sync_document("dev-a").value(), "{\"a\":1}");
  EXPECT_EQ(storage().sync_document("dev-b").value(), std::nullopt) << "all keys or none";
  EXPECT_EQ(storage().sync_key_owner("dev-b").value(), std::nullopt) << "a refused push claims nothing";

  // A user's name is also a sync key, so a new name must clash neither with a user nor with a key
  // that somebody owns.
  EXPECT_EQ(storage().add_user({"dev-a", false, "hash-c", Timestamp{300, 0}}).value(), UserAdded::NameTaken)
      << "another user's device stores under that name";
  EXPECT_EQ(storage().add_user({"bob", false, "hash-d", Timestamp{300, 0}}).value(), UserAdded::NameTaken);

  ASSERT_TRUE(storage().remove_user("alice").value());
  EXPECT_FALSE(storage().remove_user("alice").value());
  EXPECT_EQ(storage().sync_document("dev-a").value(), std::nullopt);
  EXPECT_EQ(storage().sync_document("alice").value(), std::nullopt);
  EXPECT_EQ(storage().sync_key_owner("dev-a").value(), std::nullopt);
}

TEST_P(StorageSuite, UsersAreFoundByTokenHashAndListedInByteOrder) {
  EXPECT_FALSE(storage().has_users().value());
  for (const auto& name : {"bea", "Zoe", "adam"}) {
    ASSERT_EQ(storage().add_user({name, std::string(name) == "Zoe", std::string("h-") + name, Timestamp{5, 0}}).value(),
              UserAdded::Added);
  }
  EXPECT_TRUE(storage().has_users().value());
  auto listed = storage().users().value();
  ASSERT_EQ(listed.size(), 3u);
  // In byte order Z (0x5A) comes before a (0x61), so Zoe is first. A database that sorts by
  // language rules could put her last.
  EXPECT_EQ(listed[0], (CompanionUser{"Zoe", true, "h-Zoe", Timestamp{5, 0}}));
  EXPECT_EQ(listed[1].name, "adam");
  EXPECT_EQ(listed[2].name, "bea");
  EXPECT_EQ(storage().user_with_token("h-bea").value()->name, "bea");
  EXPECT_EQ(storage().user_with_token("h-none").value(), std::nullopt);
  // The new hash takes the old one's place, so the old one finds nobody from then on.
  EXPECT_TRUE(storage().replace_user_token("bea", "h-new").value());
  EXPECT_FALSE(storage().replace_user_token("nobody", "h-x").value());
  EXPECT_EQ(storage().user_with_token("h-bea").value(), std::nullopt);
  EXPECT_EQ(storage().user_with_token("h-new").value()->name, "bea");
}

TEST_P(StorageSuite, JournalsAreAddedAllOrNoneInOrderAndKeepTheirArticlesWhenAddedAgain) {
  ASSERT_EQ(storage().add_journals({journal("b"), journal("a")}).value(), std::nullopt);
  // The answer is the name already taken. "c" came before it in the list but is not added either,
  // which leaves two journals.
  EXPECT_EQ(storage().add_journals({journal("c"), journal("a")}).value(), "a");
  auto listed = storage().journals().value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].short_name, "b") << "in the order they came";
  EXPECT_EQ(listed[1], journal("a"));

  HarvestState state;
  state.last_attempt = Timestamp{1'700'000'100, 0};
  state.last_success = state.last_attempt;
  state.etag = "\"v1\"";
  ASSERT_TRUE(storage().record_harvest("a", {article("doi:10.1/x", "a", 10)}, state).ok());
  ASSERT_TRUE(storage().delete_journal("a").value());
  EXPECT_FALSE(storage().delete_journal("a").value());
  // The articles are hidden and not erased: adding the journal again with the same source brings
  // them back along with its harvest state.
  EXPECT_TRUE(storage().articles("", 10).value().empty()) << "a removed journal's articles are not shown";

  ASSERT_EQ(storage().add_journals({journal("a")}).value(), std::nullopt);
  EXPECT_EQ(storage().articles("a", 10).value().size(), 1u) << "added again within a day";
  EXPECT_EQ(storage().harvest_state("a").value(), state);

  ASSERT_TRUE(storage().delete_journal("a").value());
  // The source changes from rss to crossref. The articles stay, but the harvest state, with an
  // etag that came from the old source, must not be carried over.
  ASSERT_EQ(storage().add_journals({journal("a", "crossref")}).value(), std::nullopt);
  EXPECT_EQ(storage().articles("a", 10).value().size(), 1u);
  EXPECT_EQ(storage().harvest_state("a").value(), HarvestState{}) << "another source starts afresh";
}

TEST_P(StorageSuite, ArticlesComeNewestFirstOnceEachUnderTheFirstJournalThatBroughtThem) {
  ASSERT_EQ(storage().add_journals({journal("zeta"), journal("Alpha"), journal("beta")}).value(), std::nullopt);
  // zeta is harvested first, yet that gives it no claim to an article that beta brings as well.
  // The {} is an article without a date.
  ASSERT_TRUE(storage().record_harvest("zeta", {article("doi:10.1/old", "zeta", 100), article("link:u", "zeta", {}),
                                                article("doi:10.1/new", "zeta", 300)},
                                       {})
                  .ok());
  ASSERT_TRUE(storage().record_harvest("beta", {article("doi:10.1/new", "beta", 300), article("arxiv:2401.1", "beta", 200)}, {}).ok());
  ASSERT_TRUE(storage().record_harvest("Alpha", {article("arxiv:2401.1", "Alpha", 200)}, {}).ok());

  auto all = storage().articles("", 10).value();
  // Six articles were recorded, but two keys came from two journals each, so four remain.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].key, "doi:10.1/new");
  // beta sorts before zeta. For the next article Alpha wins over beta, since A (0x41) comes before
  // b (0x62).
  EXPECT_EQ(all[0].journal, "beta") << "the first by name, bytewise";
  EXPECT_EQ(all[1].key, "arxiv:2401.1");
  EXPECT_EQ(all[1].journal, "Alpha");
  EXPECT_EQ(all[2].key, "doi:10.1/old");
  EXPECT_EQ(all[3].key, "link:u") << "undated last";
  EXPECT_EQ(all[3].published, std::nullopt);
  EXPECT_EQ(all[2], article("doi:10.1/old", "zeta", 100)) << "every field comes back as stored";

  // Asked for by journal, the shared article is listed under zeta, although the full list shows it
  // under beta.
  auto of_zeta = storage().articles("zeta", 2).value();
  ASSERT_EQ(of_zeta.size(), 2u);
  EXPECT_EQ(of_zeta[0].journal, "zeta") << "under the journal asked for";

  // The same metadata again keep their change time; new ones move it.
  auto again = article("doi:10.1/old", "zeta", 100);
  again.changed_at = Timestamp{1'800'000'000, 0};
  ASSERT_TRUE(storage().record_harvest("zeta", {again}, {}).ok());
  // Index 1 is the article dated 100, after the one dated 300. It keeps its old change time
  // although a later one was offered, and the articles this harvest did not mention are still
  // there.
  EXPECT_EQ(storage().articles("zeta", 10).value()[1].changed_at, (Timestamp{1'700'000'000, 7}));
  again.title = "A better title";
  ASSERT_TRUE(storage().record_harvest("zeta", {again}, {}).ok());
  EXPECT_EQ(storage().articles("zeta", 10).value()[1].changed_at, again.changed_at);
}

TEST_P(StorageSuite, AFeedsChangeTimeMovesOnlyWithItsFingerprintAndAlwaysForward) {
  Timestamp first = storage().feed_changed_at("", "f1").value();
  EXPECT_EQ(storage().feed_changed_at("", "f1").value(), first);
  Timestamp second = storage().feed_changed_at("", "f2").value();
  // The calls follow each other at once, probably within the same second, yet whole seconds must
  // grow. The stored time therefore has to move ahead of the clock if need be.
  EXPECT_GT(second.seconds, first.seconds);
  // Going back to f1 is a change like any other and does not bring back the first time.
  EXPECT_GT(storage().feed_changed_at("", "f1").value().seconds, second.seconds);
  EXPECT_EQ(storage().feed_changed_at("other", "f1").value().nanoseconds, 0u);
}

TEST_P(StorageSuite, NotionRecordsAreKeptInTheOrderPushed) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(storage().append_notion_record({Timestamp{1000 + i, 0}, "{\"n\":" + std::to_string(i) + "}", "ok"}).ok());
  }
  auto records = storage().notion_records().value();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2].payload, "{\"n\":2}");
  EXPECT_EQ(records[2].pushed_at, (Timestamp{1002, 0}));
  EXPECT_EQ(records[0].outcome, "ok");
}

// More threads than connections: each waits its turn, none fails.
TEST_P(StorageSuite, ManyThreadsAtOnceAllSucceed) {
  // Twelve threads share two connections on PostgreSQL, so most of them have to wait at any
  // moment.
  auto shared = open(2);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    // `t` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string key = "dev-" + std::to_string(t) + "-" + std::to_string(i);
        // Counts a failed write and also a document that cannot be read back right after it was
        // written.
        if (!shared->put_sync_document({key}, "{}").ok() || !shared->sync_document(key).value()) ++failures;
        // i % 3 gives f0, f1 and f2 in turn, so all threads keep changing the one entry for the
        // feed "".
        if (!shared->feed_changed_at("", "f" + std::to_string(i % 3)).ok()) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  // The last key of the last thread, read through the fixture's own handle and not the shared one.
  EXPECT_TRUE(storage().sync_document("dev-11-19").value());
  EXPECT_TRUE(storage().ping().ok());
}

INSTANTIATE_TEST_SUITE_P(Backends, StorageSuite, ::testing::Values(Backend::Sqlite, Backend::Postgres), backend_name);

}  // namespace
}  // namespace lumenor
