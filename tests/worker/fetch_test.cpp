// Fetching against real HTTP servers on 127.0.0.1.

#include "worker/fetch.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "support/http_server.h"
#include "support/resident_memory.h"

namespace lumenor {
namespace {

using testing::HttpServer;

// Builds an RSS 2.0 document from pairs of guid and pubDate. Nothing is escaped, so titles and ids
// must be free of XML special characters. The channel link is fixed, and FeedMerge relies on it to
// tell whose home address survived.
std::string rss(const std::string& title, const std::vector<std::pair<std::string, std::string>>& items) {
  std::string xml = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>" + title +
                    "</title><link>https://home.example/</link>";
  for (const auto& [id, date] : items) {
    xml += "<item><guid>" + id + "</guid><title>Article " + id + "</title>";
    // An empty date leaves the element out, which gives an entry without a time; the merge tests
    // use this to check that such entries sort last.
    if (!date.empty()) xml += "<pubDate>" + date + "</pubDate>";
    xml += "</item>";
  }
  return xml + "</channel></rss>";
}

// Keeps the order of the view, so comparing the result checks sorting as well as content.
std::vector<std::string> ids_of(const FeedView& view) {
  std::vector<std::string> ids;
  for (const EntryRef& entry : view.entries) ids.push_back(entry->id);
  return ids;
}

// The "Cached " title marks where an entry came from: when a fetched entry has the same id and
// time, the title shows which of the two was kept. The time is in Unix seconds.
EntryView cached_entry(std::string id, std::int64_t published) {
  EntryView entry;
  entry.id = std::move(id);
  // Reads entry.id, not id, because the parameter has just been moved from.
  entry.title = "Cached " + entry.id;
  entry.published = Timestamp::from_unix(published);
  return entry;
}

std::string gzip(const std::string& text) {
  z_stream stream{};
  // Window bits of 15 plus 16 make zlib write a gzip header and trailer instead of its own format,
  // to match the Content-Encoding the handlers announce.
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // Room for the whole result, so that one deflate call with Z_FINISH can complete it. The extra
  // 64 bytes cover the gzip wrapper, which is larger than the zlib one.
  std::string out(compressBound(static_cast<uLong>(text.size())) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  // Cuts the buffer to the bytes written; the zero padding would otherwise be sent after the gzip
  // data.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

const std::string kFeed = rss("Journal", {{"a", "Mon, 02 Jun 2025 10:00:00 GMT"}, {"b", "Sun, 01 Jun 2025 10:00:00 GMT"}});

// Each test gets its own server and client, so routes do not carry over. A test registers its
// handlers first and then fetches by path.
class Fetching : public ::testing::Test {
 protected:
  UrlOutcome fetch(const std::string& path, const UrlCacheInfo* cache = nullptr) {
    return fetch_and_parse(client_, server_.url(path), cache);
  }
  // Gives text for both cases, so it can be streamed into any assertion, including one that fails
  // because the outcome was a success.
  static std::string error_of(const UrlOutcome& outcome) {
    auto* failure = std::get_if<Failure>(&outcome);
    return failure ? failure->outermost() : "(no failure)";
  }

  HttpServer server_;
  HttpClient client_;
};

TEST_F(Fetching, FreshDocumentCarriesItsValidatorsAndLifetime) {
  std::string user_agent;
  server_.routes().Get("/feed", [&](const httplib::Request& request, httplib::Response& response) {
    // Recorded inside the handler and read only after fetch has returned, when the request is
    // over.
    user_agent = request.get_header_value("User-Agent");
    response.set_header("ETag", "\"v1\"");
    response.set_header("Last-Modified", "Sun, 01 Jun 2025 17:29:52 GMT");
    response.set_header("Cache-Control", "public, max-age=3600");
    response.set_content(kFeed, "application/rss+xml");
  });
  auto outcome = fetch("/feed");
  auto* fresh = std::get_if<url_outcome::Fresh>(&outcome);
  ASSERT_NE(fresh, nullptr) << error_of(outcome);
  EXPECT_EQ(fresh->view.title, "Journal");
  EXPECT_EQ(ids_of(fresh->view), (std::vector<std::string>{"a", "b"}));
  // The validators are kept exactly as sent, quotes included, since they go back to the server in
  // later requests. Only the lifetime is parsed into a number.
  EXPECT_EQ(fresh->headers, (NewHttpHeaders{"\"v1\"", "Sun, 01 Jun 2025 17:29:52 GMT", 3600}));
  EXPECT_EQ(user_agent, "Lumenor/0.1");
}

TEST_F(Fetching, CachedValidatorsAreSentAndA304ReadsNoBody) {
  std::string if_none_match, if_modified_since;
  server_.routes().Get("/feed", [&](const httplib::Request& request, httplib::Response& response) {
    if_none_match = request.get_header_value("If-None-Match");
    if_modified_since = request.get_header_value("If-Modified-Since");
    response.status = 304;
  });
  // The view is left empty on purpose: validators alone are enough to make the request
  // conditional.
  UrlCacheInfo cache{"\"v1\"", "Sun, 01 Jun 2025 17:29:52 GMT", std::nullopt};
  auto outcome = fetch("/feed", &cache);
  EXPECT_TRUE(std::holds_alternative<url_outcome::NotModified>(outcome)) << error_of(outcome);
  EXPECT_EQ(if_none_match, "\"v1\"");
  EXPECT_EQ(if_modified_since, "Sun, 01 Jun 2025 17:29:52 GMT");

  // The handler overwrites both strings on each request, so the values of the first fetch cannot
  // leak into this check. The outcome is ignored; only the sent headers matter.
  UrlCacheInfo only_etag{"\"v2\"", std::nullopt, std::nullopt};
  fetch("/feed", &only_etag);
  EXPECT_EQ(if_none_match, "\"v2\"");
  // get_header_value returns an empty string for an absent header, so this shows that
  // If-Modified-Since was not sent.
  EXPECT_EQ(if_modified_since, "");
}

TEST_F(Fetching, ValidatorsMustBeVisibleAscii) {
  server_.routes().Get("/feed", [&](const httplib::Request&, httplib::Response& response) {
    // The two escaped bytes are outside ASCII. Only this validator is dropped: Last-Modified is
    // kept and the document is still parsed.
    response.set_header("ETag", "\"caf\xc3\xa9\"");
    response.set_header("Last-Modified", "Sun, 01 Jun 2025 17:29:52 GMT");
    response.set_content(kFeed, "application/rss+xml");
  });
  auto outcome = fetch("/feed");
  auto* fresh = std::get_if<url_outcome::Fresh>(&outcome);
  ASSERT_NE(fresh, nullptr) << error_of(outcome);
  EXPECT_FALSE(fresh->headers.etag);
  EXPECT_EQ(fresh->headers.last_modified, "Sun, 01 Jun 2025 17:29:52 GMT");
  EXPECT_EQ(fresh->view.entries.size(), 2u);
}

// "non-200 response" needs a completed answer with another status. "request failed" covers
// whatever ends before a final answer: a bad URL, a refused connection, a redirect loop or a
// redirect to another scheme.
TEST_F(Fetching, FailuresReadAsTheirStage) {
  server_.routes().Get("/missing", [](const httplib::Request&, httplib::Response& response) {
    response.status = 404;
    response.set_content("not here", "text/plain");
  });
  server_.routes().Get("/broken", [](const httplib::Request&, httplib::Response& response) {
    response.status = 500;
  });
  server_.routes().Get("/to-ftp", [](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("ftp://127.0.0.1/feed");
  });
  server_.routes().Get("/to-file", [](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("file:///etc/passwd");
  });
  server_.routes().Get("/loop", [](const httplib::Request&, httplib::Response& response) {
    // Redirects to itself, so no final answer ever comes and the client has to give up.
    response.set_redirect("/loop");
  });
  server_.routes().Get("/html", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("<html><body>Not a feed</body></html>", "text/html");
  });
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {server_.url("/missing"), "non-200 response"},
      {server_.url("/broken"), "non-200 response"},
      {server_.url("/to-ftp"), "request failed"},
      {server_.url("/to-file"), "request failed"},
      {server_.url("/loop"), "request failed"},
      {testing::refused_url(), "request failed"},
      {"not a url", "request failed"},
      {"file:///etc/passwd", "request failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Calls fetch_and_parse directly because some of these URLs do not belong to the test server,
    // and the fixture's fetch would put the server's address in front.
    auto outcome = fetch_and_parse(client_, c.url, nullptr);
    EXPECT_EQ(error_of(outcome), c.error);
  }
  auto html = fetch("/html");
  ASSERT_TRUE(std::holds_alternative<Failure>(html));
  // The request itself succeeded here, so the parser's message stands alone in the chain, without
  // a stage in front of it.
  EXPECT_EQ(std::get<Failure>(html).chain.size(), 1u) << "a parser message has no context";
}

TEST_F(Fetching, FollowsRedirectsAndDecodesCompressedBodies) {
  server_.routes().Get("/old", [](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("/new", 302);
  });
  server_.routes().Get("/new", [](const httplib::Request& request, httplib::Response& response) {
    // A client that does not offer gzip gets a 406, so a missing Accept-Encoding shows up as
    // "non-200 response" and not as a parse error.
    if (request.get_header_value("Accept-Encoding").find("gzip") == std::string::npos) {
      response.status = 406;
      return;
    }
    response.set_header("Content-Encoding", "gzip");
    response.set_header("ETag", "\"new\"");
    response.set_content(gzip(kFeed), "application/rss+xml");
  });
  auto outcome = fetch("/old");
  auto* fresh = std::get_if<url_outcome::Fresh>(&outcome);
  ASSERT_NE(fresh, nullptr) << error_of(outcome);
  EXPECT_EQ(fresh->view.entries.size(), 2u);
  // The ETag belongs to the last response of the redirect chain; /old sends none.
  EXPECT_EQ(fresh->headers.etag, "\"new\"");
}

TEST(FetchLimits, BodyOverTheCapFailsWhileReading) {
  HttpServer server;
  const std::string big = gzip(std::string(1 << 20, ' ') + kFeed);  // expands far beyond the cap
  server.routes().Get("/big", [&](const httplib::Request&, httplib::Response& response) {
    response.set_header("Content-Encoding", "gzip");
    response.set_content(big, "application/rss+xml");
  });
  HttpClientOptions options;
  // The cap counts decoded bytes. The body unpacks to more than 1,048,576 bytes against a limit of
  // 65,536, while its compressed form is only a few kilobytes and would pass if the transfer size
  // were measured.
  options.max_body_bytes = 64 * 1024;
  HttpClient client(options);
  auto outcome = fetch_and_parse(client, server.url("/big"), nullptr);
  ASSERT_TRUE(std::holds_alternative<Failure>(outcome));
  EXPECT_EQ(std::get<Failure>(outcome).outermost(), "read body failed");
}

// A client that abandons a transfer after one second under one byte a second.
HttpClientOptions gives_up_after_one_second() {
  HttpClientOptions options;
  // Works together with the next setting: the transfer is dropped once it stays below this rate
  // for that long.
  options.low_speed_bytes_per_second = 1;
  options.low_speed_time = std::chrono::seconds(1);
  return options;
}

TEST(FetchLimits, StalledServerIsAbandoned) {
  testing::SilentServer silent;
  HttpClient client(gives_up_after_one_second());
  auto outcome = fetch_and_parse(client, silent.url("/feed"), nullptr);
  ASSERT_TRUE(std::holds_alternative<Failure>(outcome));
  // No response had begun, so the stall counts against the request and not the body.
  EXPECT_EQ(std::get<Failure>(outcome).outermost(), "request failed");
}

TEST(FetchLimits, StallInTheMiddleOfABodyFailsWhileReading) {
  HttpServer server;
  server.routes().Get("/slow", [](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("application/rss+xml", [](std::size_t offset, httplib::DataSink& sink) {
      // offset is the number of body bytes already sent, so the first call writes the 19
      // characters of the opening tag and the next one stalls.
      if (offset == 0) {
        sink.write("<rss version=\"2.0\">", 19);
        return true;
      }
      // Must be longer than the client's one second, or the server would break off the body before
      // the client gives up.
      std::this_thread::sleep_for(std::chrono::seconds(3));
      return false;
    });
  });
  HttpClient client(gives_up_after_one_second());
  auto outcome = fetch_and_parse(client, server.url("/slow"), nullptr);
  ASSERT_TRUE(std::holds_alternative<Failure>(outcome));
  // The status and the first bytes had arrived, which moves the same kind of stall to the body
  // stage.
  EXPECT_EQ(std::get<Failure>(outcome).outermost(), "read body failed");
}

TEST(FetchLimits, DrippingServerIsEndedByTheTotalDeadline) {
  HttpServer server;
  server.routes().Get("/drip", [](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("application/rss+xml", [](std::size_t, httplib::DataSink& sink) {
      // 20 bytes every 50 ms: far above the low-speed limit, and endless.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // write returns false once the client has closed the connection, which ends this otherwise
      // endless provider.
      return sink.write("<!-- drip drip -->  ", 20);
    });
  });
  HttpClientOptions options = gives_up_after_one_second();
  // At about 400 bytes a second the low-speed rule cannot fire, so only this limit can end the
  // transfer, after roughly 800 bytes.
  options.total_deadline = std::chrono::seconds(2);
  HttpClient client(options);
  auto outcome = fetch_and_parse(client, server.url("/drip"), nullptr);
  ASSERT_TRUE(std::holds_alternative<Failure>(outcome));
  EXPECT_EQ(std::get<Failure>(outcome).outermost(), "read body failed");
}

// A body of exactly the cap is accepted, and the buffer may not reserve more than that. Plain
// doubling from 10,000 would pass 640,000 and reach 1,280,000. The chunked response announces no
// length, so the client cannot size the buffer beforehand.
TEST(FetchLimits, BodyBufferNeverGrowsPastTheCap) {
  constexpr std::size_t kCap = 1'000'000;
  HttpServer server;
  server.routes().Get("/chunked", [](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
      // Sends 100 chunks of 10,000 bytes. At offset 1,000,000 the minimum is 0, the chunk is empty
      // and the stream is closed.
      const std::string chunk(std::min<std::size_t>(10'000, kCap - offset), 'x');
      if (!chunk.empty()) return sink.write(chunk.data(), chunk.size());
      sink.done();
      return true;
    });
  });
  HttpClientOptions options;
  options.max_body_bytes = kCap;
  HttpClient client(options);
  HttpRequest request;
  request.url = server.url("/chunked");
  // Goes below fetch_and_parse to the client itself, because the check needs the raw body and its
  // capacity.
  auto result = client.perform(request);
  auto* response = std::get_if<HttpResponse>(&result);
  ASSERT_NE(response, nullptr) << std::get<HttpFailure>(result).message;
  EXPECT_EQ(response->body.size(), kCap);
  EXPECT_LE(response->body.capacity(), kCap);
}

// A chunked body past the cap is refused without ever holding an old and a
// new copy of itself: resident memory grows by the cap, not twice as much.
TEST(FetchLimits, AChunkedBodyPastTheCapIsRefusedWithinTheCap) {
  if (!testing::kMeasuresMemory) GTEST_SKIP() << "the sanitizer's quarantine shows in resident memory";
  constexpr std::size_t kCap = std::size_t{64} << 20;
  HttpServer server;
  // A type the test server does not compress: its encoder's memory would
  // count against the client's.
  server.routes().Get("/endless", [](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
      static const std::string chunk(1 << 16, 'x');
      if (offset < kCap + (6 << 20)) return sink.write(chunk.data(), chunk.size());
      sink.done();
      return true;
    });
  });
  HttpClientOptions options;
  options.max_body_bytes = kCap;
  HttpClient client(options);
  HttpRequest request;
  request.url = server.url("/endless");
  HttpClient::Result result;
  const long long growth = testing::peak_growth([&] { result = client.perform(request); });
  auto* failure = std::get_if<HttpFailure>(&result);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->message, "the body is larger than " + std::to_string(kCap) + " bytes");
  EXPECT_LT(growth, static_cast<long long>(kCap + (16 << 20)));
}

