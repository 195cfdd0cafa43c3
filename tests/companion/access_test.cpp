// Who may do what once the companion has users: a token on every request
// but feeds and releases, administrators for journal changes and harvests,
// and each sync document for the user who owns it.

#include <gtest/gtest.h>

#include "companion/local_companion.h"
#include "companion/storage.h"
#include "companion/users.h"
#include "models/companion_json.h"
#include "models/records.h"

namespace lumenor {
namespace {

// A status of 0 means that no reply came at all. It matches none of the codes the tests expect, so
// a lost connection shows up as a failed comparison.
struct Answer {
  int status = 0;
  std::string body;
};

class CompanionAccess : public ::testing::Test {
 protected:
  // The fixture's companion already exists when this runs. The users are added through a second
  // storage handle on the same data directory, without a request to the companion.
  void SetUp() override {
    auto storage = companion::open_sqlite_storage(companion_.data()).value();
    // Each tuple carries a pointer to the fixture's string, so the plain token stays in ada_ or
    // bob_ for later requests while storage is given only its hash.
    for (auto [name, admin, token] : {std::tuple{"ada", true, &ada_}, std::tuple{"bob", false, &bob_}}) {
      *token = companion::new_token();
      ASSERT_EQ(storage->add_user({name, admin, companion::token_hash(*token), Timestamp::now()}).value(),
                companion::UserAdded::Added);
    }
  }

  // Sends one request on a new client. An empty token leaves the Authorization header out
  // altogether, which is how the tests ask as nobody.
  Answer send(const std::string& token, const std::string& method, const std::string& path,
              const std::string& body = "") {
    httplib::Client client = companion_.client();
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    // Anything but GET and POST goes out as DELETE, and the body is used for POST alone.
    httplib::Result result = method == "GET"    ? client.Get(path, headers)
                             : method == "POST" ? client.Post(path, headers, body, "application/json")
                                                : client.Delete(path, headers);
    if (!result) return {};
    return {result->status, result->body};
  }

  // Pastes its arguments into JSON without escaping, so they must be plain words. For example,
  // sync_body("ada-1", "ada") gives {"state":{"read_ids":["ada-1"]},"feed_cache":{},"user":"ada"}.
  // With no user the "user" member is left out rather than sent empty.
  static std::string sync_body(const std::string& read_id, const std::string& user = "") {
    return R"({"state":{"read_ids":[")" + read_id + R"("]},"feed_cache":{})" +
           (user.empty() ? "" : R"(,"user":")" + user + "\"") + "}";
  }

  // The read marks of the document the user pulls, or the status when refused.
  std::string pulled(const std::string& token, const std::string& key) {
    Answer answer = send(token, "GET", "/sync/" + key);
    if (answer.status != 200) return std::to_string(answer.status);
    // The document must hold at least one read id, because the first one is taken without a check.
    // sync_body puts exactly one there, and that id tells the tests whose push they are reading.
    auto payload = from_json<SyncPayload>(answer.body);
    return payload ? *payload->state.read_ids.begin() : "unreadable";
  }

  testing::LocalCompanion companion_;
  std::string ada_;  // an administrator
  std::string bob_;
};

TEST_F(CompanionAccess, EveryRequestButFeedsAndReleasesNeedsAValidTokenAndChangesAnAdministrators) {
  // This token has the form of a real one but belongs to no user, so its 401 comes from the lookup
  // and not from a malformed value.
  const std::string wrong = companion::new_token();
  const std::string journal = R"([{"short_name":"j","source":"rss","api_base":"https://feeds.example.org/j"}])";
  struct Case {
    std::string method, path, body;
    // The four expected codes stand in the order of the four sends below. 401 means that the
    // caller is not known, 403 that the user is known but is no administrator. A 404 for both
    // users means that the request got past both checks and found nothing.
    int without, with_wrong, with_user, with_admin;
  } cases[] = {
      {"GET", "/config/journals", "", 401, 401, 200, 200},
      {"POST", "/config/journals", journal, 401, 401, 403, 201},
      {"DELETE", "/config/journals/j", "", 401, 401, 403, 200},
      {"POST", "/harvest/nothing", "", 401, 401, 403, 404},
      {"POST", "/harvest", "", 401, 401, 403, 200},
      {"GET", "/notion/user/Ada", "", 401, 401, 404, 404},
      {"POST", "/notion/push", R"({"guid":"g","title":"T"})", 401, 401, 200, 200},
      {"GET", "/sync/nothing-yet", "", 401, 401, 404, 404},
      {"GET", "/feeds", "", 200, 200, 200, 200},
      {"GET", "/feeds/none", "", 404, 404, 404, 404},
      {"GET", "/releases/latest", "", 404, 404, 404, 404},
  };
  // The rows share one companion, so their order matters. The administrator's POST stores journal
  // j, the DELETE row removes it, and the harvest rows then run without it. Within a row bob asks
  // before ada, so his refused DELETE must leave j in place for hers to return 200.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(send("", c.method, c.path, c.body).status, c.without);
    EXPECT_EQ(send(wrong, c.method, c.path, c.body).status, c.with_wrong);
    EXPECT_EQ(send(bob_, c.method, c.path, c.body).status, c.with_user);
    EXPECT_EQ(send(ada_, c.method, c.path, c.body).status, c.with_admin);
  }
}

