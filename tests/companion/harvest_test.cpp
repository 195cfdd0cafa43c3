// Harvesting against servers on 127.0.0.1 that answer as the public APIs
// document (Crossref REST API, arXiv API, IEEE Xplore metadata API, a feed),
// and the harvested feeds the companion publishes.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "companion/harvest_fixture.h"
#include "worker/feed_parser.h"

namespace lumenor {
namespace {

using namespace std::chrono_literals;
using testing::Harvesting;

// Two pages of works, newest first, as the Crossref REST API answers
// /journals/{issn}/works with cursor paging; the second repeats a DOI in
// other letter case with newer metadata.
const char* kCrossrefPage1 = R"({"status":"ok","message-type":"work-list","message":{
  "next-cursor":"AoJ3","total-results":3,"items-per-page":2,"items":[
  {"DOI":"10.1000/ABC.1","title":["Light &amp; Matter"],"URL":"https://doi.org/10.1000/abc.1",
   "author":[{"given":"Ada","family":"Lovelace","sequence":"first"},{"name":"Optics Group"}],
   "abstract":"<jats:title>Abstract</jats:title><jats:p>We bend <jats:italic>light</jats:italic>.</jats:p>",
   "published":{"date-parts":[[2024,5,2]]},"container-title":["Journal X"]},
  {"DOI":"10.1000/abc.2","title":["Older Work"],"published-print":{"date-parts":[[2023,1]]}}]}})";
// The repeated DOI is in lower case here and in capitals on the first page, so the two become one
// article only if letter case is ignored.
const char* kCrossrefPage2 = R"({"status":"ok","message-type":"work-list","message":{
  "next-cursor":"AoJ4","items":[
  {"DOI":"10.1000/abc.1","title":["Light and Matter, revised"],"published":{"date-parts":[[2024,5,2]]}}]}})";
// The last page still carries a next cursor, so paging has to stop at the empty list and not wait
// for the cursor to be missing.
const char* kCrossrefEnd = R"({"status":"ok","message":{"next-cursor":"AoJ5","items":[]}})";