TEST_F(Fetching, UndefinedStatusWithABodyIsANon200Response) {
  server_.routes().Get("/odd", [](const httplib::Request&, httplib::Response& response) {
    response.status = 999;
    // The body is a valid feed, which shows that the status alone decides.
    response.set_content(kFeed, "application/rss+xml");
  });
  auto outcome = fetch("/odd");
  ASSERT_TRUE(std::holds_alternative<Failure>(outcome));
  // full() joins the stage and its cause with a colon, where outermost() gives only the stage.
  EXPECT_EQ(std::get<Failure>(outcome).full(), "non-200 response: status 999");
}

// Invalid directives are skipped, not fatal: max-age=abc, max-age=60 gives 60. The directive name
// is case-sensitive and allows no space before the equals sign, though spaces around a whole
// directive are ignored. The largest 64-bit value is accepted; one more gives no value instead of
// wrapping round.
TEST(MaxAge, ReadsTheFirstValidMaxAgeDirective) {
  struct Case {
    std::optional<std::string> cache_control;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"public, max-age=3600", 3600},
      {"max-age=abc, max-age=60", 60},
      {"no-cache", std::nullopt},
      {"MAX-AGE=60", std::nullopt},
      {"s-maxage=60", std::nullopt},
      {"max-age = 60", std::nullopt},
      {"max-age=+60", 60},
      {"max-age=-1", std::nullopt},
      {"max-age=18446744073709551615", 18446744073709551615u},
      {"max-age=18446744073709551616", std::nullopt},
      {"max-age=", std::nullopt},
      {"  max-age=5  ,private", 5},
      {"max-age=60\xc3\xa9", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cache_control.value_or("(no header)"));
    HttpHeaders headers{{"Content-Type", "text/xml"}};
    // The lower-case name checks that header names match in any letter case; a case-sensitive
    // lookup would miss it and return 999 from the next header.
    if (c.cache_control) headers.emplace_back("cache-control", *c.cache_control);
    headers.emplace_back("Cache-Control", "max-age=999");  // only the first header counts
    // Removes the 999 header just added, so this case really has no Cache-Control. It works only
    // while that header is the last one.
    if (!c.cache_control) headers.pop_back();
    EXPECT_EQ(parse_max_age(headers), c.expected);
  }
}

