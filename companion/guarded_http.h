#pragma once

// The companion's HTTP server: cpp-httplib's routing and parsing, with the
// connections served so that slow or greedy clients cannot starve others.
//
// - Every request has a deadline for the whole exchange, on top of the
//   per-read time-out; a client that trickles its request is cut off.
// - One client address holds at most `per_client` worker threads at a time;
//   its further connections wait in line (up to a bound, then are refused),
//   so the pool stays free for everyone else.
// - A body whose declared length is over the limit is refused as soon as the
//   request head has been read, and the connection closed.

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace lumenor::companion {

struct ConnectionLimits {
  std::chrono::milliseconds request_deadline{std::chrono::seconds(120)};
  std::size_t per_client = 4;
  std::size_t waiting_per_client = 256;
  std::size_t worker_threads = 16;
  std::size_t max_body_bytes = std::size_t{64} << 20;
};

class GuardedHttpServer : public httplib::Server {
 public:
  explicit GuardedHttpServer(ConnectionLimits limits);

 private:
  struct Client {
    std::size_t serving = 0;
    std::deque<int> waiting;
  };

  bool process_and_close_socket(socket_t sock) override;
  void serve_connection(int sock);
  bool wait_for_request(int sock) const;

  ConnectionLimits limits_;
  std::mutex clients_mutex_;
  std::map<std::string, Client> clients_;
};

}  // namespace lumenor::companion
