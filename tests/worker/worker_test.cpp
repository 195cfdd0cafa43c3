/*
 * Each worker test starts a worker, feeds it through the job queue and reads the answers from the
 * response queue, which are the only two handles the tests hold on it. Feed downloads go to a
 * local HTTP server, so their results are known in advance. The job sender has to stay alive while
 * answers are awaited, because dropping it ends the worker. The channel tests then check the
 * closing rules of the queues themselves, without a worker.
 */
#include "worker/worker.h"

#include <gtest/gtest.h>

#include "support/http_server.h"

namespace lumenor {
namespace {

// Polls up to 500 times, 10 ms apart, so a worker that never answers fails the test after about
// five seconds, where a blocking receive would hang it.
std::optional<JobResponse> wait_for(ResponseReceiver& responses) {
  for (int i = 0; i < 500; ++i) {
    if (auto response = responses.try_receive()) return response;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

TEST(Worker, AnswersRequestsOneAtATimeInTheirOrder) {
  testing::HttpServer server;
  // The counters are atomic because the handler runs on the server's threads while the test reads
  // the result on its own.
  std::atomic<int> in_flight{0};
  std::atomic<int> most_in_flight{0};
  server.routes().Get(R"(/feed/(\d+))", [&](const httplib::Request& request, httplib::Response& response) {
    most_in_flight = std::max(most_in_flight.load(), ++in_flight);
    // The first feed is slow, so a worker that ran two jobs at once would answer the second first.
    if (request.matches[1] == "1") std::this_thread::sleep_for(std::chrono::milliseconds(200));
    response.set_content("<rss version=\"2.0\"><channel><title>Feed " + std::string(request.matches[1]) +
                             "</title></channel></rss>",
                         "application/rss+xml");
    --in_flight;
  });

  auto [job_tx, response_rx] = start_worker();
  for (std::uint64_t feed : {1u, 2u}) {
    ASSERT_TRUE(job_tx.send(job::FetchFeed{{server.url("/feed/" + std::to_string(feed))}, {}, feed, {}}));
  }
  for (std::uint64_t feed : {1u, 2u}) {
    auto response = wait_for(response_rx);
    ASSERT_TRUE(response);
    auto* fetched = std::get_if<answer::FeedFetched>(&*response);
    ASSERT_NE(fetched, nullptr);
    EXPECT_EQ(fetched->feed_index, feed);
    ASSERT_TRUE(fetched->result.ok()) << fetched->result.failure().full();
    EXPECT_EQ(fetched->result->title, "Feed " + std::to_string(feed));
    EXPECT_EQ(fetched->urls, std::vector<std::string>{server.url("/feed/" + std::to_string(feed))});
  }
  EXPECT_EQ(most_in_flight, 1);
}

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
  for (auto& request : requests) job_tx.send(std::move(request));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    auto response = wait_for(response_rx);
    ASSERT_TRUE(response);
    // Only the FetchFeed job, sent first, may be answered with the variant's first alternative, so
    // a swapped order fails here.
    EXPECT_EQ(response->index() == 0, i == 0);
  }
  // A fifth job shows that the worker still serves after the earlier four.
  auto fetched = std::get<answer::FeedFetched>(*std::move(job_tx.send(job::FetchFeed{}) ? wait_for(response_rx) : std::nullopt));
  EXPECT_EQ(fetched.result.failure().full(), "No URLs to fetch");
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [sender, receiver] = make_channel<int>();
  EXPECT_TRUE(sender.send(1));
  EXPECT_EQ(receiver.try_receive(), 1);
  EXPECT_FALSE(receiver.try_receive());
  { Receiver<int> gone = std::move(receiver); }
  EXPECT_FALSE(sender.send(2));
}

TEST(Channel, ReceiveEndsWhenEverySenderIsGone) {
  auto [sender, receiver] = make_channel<int>();
  // The copy is a second sender, so the queue stays open until both are destroyed.
  Sender<int> copy = sender;
  copy.send(5);
  { Sender<int> a = std::move(sender), b = std::move(copy); }
  // A value queued before the last sender went is still delivered; only then does receive() report
  // the end.
  EXPECT_EQ(receiver.receive(), 5);
  EXPECT_EQ(receiver.receive(), std::nullopt);
}

}  // namespace
}  // namespace lumenor