TEST_F(CompanionAccess, ARefusalSaysWhatIsMissing) {
  // A client of its own is used here because send hands back only the status and the body, and
  // this test also reads a header.
  httplib::Client client = companion_.client();
  auto without = client.Get("/config/journals");
  ASSERT_TRUE(without);
  EXPECT_EQ(without->status, 401);
  EXPECT_EQ(without->get_header_value("WWW-Authenticate"), "Bearer realm=\"lumenor-companion\"");
  EXPECT_NE(without->body.find("needs a token"), std::string::npos) << without->body;
  EXPECT_EQ(send("x", "GET", "/config/journals").body, "the token is not valid");
  EXPECT_EQ(send(bob_, "POST", "/config/journals", "[]").body,
            "only an administrator may change the journals or start a harvest");
  // The scheme may be in lower case and extra blanks around the token are accepted, but another
  // scheme or a bare token is not.
  for (const std::string& header : std::vector<std::string>{"bearer " + bob_, "Bearer  " + bob_ + " ", "Basic " + bob_, bob_}) {
    SCOPED_TRACE(header);
    auto answer = client.Get("/config/journals", {{"Authorization", header}});
    ASSERT_TRUE(answer);
    // The || binds tighter than the ?:, so either condition gives 401 and the two Bearer spellings
    // give 200.
    EXPECT_EQ(answer->status, header.starts_with("Basic") || header == bob_ ? 401 : 200);
  }
}

TEST_F(CompanionAccess, AnAdministratorsJournalChangeStaysUntilAnAdministratorUndoesIt) {
  ASSERT_EQ(send(ada_, "POST", "/config/journals", R"([{"short_name":"optics"}])").status, 201);
  EXPECT_EQ(send(bob_, "DELETE", "/config/journals/optics").status, 403);
  EXPECT_EQ(send(bob_, "POST", "/config/journals", R"([{"short_name":"mine"}])").status, 403);
  // One list checks both refusals: a single "optics" means that bob's DELETE removed nothing and
  // his POST of "mine" added nothing. It also shows that a plain user may read the journals.
  auto listed = journals_from_json(send(bob_, "GET", "/config/journals").body);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().short_name, "optics");
  EXPECT_EQ(send(ada_, "DELETE", "/config/journals/optics").status, 200);
}