TEST_F(Harvesting, CrossrefWorksArePagedRetriedAfter429AndOneArticlePerDoi) {
  bool refused_once = false;
  api_.routes().Get("/journals/1234-5678/works", [&](const httplib::Request& request, httplib::Response& response) {
    seen_.add(request);
    if (!refused_once) {
      refused_once = true;
      // Only the very first request is refused. The harvester must wait and send it again within
      // the same harvest.
      response.status = 429;
      response.set_header("Retry-After", "2");
      return;
    }
    // Crossref's cursor paging starts at "*". Each later page is asked for with the cursor of the
    // page before it: "*", then AoJ3, then AoJ4, which brings the empty end.
    std::string cursor = request.get_param_value("cursor");
    response.set_content(cursor == "*" ? kCrossrefPage1 : cursor == "AoJ3" ? kCrossrefPage2 : kCrossrefEnd,
                         "application/json");
  });
  // The base address ends in a slash here and has none in the next test. Both must reach the same
  // route, so the harvester has to join the parts with a single slash. The limit of 10 lies above
  // the three works, so it does not cut the paging short.
  add_journal(R"({"name":"Journal X","short_name":"jx","source":"crossref","api_base":")" + api_.url("") +
              R"(/","issn":"1234-5678","max_results":10})");

  auto first = harvest("jx");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200) << first->body;
  // The report counts the works received, repeats included: two from the first page and one from
  // the second. Storage holds two afterwards.
  EXPECT_EQ(first->body, "jx: 3 article(s)\n");
  // The list has exactly one entry, so the harvester also does not pause between pages. The wait
  // passes on the fixture's clock and costs no real time.
  EXPECT_EQ(clock_.slept(), std::vector<std::chrono::milliseconds>{2000ms}) << "Retry-After is honoured";

  auto requests = seen_.all();
  ASSERT_EQ(requests.size(), 4u) << "the refused request, two pages and the empty end";
  // Index 0 is the refused request, so the checks look at the one after it. The two rows come from
  // the page size in the fixture's settings.
  EXPECT_EQ(requests[1].get_param_value("rows"), "2");
  EXPECT_EQ(requests[1].get_param_value("sort"), "published");
  EXPECT_EQ(requests[1].get_param_value("order"), "desc");
  EXPECT_EQ(requests[1].get_param_value("mailto"), "lab@example.org");
  EXPECT_NE(requests[1].get_header_value("User-Agent").find("mailto:lab@example.org"), std::string::npos);
  EXPECT_FALSE(requests[1].has_param("filter")) << "the first harvest takes everything";

  auto stored = articles("jx");
  ASSERT_EQ(stored.size(), 2u);
  // The key holds the DOI in lower case, which is what lets the second page's work replace the
  // first page's.
  EXPECT_EQ(stored[0].key, "doi:10.1000/abc.1");
  EXPECT_EQ(stored[0].title, "Light and Matter, revised") << "the newer metadata wins";
  EXPECT_EQ(stored[1].title, "Older Work");
  // The answer gives no URL for this work, so its link is built from the DOI.
  EXPECT_EQ(stored[1].link, "https://doi.org/10.1000/abc.2");
  // The source gives only year and month, [2023,1]; the missing day becomes the first.
  EXPECT_EQ(to_rfc3339(*stored[1].published), "2023-01-01T00:00:00Z");

  ASSERT_TRUE(harvest("jx"));
  requests = seen_.all();
  ASSERT_GT(requests.size(), 4u);
  // Index 4 is the first request of the second harvest. Its value is compared only up to the
  // colon, because the date behind it depends on the day the test runs.
  EXPECT_EQ(requests[4].get_param_value("filter").rfind("from-index-date:", 0), 0u)
      << "later harvests ask only for works indexed since the last one";
}

TEST_F(Harvesting, AJatsAbstractBecomesPlainTextAndTheFeedCarriesEverything) {
  api_.routes().Get("/journals/1234-5678/works", [&](const httplib::Request& request, httplib::Response& response) {
    response.set_content(request.get_param_value("cursor") == "*" ? kCrossrefPage1 : kCrossrefEnd, "application/json");
  });
  // No source is named, and the harvest still goes to the Crossref route, so that is the default.
  // The limit of 2 is reached with the first page.
  add_journal(R"({"name":"Journal X","short_name":"jx","api_base":")" + api_.url("") +
              R"(","issn":"1234-5678","max_results":2})");
  ASSERT_EQ(harvest("jx")->status, 200);

  auto served = companion().client().Get("/feeds/jx");
  ASSERT_TRUE(served);
  ASSERT_EQ(served->status, 200);
  EXPECT_EQ(served->get_header_value("Content-Type"), "application/atom+xml; charset=utf-8");
  EXPECT_EQ(served->get_header_value("Cache-Control"), "max-age=0");
  // The feed is read back with the worker's own parser, so the checks below cover what a reader
  // would get and not the exact XML.
  auto feed = parse_feed(served->body);
  ASSERT_TRUE(feed.ok()) << feed.failure().full();
  EXPECT_EQ(feed->title, "Journal X");
  ASSERT_EQ(feed->entries.size(), 2u);
  const EntryView& newest = feed->entries[0];
  // The entry id keeps the capitals of the DOI as the source wrote it, although the storage key is
  // in lower case.
  EXPECT_EQ(newest.id, "https://doi.org/10.1000/ABC.1");
  EXPECT_EQ(newest.title, "Light & Matter");
  // The heading and the paragraph are parted by a space, but the inline italic tag adds none, so
  // "light" stays next to its full stop.
  EXPECT_EQ(newest.summary, "Abstract We bend light.");
  EXPECT_EQ(newest.author, "Ada Lovelace") << "the reader shows the first author";
  EXPECT_EQ(newest.link, "https://doi.org/10.1000/abc.1");
  EXPECT_EQ(to_rfc3339(*newest.published), "2024-05-02T00:00:00Z");

  const std::string etag = served->get_header_value("ETag");
  const std::string modified = served->get_header_value("Last-Modified");
  ASSERT_FALSE(etag.empty());
  ASSERT_FALSE(modified.empty());
  // The validators of the first answer are sent back in three ways: the tag alone, the tag as the
  // second in a list, and the date alone. Each has to be enough for a 304 without a body.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"If-None-Match", etag}, {"If-None-Match", "\"other\", " + etag}, {"If-Modified-Since", modified}}) {
    SCOPED_TRACE(name + ": " + value);
    auto again = companion().client().Get("/feeds/jx", {{name, value}});
    EXPECT_EQ(again->status, 304);
    EXPECT_EQ(again->get_header_value("ETag"), etag);
    EXPECT_TRUE(again->body.empty());
  }
  EXPECT_EQ(companion().client().Get("/feeds/jx", {{"If-None-Match", "\"stale\""}})->status, 200);

  auto all = companion().client().Get("/feeds");
  ASSERT_EQ(all->status, 200);
  EXPECT_EQ(parse_feed(all->body)->entries.size(), 2u);
  EXPECT_EQ(companion().client().Get("/feeds/none")->status, 404);
  EXPECT_EQ(harvest("none")->status, 404);
}