// The merge of one feed's URLs.
class FeedMerge : public ::testing::Test {
 protected:
  // /b is the one route here that delivers a document, with two dated entries and an undated one;
  // the other two answer with a bare status.
  void SetUp() override {
    server_.routes().Get("/not-modified", [](const httplib::Request&, httplib::Response& response) {
      response.status = 304;
    });
    server_.routes().Get("/missing", [](const httplib::Request&, httplib::Response& response) {
      response.status = 404;
    });
    server_.routes().Get("/b", [](const httplib::Request&, httplib::Response& response) {
      response.set_header("ETag", "\"b\"");
      response.set_content(rss("B", {{"b1", "Tue, 03 Jun 2025 10:00:00 GMT"}, {"same", "Sun, 01 Jun 2025 10:00:00 GMT"},
                                     {"undated-b", ""}}),
                           "application/rss+xml");
    });
  }

  answer::FeedFetched fetch(std::vector<std::string> paths, std::map<std::string, UrlCacheInfo> cache = {}) {
    job::FetchFeed request;
    // Full URLs pass unchanged, which lets a test mix refused_url() with paths on the server.
    for (auto& path : paths) request.urls.push_back(path.rfind("http", 0) == 0 ? path : server_.url(path));
    // Cache keys get the same server prefix as the URLs; otherwise no cached view would be found
    // for its URL.
    for (auto& [path, info] : cache) request.cache.emplace(server_.url(path), std::move(info));
    // A value other than zero, so that a test can see the index carried into the answer.
    request.feed_index = 7;
    return fetch_feed(client_, std::move(request));
  }

