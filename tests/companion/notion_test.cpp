// The Notion relay against a server on 127.0.0.1 that answers as Notion's
// public API documents: pages created in a database, users listed in pages
// of results, and its error and rate-limit answers.

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <mutex>

#include "companion/local_companion.h"
#include "companion/storage.h"
#include "support/http_server.h"

namespace lumenor {
namespace {

// A fake Notion API records each request it gets, and the companion is configured to use it as its
// API base. Tests push articles or look up users through the companion, then compare its answers
// with what reached the fake. The fake's handlers run on server threads while the test reads and
// changes the same state, so the request list and the chosen error are guarded by one mutex.
constexpr const char* kToken = "secret_token_123";

// The "next_cursor" here leads to the second page, where it is null and the listing ends.
const char* kUsersPage1 = R"({"object":"list","results":[
  {"object":"user","id":"u-bot","type":"bot","name":"Lumenor relay","bot":{}},
  {"object":"user","id":"u-ada","type":"person","name":"Ada Lovelace","person":{"email":"ada@example.org"}}],
  "next_cursor":"page-2","has_more":true,"type":"user","user":{}})";
const char* kUsersPage2 = R"({"object":"list","results":[
  {"object":"user","id":"u-bob","type":"person","name":"Bob Noyce","person":{}}],
  "next_cursor":null,"has_more":false,"type":"user","user":{}})";

class NotionRelay : public ::testing::Test {
 protected:
  NotionRelay() {
    api_.routes().Get("/v1/users", [&](const httplib::Request& request, httplib::Response& response) {
      // Recorded before any error is answered, so failed requests count too and a retry would
      // show.
      record(request);
      if (answer_error(response)) return;
      response.set_content(request.get_param_value("start_cursor") == "page-2" ? kUsersPage2 : kUsersPage1,
                           "application/json");
    });
    api_.routes().Post("/v1/pages", [&](const httplib::Request& request, httplib::Response& response) {
      record(request);
      if (answer_error(response)) return;
      response.set_content(R"({"object":"page","id":"p-1","url":"https://www.notion.so/p-1"})", "application/json");
    });
  }

  // Runs while companion_ is being initialized, so it may use only members declared before it; it
  // needs api_ for the URL.
  companion::ServerSettings settings() {
    companion::ServerSettings settings;
    settings.harvest.every = std::chrono::seconds(0);
    settings.notion.token = kToken;
    settings.notion.database_id = "db-42";
    settings.notion.api_base = api_.url("");
    return settings;
  }

  void record(const httplib::Request& request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  // Returns a copy made under the lock, so the caller can inspect it while handlers keep
  // recording.
  std::vector<httplib::Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Answers with Notion's error object when the test asked for one.
  bool answer_error(httplib::Response& response) {
    std::lock_guard lock(mutex_);
    // Zero means no error was asked for, and the caller goes on with its normal answer.
    if (error_status_ == 0) return false;
    response.status = error_status_;
    // The 30 here is the source of "try again in 30 s" in the expected text for status 429.
    if (error_status_ == 429) response.set_header("Retry-After", "30");
    response.set_content(R"({"object":"error","status":)" + std::to_string(error_status_) + R"(,"code":")" +
                             error_code_ + R"(","message":"as documented"})",
                         "application/json");
    return true;
  }
  // The error applies to both routes and stays until the next call. Status and code change under
  // one lock, so no answer mixes an old code with a new status.
  void fail_with(int status, std::string code) {
    std::lock_guard lock(mutex_);
    error_status_ = status;
    error_code_ = std::move(code);
  }

  testing::HttpServer api_;
  std::mutex mutex_;
  std::vector<httplib::Request> requests_;
  int error_status_ = 0;
  std::string error_code_;
  // Declared last, so it is built after api_ and destroyed first, while the fake API and the
  // recorded state still exist.
  testing::LocalCompanion companion_{settings()};
};

