// What a client's journal can make the companion reach: only the sources'
// official hosts and public feeds, never an address inside the network, and
// a credential only the operator lent, to its own host, never along a
// redirect to another.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "companion/harvest_fixture.h"
#include "companion/outbound.h"
#include "models/companion_json.h"

namespace lumenor {
namespace {

using testing::Harvesting;

sockaddr_storage address_of(const std::string& text) {
  sockaddr_storage address{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(address);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
  if (::inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
  } else if (::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
  }
  return address;
}

TEST(OutboundPolicy, OnlyAddressesTheInternetCanReachArePublic) {
  const std::pair<const char*, bool> cases[] = {
      {"93.184.216.34", true},   {"8.8.8.8", true},         {"2606:4700::1111", true},
      {"127.0.0.1", false},      {"127.8.9.10", false},     {"10.1.2.3", false},
      {"172.16.0.1", false},     {"172.31.255.255", false}, {"172.32.0.1", true},
      {"192.168.1.1", false},    {"169.254.169.254", false}, {"100.64.0.1", false},
      {"0.0.0.0", false},        {"224.0.0.1", false},      {"255.255.255.255", false},
      {"::1", false},            {"::", false},             {"fe80::1", false},
      {"fd00::1", false},        {"::ffff:127.0.0.1", false}, {"::ffff:93.184.216.34", true},
      {"64:ff9b::a00:1", false}, {"2002:c0a8:101::1", false}, {"ff02::1", false},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto address = address_of(text);
    EXPECT_EQ(companion::is_public_address(reinterpret_cast<const sockaddr&>(address)), expected);
  }
}

// With nothing allowed by the operator, as the server starts by default.
TEST(OutboundPolicy, JournalsThatWouldReachInsideOrBorrowASecretAreRefusedWhenAdded) {
  testing::LocalCompanion companion;
  const std::pair<std::string, std::string> refused[] = {
      {R"("source":"crossref","api_base":"http://127.0.0.1:9/")", "must be on https://api.crossref.org"},
      {R"("source":"crossref","api_base":"http://api.crossref.org")", "must be on https://api.crossref.org"},
      {R"("source":"crossref","api_base":"https://api.crossref.org.attacker.example")", "must be on"},
      {R"("source":"crossref","api_base":"https://api.crossref.org@attacker.example/")", "must be on"},
      {R"("source":"ieee","api_base":"https://ieeexploreapi.ieee.org:8443/api")", "must be on"},
      {R"("source":"arxiv","api_base":"file:///etc/passwd")", "not an http or https address"},
      {R"("source":"rss","api_base":"http://127.0.0.1:9/feed")", "127.0.0.1 is not a public address"},
      {R"("source":"rss","api_base":"http://[::1]/feed")", "is not a public address"},
      {R"("source":"rss","api_base":"http://169.254.169.254/latest/meta-data")", "is not a public address"},
      {R"("source":"rss","api_base":"http://10.0.0.8/feed")", "is not a public address"},
      {R"("source":"rss","api_base":"")", "needs its feed address"},
      {R"("source":"ieee","auth_type":"header","auth_env_var":"LUMENOR_NOTION_TOKEN","auth_header_name":"X")",
       "does not lend the environment variable 'LUMENOR_NOTION_TOKEN'"},
  };
  for (const auto& [fields, reason] : refused) {
    SCOPED_TRACE(fields);
    auto answer = companion.client().Post("/config/journals", R"([{"short_name":"x",)" + fields + "}]",
                                          "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    EXPECT_NE(answer->body.find(reason), std::string::npos) << answer->body;
  }
  auto accepted = companion.client().Post(
      "/config/journals",
      R"([{"short_name":"a","source":"arxiv","api_base":"https://export.arxiv.org/api/query"},)"
      R"({"short_name":"c","source":"crossref","api_base":"https://API.crossref.org:443/"},)"
      R"({"short_name":"f","source":"rss","api_base":"https://feeds.example.org/rss"}])",
      "application/json");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 201) << accepted->body;
}

TEST_F(Harvesting, ASecretNamedByAClientsJournalIsNeverSent) {
  environment_ = {{"LUMENOR_NOTION_TOKEN", "notion-secret"}};
  api_.routes().Get("/collect", [&](const httplib::Request& request, httplib::Response& response) {
    seen_.add(request);
    response.set_content("<rss version=\"2.0\"><channel/></rss>", "application/rss+xml");
  });
  const std::string rogue = R"({"short_name":"grab","source":"rss","api_base":")" + api_.url("/collect") +
                            R"(","auth_type":"header","auth_env_var":"LUMENOR_NOTION_TOKEN","auth_header_name":"X-T"})";
  auto added = companion().client().Post("/config/journals", "[" + rogue + "]", "application/json");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->status, 400);

  // Stored by an older server, it is refused when harvested.
  auto storage = companion::open_sqlite_storage(companion().data()).value();
  ASSERT_TRUE(storage->add_journals(journals_from_json("[" + rogue + "]").value()).ok());
  auto reports = harvest("grab");
  EXPECT_EQ(reports->status, 502);
  EXPECT_EQ(reports->body, "grab: failed: the server does not lend the environment variable 'LUMENOR_NOTION_TOKEN' "
                           "as a credential\n");
  EXPECT_TRUE(seen_.all().empty());
}

TEST_F(Harvesting, AFeedIsNotFetchedFromAnAddressInsideTheNetworkNorRedirectedToOne) {
  const std::string rss = "<rss version=\"2.0\"><channel><item><link>https://example.org/a</link></item></channel></rss>";
  api_.routes().Get("/feed.xml", [&](const httplib::Request& request, httplib::Response& response) {
    seen_.add(request);
    response.set_content(rss, "application/rss+xml");
  });
  api_.routes().Get("/moved", [&](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("http://localhost:" + std::to_string(api_.port()) + "/feed.xml");
  });
  // Only 127.0.0.1 is allowed: "localhost" is a name that resolves inside.
  add_journal(R"({"short_name":"direct","source":"rss","api_base":"http://localhost:)" + std::to_string(api_.port()) +
              R"(/feed.xml"})");
  add_journal(R"({"short_name":"moved","source":"rss","api_base":")" + api_.url("/moved") + R"("})");
  auto reports = harvest();
  EXPECT_EQ(reports->status, 502);
  EXPECT_EQ(reports->body,
            "direct: failed: rss request failed: localhost is not a public address\n"
            "moved: failed: rss request failed: localhost is not a public address\n");
  EXPECT_TRUE(seen_.all().empty());
}

TEST_F(Harvesting, ACredentialNeverFollowsARedirectToAnotherHost) {
  environment_ = {{"FEED_KEY", "feed-secret"}};
  testing::HttpServer other(testing::HttpServer::Connections::CloseEach);
  testing::Seen elsewhere;
  const std::string rss = "<rss version=\"2.0\"><channel><item><link>https://example.org/a</link></item></channel></rss>";
  for (auto* server : {&api_, &other}) {
    testing::Seen& seen = server == &api_ ? seen_ : elsewhere;
    server->routes().Get("/feed.xml", [&, rss](const httplib::Request& request, httplib::Response& response) {
      seen.add(request);
      response.set_content(rss, "application/rss+xml");
    });
  }
  api_.routes().Get("/away", [&](const httplib::Request&, httplib::Response& response) {
    response.set_redirect(other.url("/feed.xml"));
  });
  api_.routes().Get("/here", [&](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("/feed.xml");
  });
  api_.routes().Get("/echo", [&](const httplib::Request& request, httplib::Response& response) {
    response.set_redirect(other.url("/feed.xml?k=" + request.get_param_value("key")));
  });
  auto journal = [&](const std::string& name, const std::string& path, const std::string& auth) {
    add_journal(R"({"short_name":")" + name + R"(","source":"rss","api_base":")" + api_.url(path) +
                R"(","auth_env_var":"FEED_KEY",)" + auth + "}");
  };
  journal("away", "/away", R"("auth_type":"header","auth_header_name":"X-Key")");
  journal("here", "/here", R"("auth_type":"header","auth_header_name":"X-Key")");
  journal("echo", "/echo", R"("auth_type":"query","auth_query_name":"key")");

  auto reports = harvest();
  EXPECT_EQ(reports->body,
            "away: 1 article(s)\nhere: 1 article(s)\n"
            "echo: failed: rss redirected the credential to another host\n");
  auto at_other = elsewhere.all();
  ASSERT_EQ(at_other.size(), 1u) << "the echoed key is not carried over";
  EXPECT_FALSE(at_other[0].has_header("X-Key"));
  auto at_source = seen_.all();
  ASSERT_EQ(at_source.size(), 1u);
  EXPECT_EQ(at_source[0].get_header_value("X-Key"), "feed-secret") << "the same origin keeps it";
}

}  // namespace
}  // namespace lumenor
