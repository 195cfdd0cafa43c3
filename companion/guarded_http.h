#pragma once

// The companion's HTTP server: cpp-httplib's routing and request parsing
// behind a front end of its own, so that slow, idle or greedy clients cannot
// starve others.
//
// - One thread watches every connection (epoll) and reads each request, head
//   and body, whole before a worker sees it: a connection that idles or
//   trickles its request holds no worker.
// - A request's head must arrive within `head_deadline` and the whole request
//   within `request_deadline`, both counted from the moment the connection
//   was ready for it (accepted, or its previous reply sent); nothing the
//   client sends restarts them. A connection that starts no request within
//   `idle_timeout` is closed.
// - One client address holds at most `connections_per_client` connections,
//   and all clients together `max_connections`. A connection past its
//   address's limit waits a moment unread before it is refused with 503, so
//   that connections the client closed meanwhile no longer count.
// - New connections are taken a bounded number at a time, after the other
//   events of each round: clients refused for too many connections that come
//   back at once cannot keep the connections that closed meanwhile counted.
// - One client address has at most `per_client` requests handled at once;
//   its further requests wait their turn, so the workers stay free for others.
// - A body declared larger than `max_body_bytes` is refused (413) as soon as
//   the head has arrived. At most `large_bodies` bodies over
//   `large_body_bytes` are held at once; further ones wait unread, and past
//   `large_body_queue` waiting, or at their deadline, are refused with 503.
// - A reply goes out from its worker as far as the socket takes it, and the
//   watching thread sends the rest, so a slow reader holds no worker either.
// - TCP_NODELAY on every connection, and a reply's head and body leave in one
//   write: a kept-alive request never waits for a delayed acknowledgement.
// - One line per request (address, method, path without its query, status,
//   milliseconds) goes to the log.

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "companion/operator_log.h"
#include "models/outcome.h"

namespace lumenor::companion {

struct ConnectionLimits {
  std::chrono::milliseconds request_deadline{std::chrono::seconds(120)};
  std::chrono::milliseconds head_deadline{std::chrono::seconds(10)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(5)};
  std::size_t per_client = 4;
  std::size_t connections_per_client = 256;
  std::size_t max_connections = 4096;  // lowered to what the descriptor limit allows
  std::size_t worker_threads = 16;
  std::size_t max_body_bytes = std::size_t{64} << 20;
  std::size_t large_body_bytes = std::size_t{1} << 20;
  std::size_t large_bodies = 1;
  std::size_t large_body_queue = 64;
};

class GuardedHttpServer : public httplib::Server {
 public:
  explicit GuardedHttpServer(ConnectionLimits limits, LogSink log = {});
  ~GuardedHttpServer() override;
  GuardedHttpServer(const GuardedHttpServer&) = delete;
  GuardedHttpServer& operator=(const GuardedHttpServer&) = delete;

  // Listens on host:port (port 0 picks a free one): the bound port, or why not.
  Outcome<int> listen_on(const std::string& host, int port);
  // Answers requests until halt(); false when there is no socket to serve.
  bool serve();
  // Ends serve() from any thread, also one called before serve() begins.
  // Requests being handled are finished; others are dropped.
  void halt();
  bool serving() const;

 private:
  struct Connection;
  class Exchange;
  struct Loop;
  friend struct Loop;

  // One request, read whole into the exchange, routed and answered.
  bool answer(Exchange& exchange, bool close_connection, bool& connection_closed);

  std::unique_ptr<Loop> loop_;
};

}  // namespace lumenor::companion
