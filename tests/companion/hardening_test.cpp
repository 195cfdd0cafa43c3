// The companion as a shared service: slow, idle and large clients cannot
// starve others, requests are framed soundly, and an oversized body is
// refused before it is read.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "companion/local_companion.h"
#include "companion/raw_connection.h"

namespace lumenor {
namespace {

using Clock = std::chrono::steady_clock;

// Four workers are set before the caller's change runs, so a test can still override that number.
companion::ServerSettings limited(const std::function<void(companion::ConnectionLimits&)>& change) {
  companion::ServerSettings settings = testing::LocalCompanion::on_demand();
  settings.limits.worker_threads = 4;
  change(settings.limits);
  return settings;
}

// If there is no line break, find returns npos and the whole reply is returned; an empty reply
// gives an empty string.
std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// `count` connections from `addresses` loopback addresses from 127.0.0.2 up.
std::vector<std::unique_ptr<testing::RawConnection>> connect_many(int count, int addresses, int port) {
  std::vector<std::unique_ptr<testing::RawConnection>> connections;
  for (int i = 0; i < count; ++i) {
    std::string from = "127.0.0." + std::to_string(2 + i % addresses);
    connections.push_back(std::make_unique<testing::RawConnection>(from.c_str(), port));
  }
  return connections;
}

TEST(CompanionHardening, ClientsThatTrickleTheirRequestsStarveNoOneAndAreCutOffAtTheirDeadline) {
  testing::LocalCompanion companion(limited([](auto& limits) {
    limits.head_deadline = std::chrono::milliseconds(1000);
    limits.request_deadline = std::chrono::milliseconds(2000);
  }));
  auto heads = connect_many(100, 50, companion.port());
  // There are as many slow bodies as worker threads. If a half-sent body kept a worker busy, none
  // would be left for the ordinary request below.
  auto bodies = connect_many(4, 4, companion.port());
  for (auto& connection : heads) {
    ASSERT_TRUE(connection->connected());
    // This stops in the middle of the request line, so the head is never complete and the head
    // deadline applies.
    connection->send("GET /config/jour");
  }
  for (auto& connection : bodies) {
    ASSERT_TRUE(connection->connected());
    // Here the head is complete but only one of the 1000 announced body bytes follows, so the
    // deadline for the whole request applies.
    connection->send("POST /sync/slow HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{");
  }
  auto start = Clock::now();
  httplib::Client client = companion.client();
  // The time-out is longer than the 15 seconds checked below, so a late answer is reported as late
  // instead of being lost.
  client.set_read_timeout(std::chrono::seconds(20));
  auto answered = client.Get("/config/journals");
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(15)) << "others are served while slow clients send";