// The arXiv API's Atom answer as its user manual shows it, without the result
// counts, which the harvester does not read.
std::string arxiv_answer(const std::string& id, const std::string& title) {
  // The id is used with "v2" behind it, so "2405.00001" appears as version 2 of that paper. The
  // title is pasted in as it is, so callers must pass text already escaped for XML. The blanks and
  // line breaks in the summary are there to be collapsed.
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<feed xmlns="http://www.w3.org/2005/Atom" xmlns:arxiv="http://arxiv.org/schemas/atom">
  <title type="html">ArXiv Query: search_query=cat:cs.AI</title>
  <id>http://arxiv.org/api/cHxbiOdZaP56ODnBPIenZhzg5f8</id>
  <updated>2024-05-03T00:00:00-04:00</updated>
  <entry>
    <id>http://arxiv.org/abs/)" + id + R"(v2</id>
    <updated>2024-05-02T17:59:59Z</updated>
    <published>2024-05-01T17:59:59Z</published>
    <title>)" + title + R"(</title>
    <summary>  We study
  agents.
</summary>
    <author><name>Grace Hopper</name></author>
    <author><name>Alan Turing</name></author>
    <arxiv:doi>10.1000/j.x.2024</arxiv:doi>
    <link title="doi" href="http://dx.doi.org/10.1000/j.x.2024" rel="related"/>
    <link href="http://arxiv.org/abs/)" + id + R"(v2" rel="alternate" type="text/html"/>
    <link title="pdf" href="http://arxiv.org/pdf/)" + id + R"(v2" rel="related" type="application/pdf"/>
    <arxiv:primary_category term="cs.AI" scheme="http://arxiv.org/schemas/atom"/>
  </entry>
</feed>)";
}