TEST_F(CompanionAccess, ASyncDocumentIsPushedAndPulledOnlyByTheUserWhoOwnsIt) {
  ASSERT_EQ(send(bob_, "POST", "/sync/bob-laptop", sync_body("bob-1")).status, 200);
  // This body names its user and bob's does not. That is why the document can also be pulled under
  // the key "ada", while the key "bob" gives 404 below.
  ASSERT_EQ(send(ada_, "POST", "/sync/ada-laptop", sync_body("ada-1", "ada")).status, 200);

  // A key that is another user's gives 403, and a key nobody has used gives 404.
  struct Case {
    std::string who, key, expected;
  } reads[] = {
      {"bob", "bob-laptop", "bob-1"}, {"ada", "bob-laptop", "403"}, {"ada", "ada-laptop", "ada-1"},
      {"ada", "ada", "ada-1"},        {"bob", "ada", "403"},        {"bob", "ada-laptop", "403"},
      {"bob", "bob", "404"},          {"bob", "nobodys", "404"},
  };
  for (const auto& c : reads) {
    SCOPED_TRACE(c.who + " pulls " + c.key);
    EXPECT_EQ(pulled(c.who == "ada" ? ada_ : bob_, c.key), c.expected);
  }

  // Each push breaks a different rule: the key is another user's device, the key is another user's
  // name even though no document lies under it, or the key is free but the body names another
  // user.
  struct Push {
    std::string key, body, reason;
  } refused[] = {
      {"bob-laptop", sync_body("ada-2"), "the sync key bob-laptop belongs to another user"},
      {"bob", sync_body("ada-2"), "the sync key bob belongs to another user"},
      {"ada-phone", sync_body("ada-2", "bob"), "only under your devices and your own name, ada, not under bob"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE("ada pushes " + c.key + " " + c.body);
    Answer answer = send(ada_, "POST", "/sync/" + c.key, c.body);
    EXPECT_EQ(answer.status, 403);
    EXPECT_NE(answer.body.find(c.reason), std::string::npos) << answer.body;
  }
  EXPECT_EQ(pulled(bob_, "bob-laptop"), "bob-1") << "a refused push changes nothing";
  EXPECT_EQ(pulled(ada_, "ada-phone"), "404") << "nor claims its key";
}

TEST_F(CompanionAccess, ADocumentStoredBeforeThereWereUsersIsTheirsWhoPushesToItFirst) {
  auto storage = companion::open_sqlite_storage(companion_.data()).value();
  // Writing straight to storage goes round the companion's push, so the document has a key but no
  // owner.
  ASSERT_TRUE(storage->put_sync_document({"old-desktop"}, sync_body("old")).ok());
  // Until someone has claimed it the document is refused with 403, not reported as missing. The
  // push that follows replaces its content and makes bob the owner, after which ada is still
  // refused.
  EXPECT_EQ(pulled(bob_, "old-desktop"), "403");
  ASSERT_EQ(send(bob_, "POST", "/sync/old-desktop", sync_body("bob-2")).status, 200);
  EXPECT_EQ(pulled(bob_, "old-desktop"), "bob-2");
  EXPECT_EQ(pulled(ada_, "old-desktop"), "403");
}

TEST_F(CompanionAccess, ARemovedUsersTokenAndDocumentsAreGoneAndItsNameCannotBeTakenAsADevice) {
  ASSERT_EQ(send(bob_, "POST", "/sync/bob-laptop", sync_body("bob-1")).status, 200);
  auto storage = companion::open_sqlite_storage(companion_.data()).value();
  // The clash is with the device key from bob's push, not with a user's name: names and device
  // keys share one space.
  EXPECT_EQ(storage->add_user({"bob-laptop", false, companion::token_hash("t"), Timestamp::now()}).value(),
            companion::UserAdded::NameTaken);
  // The user is removed behind the running companion's back, so the 401 that follows shows that a
  // token accepted earlier is not remembered.
  ASSERT_TRUE(storage->remove_user("bob").value());
  EXPECT_EQ(send(bob_, "GET", "/config/journals").status, 401);
  EXPECT_FALSE(storage->sync_document("bob-laptop").value());
  // Removing a user who is not there yields false, not an error.
  EXPECT_FALSE(storage->remove_user("bob").value());
}

TEST(CompanionUsers, OnlyAddressesOfThisMachineAreLoopback) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true}, {"127.3.4.5", true},  {"localhost", true},   {"::1", true},
      {"[::1]", true},     {"0.0.0.0", false},   {"::", false},         {"192.168.1.10", false},
      {"10.0.0.1", false}, {"example.org", false}, {"128.0.0.1", false}, {"::ffff:127.0.0.1", false},
  };
  for (const auto& [host, loopback] : cases) {
    SCOPED_TRACE(host);
    EXPECT_EQ(companion::is_loopback_host(host), loopback);
  }
}

TEST(CompanionUsers, TokensAreLongRandomAndKeptOnlyAsAHash) {
  std::string first = companion::new_token();
  EXPECT_EQ(first.size(), 64u);
  EXPECT_NE(first, companion::new_token());
  std::string hash = companion::token_hash(first);
  EXPECT_EQ(hash.size(), 64u);
  // The hash has to come out the same each time, since a token sent later can be matched only by
  // hashing it again.
  EXPECT_EQ(hash, companion::token_hash(first));
  EXPECT_NE(hash, first);
  EXPECT_NE(hash, companion::token_hash(first + "x"));
}

}  // namespace
}  // namespace lumenor
