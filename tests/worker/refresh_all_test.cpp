// Refreshing many feeds at once against real servers on 127.0.0.1.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "support/http_server.h"
#include "worker/fetch.h"
#include "worker/worker.h"

namespace lumenor {
namespace {

using testing::HttpServer;

std::string rss(const std::string& title, const std::string& id) {
  return "<rss version=\"2.0\"><channel><title>" + title + "</title><item><guid>" + id + "</guid><title>Article " +
         id + "</title></item></channel></rss>";
}

job::FetchFeed fetch_of(std::uint64_t index, std::vector<std::string> urls) {
  return job::FetchFeed{std::move(urls), {}, index, {}};
}

// Counts the requests in flight on a group of servers and the most seen at once.
struct Concurrency {
  std::mutex mutex;
  int now = 0;
  int most = 0;
  void enter() {
    std::lock_guard lock(mutex);
    most = std::max(most, ++now);
  }
  void leave() {
    std::lock_guard lock(mutex);
    --now;
  }
};

TEST(RefreshAll, EachFeedIsAnsweredAsItArrivesAndAStalledServerHoldsUpNoOther) {
  // The stalled server answers only once every other feed has been answered
  // (or after ten seconds, when fetching were one after another).
  std::mutex mutex;
  std::condition_variable changed;
  int others_answered = 0;
  HttpServer stalled, throttled, unavailable, unchanged_a, unchanged_b, fresh;
  stalled.routes().Get("/feed", [&](const httplib::Request&, httplib::Response& response) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return others_answered == 5; });
    response.set_content(rss("Stalled", "s1"), "application/rss+xml");
  });
  throttled.routes().Get("/feed", [](const httplib::Request&, httplib::Response& response) {
    response.status = 429;
    response.set_header("Retry-After", "120");
  });
  unavailable.routes().Get("/feed", [](const httplib::Request&, httplib::Response& response) { response.status = 503; });
  for (HttpServer* server : {&unchanged_a, &unchanged_b}) {
    server->routes().Get("/feed", [](const httplib::Request& request, httplib::Response& response) {
      response.status = request.get_header_value("If-None-Match") == "\"v1\"" ? 304 : 500;
    });
  }
  fresh.routes().Get("/feed", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(rss("Fresh \u0416", "f1"), "application/rss+xml");
  });

  job::RefreshAll refresh;
  refresh.feeds.push_back(fetch_of(0, {stalled.url("/feed")}));
  refresh.feeds.push_back(fetch_of(1, {throttled.url("/feed")}));
  refresh.feeds.push_back(fetch_of(2, {unavailable.url("/feed")}));
  for (std::uint64_t index : {3, 4}) {
    HttpServer& server = index == 3 ? unchanged_a : unchanged_b;
    job::FetchFeed fetch = fetch_of(index, {server.url("/feed")});
    fetch.cache[server.url("/feed")] = UrlCacheInfo{"\"v1\"", std::nullopt, FeedView{"Cached", std::nullopt, {}}};
    refresh.feeds.push_back(std::move(fetch));
  }
  refresh.feeds.push_back(fetch_of(5, {fresh.url("/feed")}));

  HttpClient client;
  const Timestamp before = Timestamp::now();
  std::vector<answer::FeedFetched> answers;
  perform_job(client, std::move(refresh), "http://127.0.0.1:9", [&](JobResponse response) {
    answers.push_back(std::get<answer::FeedFetched>(std::move(response)));
    std::lock_guard lock(mutex);
    if (answers.back().feed_index != 0) ++others_answered;
    changed.notify_all();
  });
  const Timestamp after = Timestamp::now();

  ASSERT_EQ(answers.size(), 6u);
  EXPECT_EQ(answers.back().feed_index, 0u) << "the stalled feed held up another";
  ASSERT_TRUE(answers.back().result.ok());
  EXPECT_EQ(answers.back().result->title, "Stalled");

  auto answer_of = [&](std::uint64_t index) {
    return *std::find_if(answers.begin(), answers.end(), [&](const auto& a) { return a.feed_index == index; });
  };
  const answer::FeedFetched throttled_answer = answer_of(1);
  EXPECT_EQ(throttled_answer.result.failure().outermost(), "non-200 response");
  ASSERT_EQ(throttled_answer.retry_after.size(), 1u);
  const Timestamp not_before = throttled_answer.retry_after.at(throttled.url("/feed"));
  EXPECT_GE(not_before.seconds, before.seconds + 120);
  EXPECT_LE(not_before.seconds, after.seconds + 120);
  // Without Retry-After a 503 is an ordinary failure.
  EXPECT_FALSE(answer_of(2).result.ok());
  EXPECT_TRUE(answer_of(2).retry_after.empty());
  for (std::uint64_t index : {3, 4}) {
    EXPECT_TRUE(answer_of(index).not_modified);
    EXPECT_EQ(answer_of(index).result->title, "Cached");
    EXPECT_FALSE(answer_of(index).code_points.has_value()) << "a 304 brings no new text";
  }
  EXPECT_EQ(answer_of(5).result->entries.at(0)->id, "f1");
  ASSERT_TRUE(answer_of(5).code_points.has_value());
  EXPECT_TRUE(answer_of(5).code_points->contains(U'\u0416')) << "the worker collected the characters";
  // Only the last answer says that none follows.
  for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i].more_to_come, i + 1 < answers.size()) << i;
}

