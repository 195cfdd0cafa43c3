// The companion server's answers over real HTTP, and what it keeps on disk.

#include <gtest/gtest.h>

#include "companion/local_companion.h"
#include "companion/storage.h"
#include "models/companion_json.h"
#include "models/records.h"
#include "worker/companion.h"

namespace lumenor {
namespace {

namespace fs = std::filesystem;

// Sends real HTTP requests to a companion server and compares the status, body and content type
// that come back. Tests that care about what was kept then open the server's database a second
// time or look at the files in its data folder. Requests go through send, which get and post only
// shorten, or through the program's own client for the large document. The server is a member of
// the fixture, and googletest builds a new fixture for each test, so data stored by one test is
// not there in the next.
struct Answer {
  int status = 0;
  std::string body;
  std::string content_type;
};

class CompanionServer : public ::testing::Test {
 protected:
  // Any method other than GET and POST is sent as DELETE, and the body is used by POST alone. When
  // no answer arrives the status stays 0, which none of the tests expects, so a lost connection
  // shows up as a failed check.
  Answer send(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Client client = companion_.client();
    httplib::Result result = method == "GET"    ? client.Get(path)
                             : method == "POST" ? client.Post(path, body, "application/json")
                                                : client.Delete(path);
    if (!result) return {};
    return {result->status, result->body, result->get_header_value("Content-Type")};
  }
  Answer get(const std::string& path) { return send("GET", path); }
  Answer post(const std::string& path, const std::string& body) { return send("POST", path, body); }

  // `user_field` is pasted in as raw text before the closing brace, so it must bring its own
  // leading comma: `,"user":"Ada L"` gives `{"state":{...},"feed_cache":{},"user":"Ada L"}`.
  static std::string sync_body(const std::string& user_field = "") {
    return R"({"state":{"read_ids":["r1"],"device_id":"dev-1"},"feed_cache":{})" + user_field + "}";
  }

  // A second connection to the server's database, as an administrator would open it.
  std::unique_ptr<companion::Storage> storage() { return companion::open_sqlite_storage(companion_.data()).value(); }

