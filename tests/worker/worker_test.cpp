/*
 * Runs the worker against HTTP servers inside the test process and checks its promises about
 * concurrency, waiting, order and shutdown. Each worker test gets a job sender and a response
 * receiver from `start_worker`, sends requests and reads the answers from the receiver. Answers
 * carry no order across requests, so tests find them by type and feed index. Most reads poll with
 * a deadline, so a missing answer becomes a failed check rather than a hang. The last two tests
 * use the channel alone, with plain integers.
 */
#include "worker/worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "support/http_server.h"
#include "support/stall.h"

namespace lumenor {
namespace {

// Polls 500 times with 10 ms between tries, so it gives up after about five seconds and returns an
// empty optional for the caller to check.
std::optional<JobResponse> wait_for(ResponseReceiver& responses) {
  for (int i = 0; i < 500; ++i) {
    if (auto response = responses.try_receive()) return response;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

std::string rss(const std::string& title) {
  return "<rss version=\"2.0\"><channel><title>" + title + "</title></channel></rss>";
}

// The responses that arrive within ten seconds, until `enough` says so.
std::vector<JobResponse> collect(ResponseReceiver& responses, const std::function<bool(const std::vector<JobResponse>&)>& enough) {
  std::vector<JobResponse> got;
  // `enough` is asked before each round, but a round drains the whole queue. The result can
  // therefore hold more than was asked for, which lets the exact size checks notice surplus
  // answers that have already arrived.
  for (int i = 0; i < 1000 && !enough(got); ++i) {
    while (auto response = responses.try_receive()) got.push_back(std::move(*response));
    if (!enough(got)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return got;
}

// The pointer leads into `responses`, so the vector must outlive it and must not grow meanwhile.
// Null means no answer for that feed; with several, the first is returned.
const answer::FeedFetched* fetched_for(const std::vector<JobResponse>& responses, std::uint64_t feed) {
  for (const auto& response : responses) {
    auto* fetched = std::get_if<answer::FeedFetched>(&response);
    if (fetched != nullptr && fetched->feed_index == feed) return fetched;
  }
  return nullptr;
}

// Feed 0 hangs in its handler while five other answers are due: feeds 1, 2 and 3, the user check
// and the journals.
TEST(Worker, NoRequestWaitsBehindAStalledTransfer) {
  testing::Stall stall;
  testing::HttpServer stalled, quick, companion;
  stalled.routes().Get("/feed", [&](const httplib::Request&, httplib::Response& response) {
    stall.hold();
    response.set_content(rss("Stalled"), "application/rss+xml");
  });
  quick.routes().Get(R"(/feed/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content(rss("Quick " + std::string(request.matches[1])), "application/rss+xml");
  });
  companion.routes().Get("/notion/user/Ada", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("Ada Lovelace", "text/plain");
  });
  companion.routes().Get("/config/journals", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("[]", "application/json");
  });
  auto quick_feed = [&](std::uint64_t feed) {
    return job::FetchFeed{{quick.url("/feed/" + std::to_string(feed))}, {}, feed, {}};
  };

  auto [job_tx, response_rx] = start_worker({}, {}, companion.url(""));
  job_tx.send(job::RefreshAll{{job::FetchFeed{{stalled.url("/feed")}, {}, 0, {}}, quick_feed(1)}});
  // Without this wait the other requests could be answered before the slow transfer had even
  // opened, and the test would prove nothing.
  ASSERT_TRUE(stall.wait_until_held(1));
  // While the stalled transfer is open: a second refresh, a feed click and companion calls.
  job_tx.send(quick_feed(2));
  job_tx.send(job::CheckNotionUser{"Ada"});
  job_tx.send(job::RefreshAll{{quick_feed(3)}});
  job_tx.send(job::FetchJournals{});
  auto during = collect(response_rx, [](const auto& got) { return got.size() >= 5; });
  // Kept now but asserted after the release, so that a failed count does not end the test while
  // the handler is still held.
  const std::size_t answered_during_stall = during.size();
  stall.release();
  auto after = collect(response_rx, [](const auto& got) { return !got.empty(); });

  ASSERT_EQ(answered_during_stall, 5u) << "a request waited behind the stalled one";
  // Feed 0 shared a refresh with feed 1. The finished feed must be answered on its own, without
  // waiting for the rest of its batch.
  EXPECT_EQ(fetched_for(during, 0), nullptr);
  for (std::uint64_t feed : {1u, 2u, 3u}) {
    SCOPED_TRACE(feed);
    const answer::FeedFetched* fetched = fetched_for(during, feed);
    ASSERT_NE(fetched, nullptr);
    ASSERT_TRUE(fetched->result.ok()) << fetched->result.failure().full();
    EXPECT_EQ(fetched->result->title, "Quick " + std::to_string(feed));
  }
  auto checked = std::find_if(during.begin(), during.end(), [](const JobResponse& response) {
    return std::holds_alternative<answer::NotionUserChecked>(response);
  });
  ASSERT_NE(checked, during.end());
  EXPECT_EQ(std::get<answer::NotionUserChecked>(*checked).result.value(), "Ada Lovelace");
  ASSERT_EQ(after.size(), 1u);
  const answer::FeedFetched* stalled_answer = fetched_for(after, 0);
  ASSERT_NE(stalled_answer, nullptr);
  EXPECT_EQ(stalled_answer->result->title, "Stalled");
}

TEST(Worker, ARequestMadeBeforeAServerAskedToWaitStillWaits) {
  std::atomic<int> asked = 0;
  testing::HttpServer throttled, quick;
  throttled.routes().Get("/feed", [&](const httplib::Request&, httplib::Response& response) {
    ++asked;
    // An hour is far longer than the test runs, so the wait cannot expire between the first
    // request and the later ones.
    response.status = 429;
    response.set_header("Retry-After", "3600");
  });
  quick.routes().Get("/feed", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(rss("Quick"), "application/rss+xml");
  });
  const job::FetchFeed throttled_feed{{throttled.url("/feed")}, {}, 0, {}};

  auto [job_tx, response_rx] = start_worker();
  job_tx.send(throttled_feed);
  // The first answer must be in before more is sent: only then does the worker know of the wait.
  auto first = collect(response_rx, [](const auto& got) { return !got.empty(); });
  // Planned by an interface that has not seen the 429 yet.
  job_tx.send(job::RefreshAll{{throttled_feed, job::FetchFeed{{quick.url("/feed")}, {}, 1, {}}}});
  job_tx.send(throttled_feed);
  // Three answers are due: two from the refresh, one for each feed, and one from the single
  // request.
  auto later = collect(response_rx, [](const auto& got) { return got.size() >= 3; });

  ASSERT_EQ(first.size(), 1u);
  const auto& refused = std::get<answer::FeedFetched>(first[0]);
  EXPECT_EQ(refused.result.failure().outermost(), "non-200 response");
  EXPECT_EQ(refused.error_detail, "429 Too Many Requests");
  ASSERT_EQ(refused.retry_after.size(), 1u);
  const Timestamp until = refused.retry_after.begin()->second;
  // This request did reach the server and was refused there. `held_back` marks the answers the
  // worker gives without asking.
  EXPECT_FALSE(refused.held_back);

  ASSERT_EQ(later.size(), 3u);
  // The handler counts its calls, so 1 shows that neither of the two later requests for this
  // address went out.
  EXPECT_EQ(asked, 1) << "a later request asked the server again";
  int held = 0;
  for (const auto& response : later) {
    const auto& fetched = std::get<answer::FeedFetched>(response);
    if (fetched.feed_index == 1) {
      EXPECT_TRUE(fetched.result.ok());
      continue;
    }
    ++held;
    EXPECT_TRUE(fetched.held_back);
    EXPECT_FALSE(fetched.result.ok());
    EXPECT_EQ(fetched.retry_after.at(throttled.url("/feed")), until) << "the answer names the time it may ask";
  }
  EXPECT_EQ(held, 2);
}

// Twelve requests, three to each of four servers, compete for connections. At two a server alone,
// eight could be open, so the check for six tests the overall limit separately.
TEST(Worker, ConnectionLimitsHoldAcrossRequests) {
  struct Counter {
    std::mutex mutex;
    int now = 0;
    int most = 0;
    // Handlers run on several threads, so the count and its peak change under one lock. Entering
    // passes 1 and leaving passes -1; only the peak is read at the end.
    void change(int by) {
      std::lock_guard lock(mutex);
      now += by;
      most = std::max(most, now);
    }
  };
  // The counters are declared before the servers and so destroyed after them, because the handlers
  // refer to them. Each server's counter has its own allocation and keeps its address while the
  // vector grows.
  Counter total;
  std::vector<std::unique_ptr<Counter>> per_server;
  std::vector<std::unique_ptr<testing::HttpServer>> servers;
  auto [job_tx, response_rx] = start_worker();
  std::uint64_t feed = 0;
  for (int server = 0; server < 4; ++server) {
    per_server.push_back(std::make_unique<Counter>());
    servers.push_back(std::make_unique<testing::HttpServer>());
    Counter& own = *per_server.back();
    servers.back()->routes().Get("/feed", [&](const httplib::Request&, httplib::Response& response) {
      own.change(1);
      total.change(1);
      // Holds each connection open long enough for others to overlap with it; instant answers
      // might never show more than one at a time.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      total.change(-1);
      own.change(-1);
      response.set_content(rss("Feed"), "application/rss+xml");
    });
  }
  // Each feed is its own request.
  for (auto& server : servers) {
    for (int i = 0; i < 3; ++i) job_tx.send(job::FetchFeed{{server->url("/feed")}, {}, feed++, {}});
  }
  auto answers = collect(response_rx, [&](const auto& got) { return got.size() >= feed; });

  ASSERT_EQ(answers.size(), feed);
  for (const auto& counter : per_server) EXPECT_LE(counter->most, 2);
  EXPECT_LE(total.most, 6);
  // One server may contribute at most two, so a peak of three means that at least two servers were
  // busy together.
  EXPECT_GE(total.most, 3) << "the requests did not run at once";
}

TEST(Worker, SyncPushesReachTheServerInTheOrderTheyWereMadeWithTheTokenGivenBefore) {
  std::mutex mutex;
  std::vector<std::string> received;
  testing::HttpServer companion;
  companion.routes().Post("/sync/device-1", [&](const httplib::Request& request, httplib::Response& response) {
    // The older state is slow: pushes that overtook each other would leave it last.
    if (request.body == "{\"older\":true}") std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Taken after the sleep, not before: under the lock, the slow push would keep a newer one out
    // and hide an overtaking.
    std::lock_guard lock(mutex);
    received.push_back(request.body + " " + request.get_header_value("Authorization"));
    response.set_content("{}", "application/json");
  });

  auto [job_tx, response_rx] = start_worker({}, {}, companion.url(""));
  // The token given first goes with both pushes.
  job_tx.send(job::SetCompanionToken{"secret-token"});
  job_tx.send(job::SyncPush{companion.url(""), "device-1", "{\"older\":true}"});
  job_tx.send(job::SyncPush{companion.url(""), "device-1", "{\"newer\":true}"});
  auto answers = collect(response_rx, [](const auto& got) { return got.size() >= 2; });

  ASSERT_EQ(answers.size(), 2u);
  for (const auto& answer : answers) EXPECT_TRUE(std::get<answer::SyncPushed>(answer).result.ok());
  // The handler fills `received` on a server thread, so reading it takes the same lock.
  std::lock_guard lock(mutex);
  EXPECT_EQ(received, (std::vector<std::string>{"{\"older\":true} Bearer secret-token",
                                                "{\"newer\":true} Bearer secret-token"}));
}

// The only sender is moved into a variable whose scope ends at once, which closes the request
// queue. `receive` blocks until a value or the close, so a worker that never ended would hang
// here.
TEST(Worker, EndsWhenTheRequestQueueCloses) {
  auto [job_tx, response_rx] = start_worker();
  { JobSender last = std::move(job_tx); }
  // Ending, the worker drops its end of the response queue, which closes it.
  EXPECT_FALSE(response_rx.receive().has_value());
}

TEST(Worker, AnswersEveryRequestOnce) {
  auto [job_tx, response_rx] = start_worker();
  std::vector<JobRequest> requests = {job::FetchFeed{}, job::CheckNotionUser{"Ada"}, job::FetchJournals{},
                                      job::CheckForUpdate{}};
  // The elements are moved from, but the vector keeps its size of four, which the loop below
  // counts by.
  for (auto& request : requests) job_tx.send(std::move(request));
  // They run at once, so they answer in any order, but each once.
  auto kind = [](const JobResponse& response) {
    if (std::holds_alternative<answer::FeedFetched>(response)) return "fetch";
    if (std::holds_alternative<answer::NotionUserChecked>(response)) return "notion";
    if (std::holds_alternative<answer::JournalsFetched>(response)) return "journals";
    // All three outcomes of an update check count as one kind, so the test does not depend on
    // which one comes.
    const bool update = std::holds_alternative<answer::UpToDate>(response) ||
                        std::holds_alternative<answer::UpdateAvailable>(response) ||
                        std::holds_alternative<answer::UpdateCheckFailed>(response);
    return update ? "update" : "other";
  };
  // A request answered twice would show as a repeated kind and push another one out of the four.
  std::multiset<std::string> kinds;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    auto response = wait_for(response_rx);
    ASSERT_TRUE(response);
    kinds.insert(kind(*response));
  }
  EXPECT_EQ(kinds, (std::multiset<std::string>{"fetch", "journals", "notion", "update"}));
  auto fetched = std::get<answer::FeedFetched>(*std::move(job_tx.send(job::FetchFeed{}) ? wait_for(response_rx) : std::nullopt));
  // A fetch without addresses is still answered, with a failure, instead of being dropped.
  EXPECT_EQ(fetched.result.failure().full(), "No URLs to fetch");
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [sender, receiver] = make_channel<int>();
  EXPECT_TRUE(sender.send(1));
  EXPECT_EQ(receiver.try_receive(), 1);
  // An empty queue gives an empty optional while the sender is still alive, so here it does not
  // mean closed.
  EXPECT_FALSE(receiver.try_receive());
  { Receiver<int> gone = std::move(receiver); }
  EXPECT_FALSE(sender.send(2));
}

// Closing loses nothing: the 5 queued before the last sender went is still delivered, and only
// then does `receive` report the end.
TEST(Channel, ReceiveEndsWhenEverySenderIsGone) {
  auto [sender, receiver] = make_channel<int>();
  Sender<int> copy = sender;
  copy.send(5);
  { Sender<int> a = std::move(sender), b = std::move(copy); }
  EXPECT_EQ(receiver.receive(), 5);
  EXPECT_EQ(receiver.receive(), std::nullopt);
}

}  // namespace
}  // namespace lumenor