  // The home address differs from the one rss() writes, so the merged home shows which source
  // supplied it.
  static UrlCacheInfo cached_view(std::string title, std::vector<EntryView> entries) {
    return UrlCacheInfo{"\"old\"", std::nullopt, FeedView{std::move(title), "https://a.example/", share_entries(std::move(entries))}};
  }

  HttpServer server_;
  HttpClient client_;
};

TEST_F(FeedMerge, NotModifiedReusesTheCachedView) {
  auto answer = fetch({"/not-modified"},
                      {{"/not-modified", cached_view("A", {cached_entry("old", 1), cached_entry("new", 3),
                                                           cached_entry("mid", 2)})}});
  ASSERT_TRUE(answer.result.ok()) << answer.result.failure().full();
  EXPECT_EQ(answer.result->title, "A");
  // The cached entries went in with times 1, 3 and 2, so even a single unchanged view is sorted,
  // newest first.
  EXPECT_EQ(ids_of(*answer.result), (std::vector<std::string>{"new", "mid", "old"}));
  EXPECT_TRUE(answer.not_modified);
  EXPECT_TRUE(answer.new_headers.empty());
  EXPECT_EQ(answer.feed_index, 7u);
}

TEST_F(FeedMerge, CachedTitleComesFirstAndOnlyFreshUrlsGiveHeaders) {
  auto answer = fetch({"/not-modified", "/b"},
                      {{"/not-modified", cached_view("A", {cached_entry("same", 1748772000)})}});
  ASSERT_TRUE(answer.result.ok()) << answer.result.failure().full();
  EXPECT_EQ(answer.result->title, "A");
  EXPECT_EQ(answer.result->home, "https://a.example/");
  // Same id and same time side by side: only the first stays. Undated last.
  EXPECT_EQ(ids_of(*answer.result), (std::vector<std::string>{"b1", "same", "undated-b"}));
  // The copy from the earlier URL is the one that stays.
  EXPECT_EQ(answer.result->entries[1]->title, "Cached same");
  // One fresh URL is enough to make the whole feed count as modified.
  EXPECT_FALSE(answer.not_modified);
  ASSERT_EQ(answer.new_headers.size(), 1u);
  EXPECT_EQ(answer.new_headers.begin()->first, server_.url("/b"));
  EXPECT_EQ(answer.new_headers.begin()->second.etag, "\"b\"");
}

