// "Save to Zotero" against a connector server on 127.0.0.1 that checks each
// request as the connector protocol has it, and with nothing listening.

#include "worker/zotero.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <mutex>

#include "support/app_fixture.h"
#include "support/http_server.h"
#include "worker/worker.h"

namespace lumenor {
namespace {

// What a Zotero desktop's connector server checks of a save, as a list of
// what was wrong (empty when the request is sound).
std::vector<std::string> problems_of_save(const httplib::Request& request) {
  // Problems add up instead of stopping at the first one, so one bad save can report several. The
  // early returns below are for shapes the later checks could not walk through; they hand back
  // just their own message.
  std::vector<std::string> problems;
  const auto expect = [&](bool ok, const std::string& what) {
    if (!ok) problems.push_back(what);
  };
  expect(request.method == "POST", "method " + request.method);
  expect(request.get_header_value("Content-Type") == "application/json", "content type");
  expect(request.get_header_value("X-Zotero-Connector-API-Version") == "3", "API version header");
  rapidjson::Document body;
  body.Parse(request.body.c_str());
  if (!body.IsObject()) return {"body is no JSON object"};
  // HasMember has to come first in these conditions: RapidJSON's operator[] asserts on a member
  // that is absent.
  expect(body.HasMember("sessionID") && body["sessionID"].IsString() && body["sessionID"].GetStringLength() > 0,
         "sessionID");
  expect(body.HasMember("uri") && body["uri"].IsString(), "uri");
  // An empty list counts as a problem, since the loop below would otherwise check nothing and let
  // it pass.
  if (!body.HasMember("items") || !body["items"].IsArray() || body["items"].Empty()) return {"items"};
  for (const rapidjson::Value& item : body["items"].GetArray()) {
    expect(item.IsObject() && item.HasMember("itemType") && item["itemType"] == "journalArticle", "itemType");
    expect(item.HasMember("title") && item["title"].IsString(), "title");
    expect(item.HasMember("creators") && item["creators"].IsArray(), "creators");
    for (const rapidjson::Value& creator : item["creators"].GetArray()) {
      expect(creator.HasMember("creatorType") && creator["creatorType"] == "author", "creatorType");
      expect(creator.HasMember("lastName") && creator["lastName"].IsString(), "lastName");
    }
    // The array has to be there even for an article without a note, when it is simply empty.
    expect(item.HasMember("notes") && item["notes"].IsArray(), "notes");
  }
  return problems;
}

// A Zotero connector: answers the ping, checks and keeps each save.
class ZoteroConnector {
 public:
  // save_status is the answer to a sound save only. An unsound one gets 400, so a test that passes
  // 500 can tell a refusal from a malformed request.
  explicit ZoteroConnector(int save_status = 201) {
    server.routes().Post("/connector/ping", [this](const httplib::Request& request, httplib::Response& response) {
      // Handlers run on the server's threads, so the counters and lists are changed under the
      // lock.
      std::lock_guard lock(mutex);
      ++pings;
      if (request.get_header_value("X-Zotero-Connector-API-Version") != "3") all_problems.push_back("ping header");
      response.set_content("{}", "application/json");
    });
    server.routes().Post("/connector/saveItems", [this, save_status](const httplib::Request& request,
                                                                    httplib::Response& response) {
      std::lock_guard lock(mutex);
      const std::vector<std::string> problems = problems_of_save(request);
      // The body is kept whether or not it is sound, so saves counts the attempts and a test can
      // look into a rejected one.
      saves.push_back(request.body);
      all_problems.insert(all_problems.end(), problems.begin(), problems.end());
      response.status = problems.empty() ? save_status : 400;
    });
  }

  std::uint16_t port() const { return static_cast<std::uint16_t>(server.port()); }

  testing::HttpServer server{testing::HttpServer::Connections::CloseEach};
  std::mutex mutex;
  int pings = 0;
  std::vector<std::string> saves;
  std::vector<std::string> all_problems;
};

class SaveToZotero : public ::testing::Test, protected testing::PostingAppFixture {
 protected:
  // The two articles differ on purpose: p1 has a date, a two-part author, a DOI link and a note,
  // while p2 has no date, a one-word author and no note. The timestamp 1684281600 is midnight UTC
  // at the start of 2023-05-17, so a date worked out in a zone west of Greenwich would come out as
  // the 16th.
  SaveToZotero() {
    EntryView paper = testing::article("p1", 1684281600);
    paper.title = "Sodium batteries";
    paper.author = "Ada Lovelace";
    paper.link = "https://doi.org/10.1000/xyz";
    EntryView single = testing::article("p2", std::nullopt);
    single.author = "Aristotle";
    add_feed("Energy Letters", {paper, single});
    // The ampersand shows whether the note is escaped on its way into HTML.
    app.state.notes["p1"] = "read & cite";
  }