TEST(RefreshAll, NoServerGetsMoreThanTwoConnectionsAndNoMoreThanSixRunAtOnce) {
  auto busy_route = [](HttpServer& server, Concurrency& counter, Concurrency& total) {
    server.routes().Get(R"(/feed/(\d+))", [&](const httplib::Request& request, httplib::Response& response) {
      counter.enter();
      total.enter();
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      total.leave();
      counter.leave();
      response.set_content(rss("Feed", request.matches[1]), "application/rss+xml");
    });
  };
  Concurrency total;
  std::vector<std::unique_ptr<HttpServer>> servers;
  std::vector<std::unique_ptr<Concurrency>> per_server;
  job::RefreshAll refresh;
  for (int server = 0; server < 5; ++server) {
    servers.push_back(std::make_unique<HttpServer>());
    per_server.push_back(std::make_unique<Concurrency>());
    busy_route(*servers.back(), *per_server.back(), total);
    for (int feed = 0; feed < 4; ++feed) {
      refresh.feeds.push_back(fetch_of(refresh.feeds.size(), {servers.back()->url("/feed/" + std::to_string(feed))}));
    }
  }

  HttpClient client;
  std::size_t answered = 0;
  refresh_feeds(client, std::move(refresh), [&](answer::FeedFetched fetched) {
    EXPECT_TRUE(fetched.result.ok()) << fetched.result.failure().outermost();
    ++answered;
  });

  EXPECT_EQ(answered, 20u);
  for (const auto& counter : per_server) EXPECT_LE(counter->most, 2);
  EXPECT_LE(total.most, 6);
  EXPECT_GE(total.most, 3) << "servers were not asked at the same time";
}

TEST(RefreshAll, AHeldBackUrlIsNotAskedAndKeepsItsCachedArticles) {
  HttpServer held, open;
  std::atomic<int> held_requests = 0;
  held.routes().Get("/feed", [&](const httplib::Request&, httplib::Response& response) {
    ++held_requests;
    response.set_content(rss("Held", "h2"), "application/rss+xml");
  });
  open.routes().Get("/feed", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(rss("Open", "o1"), "application/rss+xml");
  });
  EntryView cached;
  cached.id = "h1";
  job::FetchFeed fetch = fetch_of(0, {held.url("/feed"), open.url("/feed")});
  fetch.cache[held.url("/feed")] = UrlCacheInfo{std::nullopt, std::nullopt, FeedView{"Held", std::nullopt, {cached}}};
  fetch.held_back.insert(held.url("/feed"));
  job::FetchFeed only_held = fetch_of(1, {held.url("/feed")});
  only_held.held_back.insert(held.url("/feed"));

  HttpClient client;
  auto single = fetch_feed(client, fetch);
  std::vector<answer::FeedFetched> answers;
  refresh_feeds(client, job::RefreshAll{{fetch, only_held}}, [&](answer::FeedFetched a) { answers.push_back(std::move(a)); });

  EXPECT_EQ(held_requests, 0);
  ASSERT_TRUE(single.result.ok());
  EXPECT_EQ(single.result->title, "Held");
  EXPECT_EQ(single.result->entries.size(), 2u);
  EXPECT_EQ(single.new_headers.count(held.url("/feed")), 0u);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].feed_index, 1u) << "a feed with nothing to ask answers first";
  EXPECT_FALSE(answers[0].result.ok());
  EXPECT_EQ(answers[1].result->entries.size(), 2u);
}

TEST(RetryAfter, SecondsOrAnHttpDateWithinADay) {
  const Timestamp now = Timestamp::from_unix(1'750'000'000);
  struct Case {
    const char* value;
    std::optional<std::int64_t> wait;
  };
  const Case cases[] = {
      {"120", 120},
      {" 0 ", 0},
      {"999999999999999999999999", kLongestRetryAfterSeconds},
      {"90000", kLongestRetryAfterSeconds},
      {"Sun, 15 Jun 2025 16:06:40 GMT", 3'600},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 0},
      {"Fri, 20 Jun 2025 00:00:00 GMT", kLongestRetryAfterSeconds},
      {"-5", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto until = parse_retry_after({{"Retry-After", c.value}}, now);
    ASSERT_EQ(until.has_value(), c.wait.has_value());
    if (until) {
      EXPECT_EQ(until->seconds - now.seconds, *c.wait);
    }
  }
  EXPECT_FALSE(parse_retry_after({}, now).has_value());
}

}  // namespace
}  // namespace lumenor