TEST_F(Harvesting, ArxivQueriesAreNewestFirstAndAtLeastThreeSecondsApart) {
  api_.routes().Get("/api/query", [&](const httplib::Request& request, httplib::Response& response) {
    seen_.add(request);
    // Both journals use the same route, so the category in the query decides which paper is
    // returned.
    bool ai = request.get_param_value("search_query").find("cs.AI") != std::string::npos;
    response.set_content(ai ? arxiv_answer("2405.00001", "Agents for n &lt; 2 and p&lt;0.05")
                            : arxiv_answer("2405.00002", "Learning"),
                         "application/atom+xml");
  });
  add_journal(R"({"name":"AI","short_name":"ai","source":"arxiv","api_base":")" + api_.url("/api/query") +
              R"(","arxiv_categories":["cs.AI","cs.MA"],"max_results":5})");
  add_journal(R"({"name":"LG","short_name":"lg","source":"arxiv","api_base":")" + api_.url("/api/query") +
              R"(","arxiv_categories":["cs.LG"]})");

  auto reports = harvest();
  ASSERT_TRUE(reports);
  // Journals are harvested in the order in which they were added, one line for each.
  EXPECT_EQ(reports->body, "ai: 1 article(s)\nlg: 1 article(s)\n");
  // The first query goes out without a wait. No time passes on the fixture's clock during a
  // request, so the second waits the full 3000 ms and not a part of it.
  ASSERT_EQ(clock_.slept().size(), 1u);
  EXPECT_EQ(clock_.slept()[0], 3000ms) << "the second query waits out arXiv's interval";

  auto requests = seen_.all();
  ASSERT_EQ(requests.size(), 2u);
  // A journal's categories are joined into one query, which keeps it to one request however many
  // there are.
  EXPECT_EQ(requests[0].get_param_value("search_query"), "cat:cs.AI OR cat:cs.MA");
  EXPECT_EQ(requests[0].get_param_value("sortBy"), "submittedDate");
  EXPECT_EQ(requests[0].get_param_value("sortOrder"), "descending");
  EXPECT_EQ(requests[0].get_param_value("max_results"), "5");

  auto stored = articles("ai");
  ASSERT_EQ(stored.size(), 1u);
  // The version is dropped from both key and link, so a later version of the paper replaces this
  // one. The key uses the arXiv number even though the paper has a DOI, which is kept in its own
  // field.
  EXPECT_EQ(stored[0].key, "arxiv:2405.00001");
  EXPECT_EQ(stored[0].link, "https://arxiv.org/abs/2405.00001");
  EXPECT_EQ(stored[0].doi, "10.1000/j.x.2024");
  EXPECT_EQ(stored[0].title, "Agents for n < 2 and p<0.05") << "a '<' that opens no tag is text";
  EXPECT_EQ(stored[0].abstract, "We study agents.");
  EXPECT_EQ(stored[0].authors, (std::vector<std::string>{"Grace Hopper", "Alan Turing"}));

  // The same paper harvested again, with a newer title: still one article.
  ASSERT_TRUE(harvest("ai"));
  // An empty short name reads the articles of both journals. Two means one for ai, which was
  // harvested twice, and one for lg.
  EXPECT_EQ(articles("").size(), 2u);
}

TEST_F(Harvesting, ALongHarvestAnswers202AtOnceAndItsProgressAndOutcomeAreReadable) {
  // With no time allowed for the reply, the POST returns before the harvest is done. This has to
  // be set before the first call of companion(), which reads the settings once when it creates the
  // companion.
  reply_within_ = std::chrono::milliseconds(0);
  // The source's handler waits for this flag on a server thread, which keeps the harvest running
  // for as long as the test needs.
  std::atomic<bool> release{false};
  api_.routes().Get("/slow.xml", [&](const httplib::Request&, httplib::Response& response) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    response.set_content(R"(<rss version="2.0"><channel><title>Lab</title>
      <item><title>One</title><guid>https://doi.org/10.5555/slow</guid></item></channel></rss>)", "application/rss+xml");
  });
  add_journal(R"({"short_name":"slow","source":"rss","api_base":")" + api_.url("/slow.xml") + R"("})");

  auto accepted = companion().client().Post("/harvest");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 202) << accepted->body;
  // Until the harvester takes it up, the status counts it as waiting.
  std::string running;
  // Looks at once and then every 10 ms, for about ten seconds at most. If the state never comes,
  // the check below fails and prints the last status instead of hanging.
  for (int waited = 0; waited < 1000 && running.find(R"("running":true)") == std::string::npos; ++waited) {
    if (waited > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    running = companion().client().Get("/harvest/status")->body;
  }
  EXPECT_NE(running.find(R"({"short_name":"slow","state":"harvesting"})"), std::string::npos) << running;
  EXPECT_EQ(harvest()->status, 202) << "asking again joins no second harvest while one runs";

  // From here on the source answers. Until then the harvest cannot finish, so the checks above do
  // not depend on timing.
  release = true;
  std::string status;
  for (int waited = 0; waited < 1000 && status.find(R"("running":false)") == std::string::npos; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    status = companion().client().Get("/harvest/status")->body;
  }
  EXPECT_NE(status.find(R"("state":"done","articles":1)"), std::string::npos) << status;
  auto lines = logged();
  // The harvest was asked for twice but must be logged once, which shows that the second request
  // started no run of its own.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "harvest slow: 1 article(s)"), 1) << "one line per outcome";
}

