// The companion as a shared service: slow clients cannot starve others, and
// an oversized body is refused before it is read.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "companion/local_companion.h"

namespace lumenor {
namespace {

using Clock = std::chrono::steady_clock;

// A raw connection to the server from the given loopback address.
class RawConnection {
 public:
  RawConnection(const char* from, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  // The object owns its descriptor; a copy would close the same number twice, perhaps after it had
  // been reused.
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  // MSG_NOSIGNAL turns a write to a connection the server has closed into an error instead of a
  // SIGPIPE that would kill the test run.
  void send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // What arrives until the server closes or `limit` passes.
  std::string receive(std::chrono::milliseconds limit) {
    std::string received;
    // One end time covers the whole call, so data that keeps trickling in cannot extend the wait.
    auto until = Clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd ready{fd_, POLLIN, 0};
      // Running out of time returns what has arrived and leaves closed_ false, so closed() tells a
      // silent server from one that hung up.
      if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) != 1) return received;
      char buffer[4096];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // Zero means an orderly close and a negative value an error such as a reset; both count as
      // closed.
      if (n <= 0) {
        closed_ = true;
        return received;
      }
      received.append(buffer, static_cast<std::size_t>(n));
    }
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

companion::ServerSettings limited(std::chrono::milliseconds deadline, std::size_t per_client) {
  companion::ServerSettings settings = testing::LocalCompanion::on_demand();
  settings.limits.request_deadline = deadline;
  settings.limits.per_client = per_client;
  settings.limits.worker_threads = 4;
  return settings;
}

TEST(CompanionHardening, ClientsThatSendSlowlyNeitherStarveOthersNorHoldOnPastTheDeadline) {
  testing::LocalCompanion companion(limited(std::chrono::milliseconds(700), 2));
  std::vector<std::unique_ptr<RawConnection>> slow;
  // Eight connections exceed both the limit of two per client and the four worker threads. If each
  // held a worker, none would be left for the request from another address.
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<RawConnection>("127.0.0.2", companion.port()));
    ASSERT_TRUE(slow.back()->connected());
    // The request line stops in the middle of the path, so the server cannot answer it yet.
    slow.back()->send("GET /config/jour");
  }
  auto start = Clock::now();
  httplib::Client client = companion.client();
  // The read timeout is well above the one-second bound, so a starved request shows up as a late
  // answer rather than a failed one.
  client.set_read_timeout(std::chrono::seconds(10));
  auto answered = client.Get("/config/journals");
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000)) << "others are served at once";

  // Each slow request keeps sending a byte now and then; the deadline still ends it.
  for (int round = 0; round < 3; ++round) {
    // These bytes never end the request line. They would keep resetting a timeout that counts only
    // idle time, but not a deadline for the whole request.
    for (auto& connection : slow) connection->send("n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  for (auto& connection : slow) {
    connection->receive(std::chrono::milliseconds(2000));
    EXPECT_TRUE(connection->closed());
  }
}

TEST(CompanionHardening, ABodyDeclaredTooLargeIsRefusedBeforeItIsSent) {
  testing::LocalCompanion companion;
  // A client sending Expect waits for permission before its body, while one without it starts at
  // once; both must be refused.
  for (const char* expect : {"", "Expect: 100-continue\r\n"}) {
    SCOPED_TRACE(expect);
    RawConnection connection("127.0.0.1", companion.port());
    // Declares 10^12 bytes but sends only 9, so a server that waited for the body would send
    // nothing within the three seconds allowed below.
    connection.send(std::string("POST /sync/dev HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n") + expect +
                    "Content-Length: 1000000000000\r\n\r\n{\"state\":");
    std::string reply = connection.receive(std::chrono::milliseconds(3000));
    // Searching from position 0 makes this a prefix test: the refusal must come first, with no
    // "100 Continue" before it.
    EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply;
    EXPECT_NE(reply.find("request body larger than"), std::string::npos) << reply;
    EXPECT_TRUE(connection.closed());
  }
  httplib::Client client = companion.client();
  EXPECT_EQ(client.Get("/sync/dev")->status, 404) << "nothing was stored";
}

}  // namespace
}  // namespace lumenor
