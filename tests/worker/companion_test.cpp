// Requests to the companion server, against a scripted server on 127.0.0.1.

#include "worker/companion.h"

#include <gtest/gtest.h>

#include "models/companion_json.h"
#include "support/http_server.h"
#include "worker/worker.h"

namespace lumenor {
namespace {

// gtest builds a new fixture for each test, so the recorded requests, the routes and any token
// held by the client start afresh.
class Companion : public ::testing::Test {
 protected:
  // Answers every request to `path` with the status and body, recording what came in.
  void answer(const std::string& pattern, int status, std::string body = "") {
    // Status and body are captured by value because the handler runs after answer has returned. It
    // records request.target, the undecoded form, so tests can see how ids were encoded, while the
    // pattern is matched against the decoded path.
    auto handler = [this, status, body](const httplib::Request& request, httplib::Response& response) {
      seen_.push_back(request.method + " " + request.target);
      bodies_.push_back(request.body);
      content_types_.push_back(request.get_header_value("Content-Type"));
      response.status = status;
      // Without a body the reply has no content, which lets tests check that errors then end at
      // the status.
      if (!body.empty()) response.set_content(body, "text/plain");
    };
    server_.routes().Get(pattern, handler);
    server_.routes().Post(pattern, handler);
    server_.routes().Delete(pattern, handler);
  }
  std::string server() const { return server_.url(""); }
  template <class Answer>
  static std::string error_of(const Answer& answer) {
    return answer.result.ok() ? "(ok)" : answer.result.failure().full();
  }