TEST_F(Harvesting, AFeedSourceIsFetchedConditionallyAndA304KeepsItsArticles) {
  const std::string rss = R"(<?xml version="1.0"?><rss version="2.0"><channel><title>Lab news</title>
    <item><title>First</title><link>https://example.org/1</link><guid>https://doi.org/10.5555/one</guid>
      <description>&lt;p&gt;Some &lt;b&gt;bold&lt;/b&gt; text&lt;/p&gt;</description>
      <pubDate>Wed, 01 May 2024 08:00:00 GMT</pubDate></item>
    <item><title>Second</title><link>https://example.org/2</link></item>
  </channel></rss>)";
  api_.routes().Get("/feed.xml", [&](const httplib::Request& request, httplib::Response& response) {
    seen_.add(request);
    response.set_header("ETag", "\"v1\"");
    response.set_header("Last-Modified", "Wed, 01 May 2024 08:00:00 GMT");
    if (request.get_header_value("If-None-Match") == "\"v1\"") {
      response.status = 304;
      return;
    }
    response.set_content(rss, "application/rss+xml");
  });
  add_journal(R"({"name":"Lab","short_name":"lab","source":"rss","api_base":")" + api_.url("/feed.xml") + R"("})");

  // The first run has no stored validators and gets the whole feed. The second sends them and gets
  // the 304, which is reported as a success of its own kind and not as zero articles.
  EXPECT_EQ(harvest("lab")->body, "lab: 2 article(s)\n");
  EXPECT_EQ(harvest("lab")->body, "lab: not modified\n");
  auto requests = seen_.all();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].has_header("If-None-Match"));
  EXPECT_EQ(requests[1].get_header_value("If-None-Match"), "\"v1\"");
  // The date is returned word for word as the source sent it.
  EXPECT_EQ(requests[1].get_header_value("If-Modified-Since"), "Wed, 01 May 2024 08:00:00 GMT");

  auto stored = articles("lab");
  ASSERT_EQ(stored.size(), 2u);
  // A guid that is a DOI link gives a DOI key. The second item has no guid, so its key is made
  // from its link.
  EXPECT_EQ(stored[0].key, "doi:10.5555/one");
  // The description is HTML escaped inside XML. It is unescaped first and then stripped of its
  // tags.
  EXPECT_EQ(stored[0].abstract, "Some bold text");
  EXPECT_EQ(stored[1].key, "link:https://example.org/2");
}

// The IEEE Xplore metadata API's answer to a search by ISSN.
const char* kIeeeAnswer = R"({"total_records":1,"total_searched":1,"articles":[
  {"doi":"10.1109/TX.2024.1","title":"Signals","publisher":"IEEE","article_number":"1000001",
   "abstract":"About <i>signals</i>.","html_url":"https://ieeexplore.ieee.org/document/1000001/",
   "authors":{"authors":[{"full_name":"Hedy Lamarr","author_order":1}]},
   "publication_title":"IEEE Trans. X","publication_date":"2 May 2024","publication_year":2024}]})";