  testing::LocalCompanion companion_;
};

TEST_F(CompanionServer, APushIsStoredWithTheTimeAndThePushingKeyAndAlsoUnderItsUser) {
  // Taken before the push, so the server's stamp must lie between this time and the moment of the
  // check.
  Timestamp before = Timestamp::now();
  // The body claims a time of "old" and an updater of "x". Both must be replaced by the server,
  // with its own time and with the key from the path.
  Answer pushed = post("/sync/dev-1", sync_body(R"(,"user":"Ada L","last_updated":"old","updated_by":"x")"));
  EXPECT_EQ(pushed.status, 200) << pushed.body;

  // The document is stored twice, under the key in the path and under the user's name; %20 decodes
  // to the space in "Ada L". Both copies name dev-1 as the updater.
  for (const char* key : {"/sync/dev-1", "/sync/Ada%20L"}) {
    SCOPED_TRACE(key);
    Answer pulled = get(key);
    ASSERT_EQ(pulled.status, 200) << pulled.body;
    EXPECT_EQ(pulled.content_type, "application/json");
    auto payload = from_json<SyncPayload>(pulled.body);
    ASSERT_TRUE(payload.ok()) << payload.failure().full();
    EXPECT_EQ(payload->state.read_ids, IdSet{"r1"});
    EXPECT_EQ(payload->user, "Ada L");
    EXPECT_EQ(payload->updated_by, "dev-1");
    auto stamped = parse_rfc3339(payload->last_updated.value_or(""));
    ASSERT_TRUE(stamped) << payload->last_updated.value_or("(none)");
    EXPECT_GE(*stamped, before);
    EXPECT_LE(*stamped, Timestamp::now());
  }
}

TEST_F(CompanionServer, APushWithoutAUserIsStoredUnderItsKeyOnly) {
  ASSERT_EQ(post("/sync/dev-2", sync_body(R"(,"user":"")")).status, 200);
  EXPECT_EQ(get("/sync/dev-2").status, 200);
  // An empty user counts as none. Otherwise documents from different devices would overwrite each
  // other under the key "".
  EXPECT_FALSE(storage()->sync_document("").value());
}

TEST_F(CompanionServer, SyncRequestsThatCannotBeServedAreRefusedWithAReason) {
  // One byte over the limit, the shortest key that must be refused.
  const std::string long_key(companion::kMaxKeyBytes + 1, 'k');
  // `reason` need only occur somewhere in the answer. The user's name is held to the same length
  // limit as the path, because it becomes a key as well.
  struct Case {
    std::string method, path, body;
    int status;
    std::string reason;
  } cases[] = {
      {"GET", "/sync/nobody", "", 404, "nothing stored under nobody"},
      {"POST", "/sync/x", "{\"state\":", 400, " at line 1 column "},
      {"POST", "/sync/x", R"({"state":{}})", 400, "missing field `feed_cache`"},
      {"POST", "/sync/" + long_key, sync_body(), 400, "key longer than"},
      {"POST", "/sync/x", sync_body(R"(,"user":")" + long_key + "\""), 400, "key longer than"},
      {"GET", "/sync/" + long_key, "", 400, "key longer than"},
  };
  // The path is cut to 20 characters to keep the overlong keys out of the failure text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path.substr(0, 20) + " " + c.body);
    Answer answer = send(c.method, c.path, c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_NE(answer.body.find(c.reason), std::string::npos) << answer.body;
  }
  EXPECT_EQ(get("/sync/x").status, 404) << "a refused push stores nothing";
}

TEST_F(CompanionServer, ADocumentIsStoredCompactAndOneWhoseStoredFormAProgramCouldNotPullIsRefused) {
  ASSERT_EQ(post("/sync/pretty", "{\n  \"state\": {\n    \"read_ids\": [\n      \"r1\",\n      \"r2\"\n    ]\n  },\n"
                                 "  \"feed_cache\": {}\n}")
                .status,
            200);
  std::string stored = storage()->sync_document("pretty").value().value();
  auto payload = from_json<SyncPayload>(stored);
  ASSERT_TRUE(payload.ok()) << stored;
  EXPECT_EQ(payload->state.read_ids, (IdSet{"r1", "r2"}));
  // Writing the parsed payload compactly must give the stored bytes again, so the line breaks and
  // indentation of the push are gone.
  EXPECT_EQ(stored, to_json(*payload, Layout::Compact));

  // Within the body limit, but the time and key the server adds carry it past what a program pulls.
  const std::size_t kPullLimit = std::size_t{64} << 20;
  const std::string head = R"({"state":{"notes":{"n":")";
  const std::string tail = R"("}},"feed_cache":{}})";
  // The body comes to 67108864 - 16 = 67108848 bytes. It passes as a request, but the time and the
  // key "big" that the server adds need more than the 16 bytes left.
  std::string body = head + std::string(kPullLimit - head.size() - tail.size() - 16, 'x') + tail;
  Answer refused = post("/sync/big", body);
  EXPECT_EQ(refused.status, 413);
  EXPECT_NE(refused.body.find("more than the 67108864 a device can pull"), std::string::npos) << refused.body;
  EXPECT_FALSE(storage()->sync_document("big").value());
}

TEST_F(CompanionServer, AFiftyThreeMebibyteDocumentGoesThereAndBackThroughTheProgramsClient) {
  AppState state;
  state.device_id = "dev-big";
  // Each note is 1 MiB of a single letter, and the letters start over after 26 notes. With keys
  // and punctuation on top, the body is a little over 53 MiB.
  for (int i = 0; i < 53; ++i) state.notes["note-" + std::to_string(i)] = std::string(std::size_t{1} << 20, 'a' + i % 26);
  std::string body = to_json(SyncPayload{state, {}, std::nullopt, std::nullopt, std::nullopt}, Layout::Compact);
  ASSERT_GT(body.size(), std::size_t{53} << 20);
  HttpClient client;  // with the program's own limit on what it reads
  ASSERT_TRUE(sync_push(client, {companion_.url(), "dev-big", body}).result.ok());
  auto pulled = sync_pull(client, {companion_.url(), "dev-big"});
  ASSERT_TRUE(pulled.result.ok()) << pulled.result.failure().full();
  auto payload = from_json<SyncPayload>(pulled.result.value());
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(payload->state.notes, state.notes);
  // The server may add its time and key but must not otherwise swell the document, for example by
  // indenting it.
  EXPECT_LT(pulled.result.value().size(), body.size() + 200);
}