  const EntryView& entry(std::size_t index) { return *app.articles.feed_views[0].entries[index]; }

  // What the worker answers to each request the app posted, applied.
  void run_posted() {
    // The jobs run one after another in the test's own thread, so the statuses can be checked as
    // soon as this returns, without waiting.
    HttpClient client;
    for (JobRequest& request : posted()) app.apply_response(perform_job(client, std::move(request)));
  }
};

TEST_F(SaveToZotero, ACardsArticleReachesTheConnectorAsAJournalArticleWithItsNote) {
  ZoteroConnector zotero;
  app.zotero.port = zotero.port();
  app.save_to_zotero(entry(0));
  // This has to be checked before run_posted, which replaces the pending text with the outcome.
  EXPECT_EQ(app.zotero.status["p1"], "Saving to Zotero\u2026");
  EXPECT_TRUE(app.zotero_save_pending("p1"));
  run_posted();

  EXPECT_EQ(app.zotero.status["p1"], "Saved to Zotero \u2713");
  EXPECT_EQ(zotero.pings, 1) << "Zotero is asked whether it runs before anything is sent";
  // An assertion that ends the test, because saves[0] is read below.
  ASSERT_EQ(zotero.saves.size(), 1u);
  // GoogleTest evaluates the streamed message only on failure, so front() is not called on an
  // empty list.
  EXPECT_TRUE(zotero.all_problems.empty()) << zotero.all_problems.front();
  rapidjson::Document body;
  body.Parse(zotero.saves[0].c_str());
  const rapidjson::Value& item = body["items"][0];
  EXPECT_STREQ(item["title"].GetString(), "Sodium batteries");
  EXPECT_STREQ(item["creators"][0]["firstName"].GetString(), "Ada");
  EXPECT_STREQ(item["creators"][0]["lastName"].GetString(), "Lovelace");
  EXPECT_STREQ(item["date"].GetString(), "2023-05-17");
  EXPECT_STREQ(item["DOI"].GetString(), "10.1000/xyz");
  EXPECT_STREQ(item["url"].GetString(), "https://doi.org/10.1000/xyz");
  EXPECT_STREQ(item["abstractNote"].GetString(), "Summary of p1");
  EXPECT_STREQ(item["publicationTitle"].GetString(), "Energy Letters");
  EXPECT_STREQ(item["notes"][0]["note"].GetString(), "<p>read &amp; cite</p>");
}

TEST_F(SaveToZotero, TheStarredListGoesInOneSaveAndASingleNameIsOneField) {
  ZoteroConnector zotero;
  app.zotero.port = zotero.port();
  app.state.starred_ids = {"p1", "p2"};
  app.save_starred_to_zotero();
  run_posted();
  // Two starred articles make one request with two items, not two requests.
  ASSERT_EQ(zotero.saves.size(), 1u);
  EXPECT_TRUE(zotero.all_problems.empty());
  rapidjson::Document body;
  body.Parse(zotero.saves[0].c_str());
  ASSERT_EQ(body["items"].Size(), 2u);
  const rapidjson::Value& aristotle = body["items"][1]["creators"][0];
  EXPECT_STREQ(aristotle["lastName"].GetString(), "Aristotle");
  // A name that cannot be split goes whole into lastName, with fieldMode 1 marking it as a single
  // field and no firstName beside it.
  EXPECT_EQ(aristotle["fieldMode"].GetInt(), 1);
  EXPECT_FALSE(aristotle.HasMember("firstName"));
  EXPECT_EQ(body["items"][1]["notes"].Size(), 0u);
  // The list's outcome goes to the app's status line, and the cards get their own text as well.
  EXPECT_EQ(app.status, "Saved 2 articles to Zotero \u2713");
  EXPECT_EQ(app.zotero.status["p2"], "Saved to Zotero \u2713");
}

TEST_F(SaveToZotero, WithNothingListeningTheCardSaysZoteroIsNotRunning) {
  app.zotero.port = static_cast<std::uint16_t>(testing::free_port());
  app.save_to_zotero(entry(0));
  run_posted();
  EXPECT_EQ(app.zotero.status["p1"], "Zotero is not running");
  // A failed save must also stop being pending, not just change its text.
  EXPECT_FALSE(app.zotero_save_pending("p1"));
}

TEST_F(SaveToZotero, ASaveZoteroRefusesIsReportedWithItsStatus) {
  ZoteroConnector zotero(500);
  app.zotero.port = zotero.port();
  app.save_to_zotero(entry(1));
  run_posted();
  // The 500 also shows that the request was sound, as a malformed one would have been answered
  // with 400.
  EXPECT_EQ(app.zotero.status["p2"], "Zotero did not save the items (HTTP 500)");
}

}  // namespace
}  // namespace lumenor