  testing::HttpServer server_;
  HttpClient client_;
  // Filled together by the handlers from answer, so the same index in all three describes one
  // request. Handlers registered directly on routes() do not add to them.
  std::vector<std::string> seen_, bodies_, content_types_;
};

TEST_F(Companion, SyncStatusesReadAsTheServerSaidThem) {
  answer("/sync/dev 1", 204);
  answer("/sync/broken", 500, "oops\n");
  answer("/sync/missing", 404);
  answer("/sync/quiet", 404, "not found");
  answer("/sync/peer", 200, " {\"state\": {}} ");

  EXPECT_EQ(error_of(sync_push(client_, {server() + "///", "dev 1", "{}"})), "(ok)");
  EXPECT_EQ(seen_.back(), "POST /sync/dev%201") << "trailing slashes removed, the id one encoded segment";
  EXPECT_EQ(content_types_.back(), "application/json");
  // The newline after oops is trimmed from the error text, whereas a successful pull below keeps
  // its surrounding spaces.
  EXPECT_EQ(error_of(sync_push(client_, {server(), "broken", "{}"})), "server returned 500: oops");
  EXPECT_EQ(error_of(sync_pull(client_, {server(), "missing"})), "server returned 404");
  EXPECT_EQ(error_of(sync_pull(client_, {server(), "quiet"})), "server returned 404: not found");
  auto pulled = sync_pull(client_, {server() + "/", "peer"});
  ASSERT_TRUE(pulled.result.ok());
  EXPECT_EQ(pulled.result.value(), " {\"state\": {}} ") << "the document is handed on unchanged";

  // No reply arrives here, so the failure comes from the request itself and not from a status.
  auto refused = sync_pull(client_, {testing::refused_url(), "peer"});
  EXPECT_EQ(refused.result.failure().outermost(), "sync pull request failed");
}

// A push needs nothing but the status, so a 200 with a broken body still succeeds. A pull needs
// the document, so the same reply fails while reading. With 503 both report the status, and the
// partial body is left out of the message.
TEST_F(Companion, ASyncReplyThatBreaksOffIsJudgedByItsStatus) {
  // Each answer sends part of a chunked body, then drops the connection.
  auto breaking_off = [](int status) {
    return [status](const httplib::Request&, httplib::Response& response) {
      response.status = status;
      response.set_chunked_content_provider("application/json", [](std::size_t offset, httplib::DataSink& sink) {
        // The first call has offset 0 and sends 8 bytes. The next has offset 8, and returning
        // false ends the connection without the closing chunk, so the client sees a truncated
        // body.
        if (offset > 0) return false;
        sink.write("{\"state\"", 8);
        return true;
      });
    };
  };
  testing::HttpServer server(testing::HttpServer::Connections::CloseEach);
  for (int status : {200, 503}) {
    server.routes().Post("/sync/s" + std::to_string(status), breaking_off(status));
    server.routes().Get("/sync/s" + std::to_string(status), breaking_off(status));
  }
  EXPECT_EQ(error_of(sync_push(client_, {server.url(""), "s200", "{}"})), "(ok)");
  EXPECT_EQ(error_of(sync_push(client_, {server.url(""), "s503", "{}"})), "server returned 503");
  EXPECT_EQ(error_of(sync_pull(client_, {server.url(""), "s503"})), "server returned 503");
  EXPECT_EQ(sync_pull(client_, {server.url(""), "s200"}).result.failure().outermost(), "sync pull read body failed");
}

TEST_F(Companion, AnOversizedSyncDocumentIsRefusedWhileReading) {
  answer("/sync/huge", 200, std::string(4096, 'x'));
  HttpClientOptions small;
  // The 4096-byte reply is four times this limit, so the pull fails despite its 200 status.
  small.max_body_bytes = 1024;
  HttpClient client(small);
  EXPECT_EQ(sync_pull(client, {server(), "huge"}).result.failure().outermost(), "sync pull read body failed");
}

// Covers the token's whole life on one client: requests before it is set, direct companion
// requests, redirects that leave the companion's host, an ordinary feed fetch, and a request after
// the token is replaced. The order of the jobs matters, because the client keeps the token between
// them.
TEST_F(Companion, TheTokenGoesWithEveryCompanionRequestAndNowhereElse) {
  std::vector<std::string> at_companion, elsewhere;
  auto recorder = [](std::vector<std::string>& seen) {
    // Capturing the reference parameter refers to the caller's vector itself, so the handler stays
    // valid after recorder returns.
    return [&seen](const httplib::Request& request, httplib::Response& response) {
      seen.push_back(request.path + " " + request.get_header_value("Authorization"));
      response.set_content("[]", "application/json");
    };
  };
  testing::HttpServer other(testing::HttpServer::Connections::CloseEach);
  // Matches any path, so a request that strays here is recorded whatever its address.
  other.routes().Get(".*", recorder(elsewhere));
  server_.routes().Get("/config/journals", recorder(at_companion));
  server_.routes().Post("/sync/dev", recorder(at_companion));
  server_.routes().Get("/sync/away", [&](const httplib::Request&, httplib::Response& response) {
    response.set_redirect(other.url("/stolen"));
  });
  // A name of the same machine is another host to the client.
  const std::string same_machine = "http://localhost:" + std::to_string(server_.port());
  server_.routes().Get("/sync/renamed", [&](const httplib::Request&, httplib::Response& response) {
    response.set_redirect(same_machine + "/config/journals");
  });

  // Replies are dropped because the test judges the requests as the servers received them.
  auto run = [&](JobRequest request) { perform_job(client_, std::move(request), server() + "/", [](JobResponse) {}); };
  run(job::FetchJournals{});
  run(job::SetCompanionToken{"t0k3n"});
  run(job::FetchJournals{});
  run(job::SyncPush{server(), "dev", "{}"});
  run(job::SyncPull{server(), "away"});
  run(job::SyncPull{server(), "renamed"});
  run(job::FetchFeed{{other.url("/feed.xml")}, {}, 0, {}});
  run(job::SetCompanionToken{""});
  run(job::FetchJournals{});

  // An entry ending in a space had no Authorization value. The fourth is the redirect through
  // localhost: it reaches the same server but arrives without the token. The last follows the
  // second SetCompanionToken.
  EXPECT_EQ(at_companion, (std::vector<std::string>{"/config/journals ", "/config/journals Bearer t0k3n",
                                                    "/sync/dev Bearer t0k3n", "/config/journals ",
                                                    "/config/journals "}));
  EXPECT_EQ(elsewhere, (std::vector<std::string>{"/stolen ", "/feed.xml "}));
}

TEST_F(Companion, NotionRelayAndUserCheck) {
  answer("/notion/push", 200, "  Saved to Notion \n");
  // The std::nullopt sits between the authors and the DOI. Its key is missing from the expected
  // JSON below, so an unset optional is left out and not written as null.
  NotionPushPayload payload{"id-1", "T", "", "Feed", "A", {"Ann", "Bob"}, std::nullopt, "10.1/x", "Ada"};
  auto pushed = push_to_notion(client_, server(), {"id-1", payload});
  EXPECT_EQ(pushed.entry_id, "id-1");
  EXPECT_EQ(pushed.result.value(), "Saved to Notion");
  EXPECT_EQ(bodies_.back(),
            R"({"guid":"id-1","title":"T","url":"","feed_name":"Feed","abstract":"A","authors":["Ann","Bob"],)"
            R"("doi":"10.1/x","assignee":"Ada"})");

  // A second server is needed because the fixture's one already answers this path with 200.
  testing::HttpServer failing(testing::HttpServer::Connections::CloseEach);
  failing.routes().Post("/notion/push", [](const httplib::Request&, httplib::Response& response) {
    response.status = 502;
    response.set_content("upstream down", "text/plain");
  });
  // Relay errors include the reason phrase, "502 Bad Gateway", unlike sync errors, which give the
  // bare number.
  EXPECT_EQ(error_of(push_to_notion(client_, failing.url(""), {"id-1", payload})),
            "server returned 502 Bad Gateway: upstream down");

  answer("/notion/user/Ada L", 200, " ok ");
  answer("/notion/user/nobody", 500, "no such user");
  auto checked = check_notion_user(client_, server(), {"Ada L"});
  EXPECT_EQ(checked.result.value(), "ok");
  EXPECT_EQ(checked.name, "Ada L") << "the answer names what was checked";
  // A 500 is also reported as "user not found", followed by the server's text. A connection
  // failure keeps its own message, as the next check shows.
  EXPECT_EQ(error_of(check_notion_user(client_, server(), {"nobody"})), "user not found: no such user");
  EXPECT_EQ(check_notion_user(client_, testing::refused_url(), {"x"}).result.failure().outermost(), "request failed");
}

// A null category list reads as empty, unknown keys are ignored, and a missing source becomes
// "crossref". A missing name is accepted, but a null one fails the whole list, as the table below
// shows.
TEST_F(Companion, JournalListIsReadWithItsNullRules) {
  answer("/config/journals", 200,
         R"([{"name":"A","short_name":"a","arxiv_categories":null,"extra":1},{"short_name":"b","max_results":7}])");
  auto fetched = fetch_journals(client_, server());
  ASSERT_TRUE(fetched.result.ok()) << error_of(fetched);
  ASSERT_EQ(fetched.result->size(), 2u);
  EXPECT_EQ(fetched.result.value()[0].source, "crossref");
  EXPECT_TRUE(fetched.result.value()[0].arxiv_categories.empty());
  EXPECT_EQ(fetched.result.value()[1].max_results, 7u);

  struct Case {
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {500, "", "fetch journals non-200 response"},
      {200, R"([{"name":null}])", "fetch journals parse failed. Body: [{\"name\":null}]"},
      {200, "[{\"short_name\":\"a\"", "fetch journals parse failed. Body: [{\"short_name\":\"a\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Each case gets its own server, so its handler is the only one for the path.
    testing::HttpServer scripted(testing::HttpServer::Connections::CloseEach);
    scripted.routes().Get("/config/journals", [&](const httplib::Request&, httplib::Response& response) {
      response.status = c.status;
      response.set_content(c.body, "application/json");
    });
    auto result = fetch_journals(client_, scripted.url(""));
    ASSERT_FALSE(result.result.ok());
    EXPECT_EQ(result.result.failure().outermost(), c.error);
  }
}

TEST_F(Companion, AddingAndDeletingJournalsReportTheServersAnswer) {
  answer("/config/journals", 201, R"({"added": 2, "total": 9})");
  auto added = add_journals(client_, server(), {JournalConfig{}, JournalConfig{}});
  ASSERT_TRUE(added.result.ok()) << error_of(added);
  // The pair holds the added count first, then the total.
  EXPECT_EQ(added.result.value(), std::make_pair(std::uint64_t{2}, std::uint64_t{9}));
  // The first 40 characters reach just into the source value. They pin the array form and the
  // order of the leading fields, and leave later fields free to change.
  EXPECT_EQ(bodies_.back().substr(0, 40), R"([{"name":"","short_name":"","source":"cr)");

  struct Case {
    int status;
    std::string body;
    std::string expected;
  } cases[] = {
      {409, "dup", "Conflict \u2014 short_name already exists: dup"},
      {500, "boom", "Server error 500 Internal Server Error: boom"},
      {200, R"({"added": -1, "total": "x"})", "(0, 0)"},
      {200, "[1]", "(0, 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    testing::HttpServer scripted(testing::HttpServer::Connections::CloseEach);
    scripted.routes().Post("/config/journals", [&](const httplib::Request&, httplib::Response& response) {
      response.status = c.status;
      response.set_content(c.body, "application/json");
    });
    auto result = add_journals(client_, scripted.url(""), {JournalConfig{}});
    // Turns either outcome into one string, so counts and errors fit the same expected column.
    std::string got = result.result.ok() ? "(" + std::to_string(result.result->first) + ", " +
                                               std::to_string(result.result->second) + ")"
                                         : result.result.failure().full();
    EXPECT_EQ(got, c.expected);
  }

  answer("/config/journals/gone", 404, "no such journal");
  // The handler is found by the decoded path, a/b, although the client sends the slash as %2F to
  // keep the name in one segment.
  answer("/config/journals/a/b", 204);
  EXPECT_EQ(error_of(delete_journal(client_, server(), "gone")), "Server error 404 Not Found: no such journal");
  // A 204 has no body, so the value returned is the name that was asked to be deleted.
  EXPECT_EQ(delete_journal(client_, server(), "a/b").result.value(), "a/b");
  EXPECT_EQ(seen_.back(), "DELETE /config/journals/a%2Fb");
}

// An update is a delete followed by an add, so a failed add would lose the journal unless the
// original is added again. The first half stops at the delete, the second reaches the restoring
// add.
TEST_F(Companion, UpdateDeletesThenAddsAndPutsTheOldOneBackWhenTheAddFails) {
  answer("/config/journals/old", 404, "missing");
  JournalConfig edited;
  edited.short_name = "new";
  auto failed_delete = update_journal(client_, server(), {"old", edited, std::nullopt});
  EXPECT_EQ(error_of(failed_delete), "Server error 404 Not Found: missing");
  EXPECT_EQ(seen_, std::vector<std::string>{"DELETE /config/journals/old"}) << "no add after a failed delete";

  testing::HttpServer rejecting(testing::HttpServer::Connections::CloseEach);
  std::vector<std::string> added_bodies;
  rejecting.routes().Delete("/config/journals/old", [](const httplib::Request&, httplib::Response& response) {
    response.status = 204;
  });
  rejecting.routes().Post("/config/journals", [&](const httplib::Request& request, httplib::Response& response) {
    added_bodies.push_back(request.body);
    // The body is stored before the size is checked, so the first add sees size 1 and gets 409,
    // and the second sees 2 and gets 201.
    response.status = added_bodies.size() == 1 ? 409 : 201;
    response.set_content(added_bodies.size() == 1 ? "new" : R"({"added":1,"total":1})", "application/json");
  });
  JournalConfig original;
  original.short_name = "old";
  auto failed_add = update_journal(client_, rejecting.url(""), {"old", edited, original});
  // The caller still receives the error of the rejected add, even though putting the original back
  // succeeded.
  EXPECT_EQ(error_of(failed_add), "Conflict \u2014 short_name already exists: new");
  ASSERT_EQ(added_bodies.size(), 2u);
  // The restoring request uses the ordinary add format, a list holding the original journal.
  EXPECT_EQ(added_bodies[1], to_json(std::vector<JournalConfig>{original}));
}

}  // namespace
}  // namespace lumenor