TEST_F(CompanionServer, ASyncKeyThatLooksLikeAPathIsOnlyAKey) {
  // %2F decodes to a slash after the path has been matched, so the key is "../../etc".
  ASSERT_EQ(post("/sync/..%2F..%2Fetc", sync_body()).status, 200);
  EXPECT_EQ(get("/sync/..%2F..%2Fetc").status, 200);
  EXPECT_TRUE(storage()->sync_document("../../etc").value());
  // Walks the whole temporary folder, not just the data folder, so that a file written to a path
  // made from the key would be found. Regular files may only lie directly in the data folder.
  for (const auto& entry : fs::recursive_directory_iterator(companion_.temp().path())) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(entry.path().parent_path(), companion_.data()) << entry.path();
    }
  }
}

TEST_F(CompanionServer, JournalsAreAppendedListedAndDeletedByShortName) {
  EXPECT_EQ(get("/config/journals").body, "[]");
  Answer first = post("/config/journals", R"([{"short_name":"a","name":"A"},{"short_name":"b"}])");
  EXPECT_EQ(first.status, 201);
  // `added` counts this request and `total` all journals stored, so the next push of one gives 1
  // and 3.
  EXPECT_EQ(first.body, R"({"added":2,"total":2})");
  EXPECT_EQ(post("/config/journals", R"([{"short_name":"c"}])").body, R"({"added":1,"total":3})");

  Answer deleted = send("DELETE", "/config/journals/b");
  EXPECT_EQ(deleted.status, 200);
  Answer again = send("DELETE", "/config/journals/b");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "no journal with short_name b");

  Answer listed = get("/config/journals");
  EXPECT_EQ(listed.content_type, "application/json");
  auto journals = journals_from_json(listed.body);
  ASSERT_TRUE(journals.ok()) << listed.body;
  // With b deleted, a and c remain in the order they were added.
  ASSERT_EQ(journals->size(), 2u);
  EXPECT_EQ(journals.value()[0].name, "A");
  EXPECT_EQ(journals.value()[1].short_name, "c");
}