TEST_F(NotionRelay, APushCreatesAPageInTheDatabaseWithTheAssigneeFoundAmongTheUsers) {
  // The assignee is on the second page of users, so finding his id takes following the cursor.
  const std::string push =
      R"({"guid":"g1","title":"On Light","url":"https://doi.org/10.1/x","feed_name":"Optics","abstract":"Bends.",)"
      R"("authors":["Ada","Bob"],"published_at":"2024-05-01T08:30:00+00:00","doi":"10.1/x","assignee":"Bob Noyce",)"
      R"("note":"read first","confidence":0.85})";
  auto pushed = companion_.client().Post("/notion/push", push, "application/json");
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->status, 200);
  EXPECT_EQ(pushed->body, "Sent to Notion: On Light");

  auto sent = requests();
  ASSERT_EQ(sent.size(), 3u) << "two pages of users, then the page";
  const httplib::Request& page = sent.back();
  // The last request is the page creation, as the users must be listed first to know the
  // assignee's id.
  EXPECT_EQ(page.get_header_value("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(page.get_header_value("Notion-Version"), "2022-06-28");
  rapidjson::Document body;
  body.Parse(page.body.c_str());
  ASSERT_FALSE(body.HasParseError()) << page.body;
  EXPECT_STREQ(body["parent"]["database_id"].GetString(), "db-42");
  const auto& properties = body["properties"];
  EXPECT_STREQ(properties["Title"]["title"][0]["text"]["content"].GetString(), "On Light");
  // The array of authors arrives as one text, joined with a comma and a space.
  EXPECT_STREQ(properties["Authors"]["rich_text"][0]["text"]["content"].GetString(), "Ada, Bob");
  EXPECT_STREQ(properties["DOI"]["rich_text"][0]["text"]["content"].GetString(), "10.1/x");
  EXPECT_STREQ(properties["Link"]["url"].GetString(), "https://doi.org/10.1/x");
  EXPECT_STREQ(properties["Published"]["date"]["start"].GetString(), "2024-05-01T08:30:00+00:00");
  EXPECT_STREQ(properties["Source"]["rich_text"][0]["text"]["content"].GetString(), "Optics");
  EXPECT_STREQ(properties["Abstract"]["rich_text"][0]["text"]["content"].GetString(), "Bends.");
  EXPECT_STREQ(properties["Note"]["rich_text"][0]["text"]["content"].GetString(), "read first");
  EXPECT_DOUBLE_EQ(properties["Confidence"]["number"].GetDouble(), 0.85);
  // Notion gets the user's id, not the name that was pushed.
  EXPECT_STREQ(properties["Assignee"]["people"][0]["id"].GetString(), "u-bob");

  // Opens the companion's database directly, because the record of a push is not part of the HTTP
  // answer.
  auto records = companion::open_sqlite_storage(companion_.data()).value()->notion_records();
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(records.value()[0].outcome, "Sent to Notion: On Light");
  // The stored payload must not contain the integration token.
  EXPECT_EQ(records.value()[0].payload.find(kToken), std::string::npos);
}

TEST_F(NotionRelay, TheUserCheckLooksTheNameUpAmongTheWorkspaceUsers) {
  auto found = companion_.client().Get("/notion/user/Bob%20Noyce");
  EXPECT_EQ(found->status, 200);
  EXPECT_EQ(found->body, "Bob Noyce");
  // Eve is on neither page, so the answer is a 404 with the name in it, not an error of the relay.
  auto missing = companion_.client().Get("/notion/user/Eve");
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "no Notion user named Eve");
}

TEST_F(NotionRelay, NotionsErrorsBecomeOneAnswerEachWithoutRetrying) {
  // The first two fields tell the fake what to answer; the last two are what the companion must
  // make of it. A refused token (401) becomes 502, since the companion's own client did nothing
  // wrong, while rate limiting (429) becomes 503. Only the 400 case passes on Notion's message,
  // "as documented".
  struct Case {
    int notion_status;
    const char* code;
    int status;
    std::string text;
  } cases[] = {
      {401, "unauthorized", 502, "Notion refused the server's integration token"},
      {404, "object_not_found", 502, "Notion database not found, or not shared with the integration"},
      {429, "rate_limited", 503, "Notion is rate limiting the server; try again in 30 s"},
      {400, "validation_error", 502, "Notion rejected the request: as documented"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    fail_with(c.notion_status, c.code);
    // The requests of earlier cases stay in the list, so only the difference counts.
    std::size_t before = requests().size();
    // No assignee is given, so no users are listed and the single request is the page creation.
    auto pushed = companion_.client().Post("/notion/push", R"({"guid":"g","title":"T"})", "application/json");
    EXPECT_EQ(pushed->status, c.status);
    EXPECT_EQ(pushed->body, c.text);
    EXPECT_EQ(requests().size(), before + 1) << "one request, no retry";
    // The user check reaches Notion by the other route and must report the same failure in the
    // same words.
    auto checked = companion_.client().Get("/notion/user/Ada");
    EXPECT_EQ(checked->status, c.status);
    EXPECT_EQ(checked->body, c.text);
  }
}

}  // namespace
}  // namespace lumenor