TEST_F(FeedMerge, SameIdAtDifferentTimesIsKeptTwice) {
  // 2025-06-04: newer than b1, so b1 stands between the two copies.
  auto answer = fetch({"/not-modified", "/b"}, {{"/not-modified", cached_view("A", {cached_entry("same", 1749031200)})}});
  ASSERT_TRUE(answer.result.ok());
  EXPECT_EQ(ids_of(*answer.result), (std::vector<std::string>{"same", "b1", "same", "undated-b"}));
}

// The failing URL stands first, so title and home must come from the first URL that answers, not
// from the first in the list.
TEST_F(FeedMerge, FailuresAreDroppedWhenAnotherUrlAnswers) {
  auto answer = fetch({testing::refused_url(), "/b"});
  ASSERT_TRUE(answer.result.ok()) << answer.result.failure().full();
  EXPECT_EQ(answer.result->title, "B");
  EXPECT_EQ(answer.result->home, "https://home.example/");
}

TEST_F(FeedMerge, WithoutAnyAnswerTheLastErrorIsReported) {
  auto answer = fetch({testing::refused_url(), "/missing"});
  ASSERT_FALSE(answer.result.ok());
  // The refused URL would have given "request failed"; the later 404 replaces it. Its status
  // detail is gone as well, since even full() shows only the stage.
  EXPECT_EQ(answer.result.failure().full(), "non-200 response") << "outermost message only";
  EXPECT_FALSE(answer.not_modified);
  EXPECT_TRUE(answer.new_headers.empty());

  // With no URLs there is no last error to report, so this case has a message of its own.
  auto none = fetch({});
  EXPECT_EQ(none.result.failure().full(), "No URLs to fetch");
}

// A 304 for a URL without a stored view still counts as success: the result is a default FeedView,
// and not_modified tells it apart from a fetched feed that is empty.
TEST_F(FeedMerge, NotModifiedWithoutCacheGivesAnEmptyView) {
  auto answer = fetch({"/not-modified"});
  ASSERT_TRUE(answer.result.ok());
  EXPECT_EQ(*answer.result, FeedView{});
  EXPECT_TRUE(answer.not_modified);
}

}  // namespace
}  // namespace lumenor