TEST_F(CompanionServer, AJournalAdditionThatIsRefusedStoresNothing) {
  ASSERT_EQ(post("/config/journals", R"([{"short_name":"a"}])").status, 201);
  // The first and third cases put a good journal before the bad one, to show that it is not kept
  // either. The second has its duplicate inside the request itself, and a short_name of one space
  // counts as missing.
  struct Case {
    std::string body;
    int status;
    std::string reason;
  } cases[] = {
      {R"([{"short_name":"new"},{"short_name":"a"}])", 409, "duplicate: a"},
      {R"([{"short_name":"n"},{"short_name":"n"}])", 409, "duplicate: n"},
      {R"([{"short_name":"ok"},{"short_name":" "}])", 400, "every journal needs a short_name"},
      {R"([{"issn":null,"short_name":"z"}])", 400, "invalid type: null"},
      {R"({"short_name":"z"})", 400, "invalid type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Answer answer = post("/config/journals", c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_NE(answer.body.find(c.reason), std::string::npos) << answer.body;
  }
  // Only the "a" from the start of the test is left.
  EXPECT_EQ(journals_from_json(get("/config/journals").body)->size(), 1u);
}

TEST_F(CompanionServer, NotionNamesAreTheNamesListedInTheUsersFile) {
  EXPECT_EQ(get("/notion/user/Ada").status, 404) << "no file, no names";
  // Written while the server runs and after a request has already failed for lack of it, so the
  // server must notice a file that appears later. The lines cover blanks around a name, an empty
  // line and a comment.
  testing::write_text(companion_.data() / "notion_users.txt", "# the team\n  Ada Lovelace \t\n\nBob\n");
  // Names must match in full, so "Ada" does not find "Ada Lovelace". The last path decodes to the
  // text of the comment line, which is not a name.
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/notion/user/Ada%20Lovelace", 200, "Ada Lovelace"},
      {"/notion/user/Bob", 200, "Bob"},
      {"/notion/user/Ada", 404, "no Notion user named Ada"},
      {"/notion/user/%23%20the%20team", 404, "no Notion user named # the team"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Answer answer = get(c.path);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
  }
}

TEST_F(CompanionServer, WithoutNotionPushesAreRecordedAsCompactJsonAndTheReplySaysSo) {
  // 1.50e3 must be recorded as it is spelled here; reading it as a number and writing it again
  // could turn it into 1500.
  Answer first = post("/notion/push", "{\n  \"guid\": \"g1\",\n  \"title\": \"On Light\",\n  \"score\": 1.50e3\n}");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "Saved locally (Notion not configured): On Light");
  EXPECT_EQ(post("/notion/push", R"({"title":"T2","guid":"g2","authors":["A"]})").status, 200);
  auto payloads = [&] {
    std::vector<std::string> found;
    auto records = storage()->notion_records();
    for (const auto& record : records.value()) found.push_back(record.payload);
    return found;
  };
  // The first record has guid before title and the second the other way round, so the fields must
  // keep the order in which they were pushed.
  const std::vector<std::string> logged{R"({"guid":"g1","title":"On Light","score":1.50e3})",
                                        R"({"title":"T2","guid":"g2","authors":["A"]})"};
  EXPECT_EQ(payloads(), logged);

  // In turn: not an object, no title, a guid that is not a string, JSON that breaks off, and
  // nothing at all.
  for (const std::string body : {"[]", R"({"guid":"g"})", R"({"guid":1,"title":"t"})", "{\"guid\":\"g\",", ""}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(post("/notion/push", body).status, 400);
  }
  EXPECT_EQ(payloads(), logged) << "a refused push is not recorded";
}

TEST_F(CompanionServer, ReleasesAreServedFromTheReleasesFolderByPlainFileName) {
  EXPECT_EQ(get("/releases/latest").status, 404);
  const std::string latest = R"({"tag":"v9.0.0","assets":[]})";
  // The length of 10 is given because the text holds a zero byte, where a plain C string would
  // end. The literal is split so that the E of ELF is not read as another hex digit of \x7f.
  const std::string program("\x7f" "ELF\0bytes", 10);
  testing::write_text(companion_.data() / "releases" / "latest.json", latest);
  testing::write_text(companion_.data() / "releases" / "lumenor-9.0.0", program);
  testing::write_text(companion_.data() / "releases" / "lumenor-9.0.0.sig", "signature");
  testing::write_text(companion_.data() / "releases" / ".hidden", "hidden");
  testing::write_text(companion_.data() / "releases" / "sub" / "y", "nested");
  // The file really exists one level above the releases folder, so a 404 for ..%2Fx means the path
  // was refused and not that nothing was there.
  testing::write_text(companion_.data() / "x", "outside");

  Answer served = get("/releases/latest");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.content_type, "application/json");
  EXPECT_EQ(served.body, latest);
  Answer file = get("/releases/lumenor-9.0.0");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.content_type, "application/octet-stream");
  EXPECT_EQ(file.body, program);
  EXPECT_EQ(get("/releases/lumenor-9.0.0.sig").body, "signature");

  // %5C is a backslash and %00 a zero byte. "sub" exists but is a folder, and "none" is a plain
  // name without a file.
  for (const char* path : {"/releases/..%2Fx", "/releases/.hidden", "/releases/..", "/releases/sub%2Fy",
                           "/releases/sub", "/releases/..%5Cx", "/releases/a%00b", "/releases/", "/releases/none"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(get(path).status, 404);
  }
}

}  // namespace
}  // namespace lumenor