TEST_F(Harvesting, IeeeTakesItsKeyFromTheEnvironmentAndNeverShowsIt) {
  api_.routes().Get("/search/articles", [&](const httplib::Request& request, httplib::Response& response) {
    seen_.add(request);
    response.set_content(kIeeeAnswer, "application/json");
  });
  api_.routes().Get("/other", [&](const httplib::Request& request, httplib::Response& response) {
    seen_.add(request);
    response.set_content(R"({"articles":[]})", "application/json");
  });
  // With no auth fields, the key is read from IEEE_API_KEY and sent as the apikey parameter.
  add_journal(R"({"name":"Trans X","short_name":"tx","source":"ieee","api_base":")" + api_.url("/search/articles") +
              R"(","issn":"0000-0001"})");
  // This journal names its own variable and header. HDR_KEY is one of the names in the fixture's
  // outbound policy.
  add_journal(R"({"short_name":"hdr","source":"ieee","api_base":")" + api_.url("/other") +
              R"(","issn":"0000-0002","auth_type":"header","auth_env_var":"HDR_KEY","auth_header_name":"X-Key"})");

  auto without = harvest();
  // Each journal fails with a line of its own, and the request as a whole gives 502.
  EXPECT_EQ(without->status, 502);
  EXPECT_EQ(without->body,
            "tx: failed: the environment variable IEEE_API_KEY is not set on the server\n"
            "hdr: failed: the environment variable HDR_KEY is not set on the server\n");
  EXPECT_TRUE(seen_.all().empty()) << "no request goes out without its credential";

  // The fixture looks a variable up each time it is asked for, so the running companion sees these
  // values without being created again.
  environment_ = {{"IEEE_API_KEY", "s3cret-ieee"}, {"HDR_KEY", "s3cret-header"}};
  auto with = harvest();
  EXPECT_EQ(with->status, 200) << with->body;
  auto requests = seen_.all();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].get_param_value("apikey"), "s3cret-ieee");
  EXPECT_EQ(requests[0].get_param_value("issn"), "0000-0001");
  EXPECT_EQ(requests[1].get_header_value("X-Key"), "s3cret-header");
  // A journal that sends its key in a header must not send it in the address as well.
  EXPECT_FALSE(requests[1].has_param("apikey"));

  auto stored = articles("tx");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].key, "doi:10.1109/tx.2024.1");
  EXPECT_EQ(stored[0].abstract, "About signals.");
  // The source writes the date as "2 May 2024"; it is stored as midnight UTC of that day.
  EXPECT_EQ(to_rfc3339(*stored[0].published), "2024-05-02T00:00:00Z");

  // The search is for the part that both keys have in common, so one look at each answer covers
  // the two.
  for (const char* path : {"/config/journals", "/feeds", "/feeds/tx"}) {
    auto answer = companion().client().Get(path);
    EXPECT_EQ(answer->body.find("s3cret"), std::string::npos) << path;
  }
  // The raw bytes of the files directly in the data directory are searched, so a key would be
  // found whichever table or log it had been written to.
  for (const auto& file : std::filesystem::directory_iterator(companion().data())) {
    if (file.is_regular_file()) {
      EXPECT_EQ(testing::read_text(file.path()).find("s3cret"), std::string::npos) << file.path();
    }
  }
}


// arXiv's answer to a bad query, as its user manual shows it: status 200 and
// a feed whose one entry is the error.
const char* kArxivError = R"(<?xml version="1.0" encoding="UTF-8"?>
<feed xmlns="http://www.w3.org/2005/Atom">
  <link href="http://arxiv.org/api/query?search_query=&amp;id_list=1234.12345" rel="self" type="application/atom+xml"/>
  <title type="html">ArXiv Query: search_query=&amp;id_list=1234.12345</title>
  <id>http://arxiv.org/api/kvuntZ8c9a4Eq5CF7KY03nMug+Q</id>
  <updated>2007-10-12T00:00:00-04:00</updated>
  <entry>
    <id>http://arxiv.org/api/errors#incorrect_id_format_for_1234.12345</id>
    <title>Error</title>
    <summary>incorrect id format for 1234.12345</summary>
    <updated>2007-10-12T00:00:00-04:00</updated>
    <link href="http://arxiv.org/api/errors#incorrect_id_format_for_1234.12345" rel="alternate" type="text/html"/>
    <author><name>arXiv api core</name></author>
  </entry>