  // A byte every 200 ms restarts neither the head's deadline nor the whole request's.
  while (Clock::now() - start < std::chrono::milliseconds(3000)) {
    // The loop runs to 3000 ms, past both the 1000 ms and the 2000 ms deadline. At one byte every
    // 200 ms that is about 15 bytes, far too few to complete a body of 1000.
    for (auto& connection : heads) connection->send("n");
    for (auto& connection : bodies) connection->send(" ");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  for (auto* group : {&heads, &bodies}) {
    for (auto& connection : *group) {
      std::string reply = connection->receive(std::chrono::milliseconds(5000));
      EXPECT_EQ(status_line(reply), "HTTP/1.1 408 Request Timeout");
      EXPECT_TRUE(connection->closed());
    }
  }
}

TEST(CompanionHardening, AKeptAliveConnectionAnswersInTurnAndClosesWhenIdle) {
  testing::LocalCompanion companion(limited([](auto& limits) { limits.idle_timeout = std::chrono::milliseconds(300); }));
  testing::RawConnection connection("127.0.0.1", companion.port());
  // Two requests in one write are answered in order, the first kept alive.
  connection.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\nGET /releases/latest HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string replies = connection.receive(std::chrono::milliseconds(3000));
  // The 200 must stand at the very start of the bytes received, so the 404 found next can only
  // come after it. That proves the order of the two replies.
  EXPECT_EQ(replies.rfind("HTTP/1.1 200 OK", 0), 0u) << replies;
  EXPECT_NE(replies.find("HTTP/1.1 404 Not Found"), std::string::npos) << replies;
  EXPECT_TRUE(connection.closed()) << "the idle connection is closed after its time-out";

  // Many requests on one connection: none waits for a delayed acknowledgement
  // (40 ms each would take over 2 s).
  httplib::Client client = companion.client();
  // Without keep-alive the client would open a connection for each request, and the delay this
  // part looks for could not show.
  client.set_keep_alive(true);
  auto start = Clock::now();
  for (int i = 0; i < 50; ++i) ASSERT_EQ(client.Get("/healthz")->status, 200);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
}

TEST(CompanionHardening, BodiesAreFramedByLengthOrChunksAndAmbiguousFramingIsRefused) {
  testing::LocalCompanion companion;
  const std::string document = R"({"state":{"device_id":"dev"},"feed_cache":{}})";
  char second_chunk[16];
  // Chunk sizes are written in hexadecimal. The document has 45 characters and the first chunk
  // takes 16, sent as "10", so 29 remain and this gives "1d".
  std::snprintf(second_chunk, sizeof second_chunk, "%zx", document.size() - 16);
  struct Case {
    std::string request;
    std::string status;
  };
  // A POST with neither a length nor chunks has an empty body and is accepted, and a chunk
  // extension such as ";note" is skipped. A length together with chunks, or two different lengths,
  // leaves the end of the body open to two readings and gives 400. "0x5" fails because a chunk
  // size is bare hexadecimal digits. An encoding other than chunked gives 501.
  const Case cases[] = {
      {"POST /harvest HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK"},
      {"POST /sync/dev HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" + document.substr(0, 16) +
           "\r\n" + second_chunk + ";note\r\n" + document.substr(16) + "\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK"},
      {"POST /sync/dev HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"POST /sync/dev HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nabcdef", "HTTP/1.1 400 Bad Request"},
      {"POST /sync/dev HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 501 Not Implemented"},
      {"POST /sync/dev HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0x5\r\nabcde\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"GET /" + std::string(70000, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& [request, status] : cases) {
    SCOPED_TRACE(request.substr(0, 120));
    // Each case has its own connection, so bytes left over from a refused request cannot be taken
    // for the start of the next one.
    testing::RawConnection connection("127.0.0.1", companion.port());
    connection.send(request);
    EXPECT_EQ(status_line(connection.receive(std::chrono::milliseconds(1500))), status);
  }
  // Only the chunked case pushes to this key successfully, so finding a document here means that
  // its two chunks were accepted and kept.
  auto pulled = companion.client().Get("/sync/dev");
  ASSERT_TRUE(pulled);
  EXPECT_EQ(pulled->status, 200) << "the chunked push was stored";
}

TEST(CompanionHardening, LargeBodiesPastTheirRoomWaitUnreadAndPastTheQueueAreRefused) {
  // A body over 1000 bytes counts as large. One may be read at a time and one more may wait, so a
  // third has no place.
  testing::LocalCompanion companion(limited([](auto& limits) {
    limits.large_body_bytes = 1000;
    limits.large_bodies = 1;
    limits.large_body_queue = 1;
  }));
  auto push = [](const std::string& device) {
    std::string document = R"({"state":{"device_id":")" + device + R"("},"feed_cache":{})";
    // Spaces before the closing brace keep the JSON valid and bring the document to exactly the
    // announced 5000 bytes. For "first" the text so far has 46 characters, so 4953 spaces and the
    // brace are added.
    document += std::string(5000 - document.size() - 1, ' ') + "}";
    return "POST /sync/" + device + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 5000\r\n\r\n" + document;
  };
  const std::string first = push("first");
  testing::RawConnection holding("127.0.0.2", companion.port());
  // The last 2000 bytes are held back, which keeps the only room for a large body occupied.
  holding.send(first.substr(0, first.size() - 2000));
  // The pause lets the server take up the first body. Without it the second could arrive first and
  // get the room.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  testing::RawConnection waiting("127.0.0.3", companion.port());
  waiting.send(push("second"));
  // Half a second of silence shows that the second is neither answered nor refused, and it gives
  // the second time to take the one place in the queue before the third arrives.
  EXPECT_EQ(waiting.receive(std::chrono::milliseconds(500)), "") << "it waits while the first holds the room";
  testing::RawConnection refused("127.0.0.4", companion.port());
  refused.send(push("third"));
  EXPECT_EQ(status_line(refused.receive(std::chrono::milliseconds(3000))), "HTTP/1.1 503 Service Unavailable");

  // Completing the first body frees the room, and only then can the waiting push be read and
  // answered.
  holding.send(first.substr(first.size() - 2000));
  EXPECT_EQ(status_line(holding.receive(std::chrono::milliseconds(3000))), "HTTP/1.1 200 OK");
  EXPECT_EQ(status_line(waiting.receive(std::chrono::milliseconds(3000))), "HTTP/1.1 200 OK");
}

TEST(CompanionHardening, ABodyDeclaredTooLargeIsRefusedBeforeItIsSent) {
  testing::LocalCompanion companion;
  // One client sends its body straight away and the other asks for leave first. Both must get the
  // final refusal.
  for (const char* expect : {"", "Expect: 100-continue\r\n"}) {
    SCOPED_TRACE(expect);
    testing::RawConnection connection("127.0.0.1", companion.port());
    // Only nine bytes of the announced 1000000000000 are sent, so the refusal can rest on the
    // declared length alone.
    connection.send(std::string("POST /sync/dev HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n") + expect +
                    "Content-Length: 1000000000000\r\n\r\n{\"state\":");
    std::string reply = connection.receive(std::chrono::milliseconds(3000));
    EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply;
    EXPECT_NE(reply.find("request body larger than"), std::string::npos) << reply;
    EXPECT_TRUE(connection.closed());
  }
  httplib::Client client = companion.client();
  EXPECT_EQ(client.Get("/sync/dev")->status, 404) << "nothing was stored";
}

TEST(CompanionHardening, ConnectionsAClientClosedStopCountingWhileItsRefusedClientsComeBackAtOnce) {
  constexpr int kLimit = 64;
  constexpr int kRetrying = 32;
  companion::ServerSettings settings = limited([](auto& limits) { limits.connections_per_client = kLimit; });
  // Every refusal is a line; these would flood the test's output.
  settings.log = [](std::string_view) {};
  testing::LocalCompanion companion(std::move(settings));
  std::vector<std::unique_ptr<testing::RawConnection>> holders;
  // These connections send nothing; being open is enough to use up the address's limit.
  for (int i = 0; i < kLimit; ++i) holders.push_back(std::make_unique<testing::RawConnection>("127.0.0.1", companion.port()));
  testing::RawConnection refused("127.0.0.1", companion.port());
  // The refusal comes although no request was sent on this connection, so the limit applies when a
  // connection is accepted.
  std::string refusal = refused.receive(std::chrono::milliseconds(3000));
  ASSERT_EQ(status_line(refusal), "HTTP/1.1 503 Service Unavailable");
  EXPECT_NE(refusal.find("too many connections"), std::string::npos) << refusal;

  // Clients that ask again on a new connection the moment they are refused.
  std::atomic<bool> stop{false};
  std::vector<std::thread> retrying;
  for (int i = 0; i < kRetrying; ++i) {
    // The threads use stop and companion by reference, so they must be joined before the test
    // ends. Do not put an ASSERT between here and the joins: it would return early, and destroying
    // a thread that is still joinable ends the program.
    retrying.emplace_back([&] {
      httplib::Client client = companion.client();
      while (!stop) client.Get("/healthz");
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // With the holders gone, the 32 retrying clients and the one asking below need at most 33 of the
  // 64 places at a time.
  holders.clear();

  // The address holds fewer connections than its limit now: a request is answered.
  std::string reply;
  // A single attempt may still be refused while closed connections are being counted off, so it
  // tries for up to five seconds and keeps the last reply for the check.
  for (auto give_up = Clock::now() + std::chrono::seconds(5); Clock::now() < give_up;) {
    testing::RawConnection asking("127.0.0.1", companion.port());
    asking.send("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    reply = asking.receive(std::chrono::milliseconds(1000));
    if (status_line(reply) == "HTTP/1.1 200 OK") break;
  }
  // The flag has to be set before the joins, or the threads would go on asking for ever.
  stop = true;
  for (auto& thread : retrying) thread.join();
  EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK") << reply;
}

TEST(CompanionHardening, AClientThatClosesEachConnectionBeforeItOpensTheNextIsNeverRefused) {
  // With a limit of one, a closed connection that is still counted would be enough to refuse the
  // next request. Repeating this 300 times gives that overlap many chances to occur.
  testing::LocalCompanion companion(limited([](auto& limits) { limits.connections_per_client = 1; }));
  // A new connection for each request, closed as soon as the reply is in:
  // the server may not have let go of it yet when the next one comes.
  httplib::Client client = companion.client();
  for (int i = 0; i < 300; ++i) {
    auto reply = client.Get("/healthz");
    ASSERT_TRUE(reply) << "request " << i;
    ASSERT_EQ(reply->status, 200) << "request " << i << ": " << reply->body;
  }
}

}  // namespace
}  // namespace lumenor