</feed>)";

TEST_F(Harvesting, AnAnswerThatIsNoResultFailsTheHarvestInOneLineAndKeepsEarlierArticles) {
  environment_ = {{"IEEE_API_KEY", "k"}};
  const std::string whole = arxiv_answer("2405.00001", "Agents");
  // The journal's fields are pasted into its JSON. The source sends good first and bad once the
  // test switches it over, and line is the reason the report must give.
  struct Case {
    const char* journal;
    const char* path;
    std::string good;
    std::string bad;
    const char* line;
  };
  // The second case cuts a good answer in the middle of the document. The two IEEE cases differ in
  // that one carries an error message and the other is valid JSON that lacks the list.
  const Case cases[] = {
      {R"("source":"arxiv","arxiv_categories":["cs.AI"])", "/arxiv", whole, kArxivError,
       "arxiv answered with an error: incorrect id format for 1234.12345"},
      {R"("source":"arxiv","arxiv_categories":["cs.AI"])", "/arxiv", whole, whole.substr(0, whole.size() / 2 + 40),
       "arxiv answered with a cut-off document"},
      {R"("source":"ieee","issn":"0000-0001")", "/ieee", kIeeeAnswer, R"({"error":"Developer Inactive"})",
       "ieee answered with an error: Developer Inactive"},
      {R"("source":"ieee","issn":"0000-0001")", "/ieee", kIeeeAnswer, R"({"total_searched":10})",
       "ieee answered without a list of articles"},
  };
  // The handlers read these flags on the server's thread while the test sets them, so they are
  // atomic. They start out false, which makes every source begin with its good answer.
  std::deque<std::atomic<bool>> bad(std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.line);
    // Each case has a journal and a route of its own, j0 to j3, so the article counts below cannot
    // mix.
    std::string name = "j" + std::to_string(i);
    // The index is captured by value because the handler outlives this turn of the loop.
    api_.routes().Get(std::string(c.path) + "/" + name, [&, i](const httplib::Request&, httplib::Response& response) {
      response.set_content(bad[i] ? c.bad : c.good, "application/xml");
    });
    add_journal(R"({"short_name":")" + name + R"(","api_base":")" + api_.url(std::string(c.path) + "/" + name) +
                R"(",)" + c.journal + "}");
    // A good harvest has to come first, or there would be no earlier article for the failure to
    // leave in place.
    ASSERT_EQ(harvest(name)->body, name + ": 1 article(s)\n");
    bad[i] = true;
    auto failed = harvest(name);
    EXPECT_EQ(failed->status, 502);
    EXPECT_EQ(failed->body, name + ": failed: " + c.line + "\n");
    EXPECT_EQ(articles(name).size(), 1u) << "the earlier article stays";
  }
  // No entries at all is an empty result, not a failure.
  api_.routes().Get("/ieee/none", [](const httplib::Request&, httplib::Response& response) {
    // The list is missing here too, but a total_records of 0 explains why. The last case above had
    // no such count and was a failure.
    response.set_content(R"({"total_records":0,"total_searched":10})", "application/json");
  });
  add_journal(R"({"short_name":"none","source":"ieee","issn":"1","api_base":")" + api_.url("/ieee/none") + R"("})");
  EXPECT_EQ(harvest("none")->body, "none: 0 article(s)\n");
}

TEST_F(Harvesting, AFailedHarvestIsRetriedAfterOneFiveAndFifteenMinutesThenAtTheInterval) {
  // A schedule is needed for retries. It must be set before the companion is created, since its
  // settings are read then.
  every_ = std::chrono::hours(6);
  // The date is fixed before anything is harvested. From here it moves only through advance_date,
  // which needs a date to be set already.
  clock_.set_date(Timestamp::from_unix(1767225600));
  std::atomic<int> asked{0};
  api_.routes().Get("/feed.xml", [&](const httplib::Request&, httplib::Response& response) {
    // The first three requests fail and later ones succeed. So the waits of 1, 5 and 15 minutes
    // each follow a failure, and the six hours follow the success of the fourth request.
    if (++asked <= 3) {
      response.status = 500;
      return;
    }
    response.set_content("<rss version=\"2.0\"><channel/></rss>", "application/rss+xml");
  });
  // Waits in real time until the source has been asked often enough or the limit is up, and
  // returns the count either way. The caller can therefore check that a request came or that none
  // did.
  auto asked_within = [&](int count, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (asked < count && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    return asked.load();
  };
  add_journal(R"({"short_name":"lab","source":"rss","api_base":")" + api_.url("/feed.xml") + R"("})");
  ASSERT_EQ(asked_within(1, 5s), 1) << "a journal is harvested when added";
  // Each step: how long after the previous attempt the next one is due.
  using std::chrono::minutes;
  for (std::chrono::seconds wait : {std::chrono::seconds(minutes(1)), std::chrono::seconds(minutes(5)),
                                    std::chrono::seconds(minutes(15)), std::chrono::seconds(std::chrono::hours(6))}) {
    SCOPED_TRACE(wait.count());
    int before = asked;
    // The date stops one second short of the due time, and the check then waits 100 ms. The
    // fixture looks at its schedule every 5 ms, so a harvest that came too early would be noticed.
    clock_.advance_date(wait - 1s);
    EXPECT_EQ(asked_within(before + 1, 100ms), before) << "not yet due";
    clock_.advance_date(1s);
    EXPECT_EQ(asked_within(before + 1, 5s), before + 1);
  }
  // The successful harvests have set the count of failures back to zero, so a later failure would
  // begin again with the shortest wait.
  EXPECT_EQ(companion::open_sqlite_storage(companion().data()).value()->harvest_state("lab")->failures, 0);
}


TEST_F(Harvesting, AnArxivPaperWithADoiAndTheJournalArticleOfThatDoiHaveTheirOwnEntryIds) {
  api_.routes().Get("/api/query", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(arxiv_answer("2405.00001", "Agents"), "application/atom+xml");
  });
  api_.routes().Get("/journal.xml", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("<rss version=\"2.0\"><channel><item><title>Agents</title>"
                         "<guid>https://doi.org/10.1000/j.x.2024</guid></item></channel></rss>",
                         "application/rss+xml");
  });
  add_journal(R"({"short_name":"ai","source":"arxiv","api_base":")" + api_.url("/api/query") +
              R"(","arxiv_categories":["cs.AI"]})");
  add_journal(R"({"short_name":"jx","source":"rss","api_base":")" + api_.url("/journal.xml") + R"("})");
  ASSERT_EQ(harvest()->status, 200);
  std::vector<std::string> ids;
  auto feed = parse_feed(companion().client().Get("/feeds")->body);
  ASSERT_TRUE(feed.ok());
  for (const auto& entry : feed->entries) ids.push_back(entry->id);
  // The order of entries is not what is tested, so the ids are sorted before they are compared.
  std::sort(ids.begin(), ids.end());
  // The paper is identified by its arXiv address even though it has a DOI. If both used the DOI,
  // the combined feed would hold two entries with one id, and a reader that goes by ids would take
  // them for the same entry.
  EXPECT_EQ(ids, (std::vector<std::string>{"https://arxiv.org/abs/2405.00001", "https://doi.org/10.1000/j.x.2024"}));
}

}  // namespace
}  // namespace lumenor
