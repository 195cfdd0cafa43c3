#include "companion/guarded_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>

namespace lumenor::companion {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kReadTimeout{5000};
constexpr std::chrono::milliseconds kWriteTimeout{5000};
constexpr std::chrono::milliseconds kKeepAliveTimeout{5000};
constexpr std::chrono::milliseconds kStopCheck{50};
constexpr std::size_t kKeepAliveRequests = 100;

// Set by the refusal of an oversized body, whose bytes are still unread: the
// connection cannot carry another request.
thread_local bool close_after_reply = false;

std::string address_text(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof text);
  }
  return text;
}

int port_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return 0;
}

sockaddr_storage peer_of(int sock) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getpeername(sock, reinterpret_cast<sockaddr*>(&address), &length);
  return address;
}

// Waits for the socket to be ready for `events` within `timeout`.
bool wait_ready(int sock, short events, std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return false;
  pollfd ready{sock, events, 0};
  int result;
  do {
    result = ::poll(&ready, 1, static_cast<int>(timeout.count()));
  } while (result < 0 && errno == EINTR);
  return result > 0 && (ready.revents & (events | POLLHUP | POLLERR)) != 0;
}

// A socket stream whose reads and writes also stop at the request's deadline.
class DeadlineStream final : public httplib::Stream {
 public:
  explicit DeadlineStream(int sock) : sock_(sock) {}
  void start_request(Clock::time_point deadline) { deadline_ = deadline; }

  bool is_readable() const override { return wait_ready(sock_, POLLIN, within(kReadTimeout)); }
  bool is_writable() const override { return wait_ready(sock_, POLLOUT, within(kWriteTimeout)); }

  ssize_t read(char* ptr, size_t size) override {
    if (!is_readable()) return -1;
    ssize_t received;
    do {
      received = ::recv(sock_, ptr, size, 0);
    } while (received < 0 && errno == EINTR);
    return received;
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t sent;
    do {
      sent = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address = peer_of(sock_);
    ip = address_text(address);
    port = port_of(address);
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(sock_, reinterpret_cast<sockaddr*>(&address), &length);
    ip = address_text(address);
    port = port_of(address);
  }

  socket_t socket() const override { return sock_; }

 private:
  std::chrono::milliseconds within(std::chrono::milliseconds timeout) const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    return std::min(timeout, left);
  }

  int sock_;
  Clock::time_point deadline_ = Clock::now();
};

// Ends the connection so that a reply already sent is not lost to a reset:
// no more writing, then what the client still sends is read and dropped for a
// short while before the socket is closed.
void close_gracefully(int sock) {
  ::shutdown(sock, SHUT_WR);
  char discard[16384];
  auto until = Clock::now() + std::chrono::milliseconds(500);
  for (std::size_t dropped = 0; dropped < (std::size_t{1} << 20);) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (!wait_ready(sock, POLLIN, left)) break;
    ssize_t received = ::recv(sock, discard, sizeof discard, 0);
    if (received <= 0) break;
    dropped += static_cast<std::size_t>(received);
  }
  ::close(sock);
}

void refuse(int sock, std::string_view reason) {
  std::string reply = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
                      "Connection: close\r\nRetry-After: 5\r\nContent-Length: " +
                      std::to_string(reason.size()) + "\r\n\r\n" + std::string(reason);
  ::send(sock, reply.data(), reply.size(), MSG_NOSIGNAL);
  close_gracefully(sock);
}

std::optional<std::uint64_t> declared_length(const httplib::Request& request) {
  if (!request.has_header("Content-Length")) return std::nullopt;
  std::string text = request.get_header_value("Content-Length");
  std::uint64_t length = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (error == std::errc::result_out_of_range) return UINT64_MAX;
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return length;
}

}  // namespace

GuardedHttpServer::GuardedHttpServer(ConnectionLimits limits) : limits_(limits) {
  std::size_t threads = limits_.worker_threads;
  new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  set_payload_max_length(limits_.max_body_bytes);
  std::string too_large = "request body larger than " + std::to_string(limits_.max_body_bytes) + " bytes";
  auto over_limit = [max = limits_.max_body_bytes](const httplib::Request& request) {
    auto length = declared_length(request);
    return length && *length > max;
  };
  set_pre_routing_handler([=](const httplib::Request& request, httplib::Response& response) {
    if (!over_limit(request)) return HandlerResponse::Unhandled;
    close_after_reply = true;
    response.status = 413;
    response.set_header("Connection", "close");
    response.set_content(too_large, "text/plain; charset=utf-8");
    return HandlerResponse::Handled;
  });
  // A client that waits for "100 Continue" hears the refusal before sending anything.
  set_expect_100_continue_handler([=](const httplib::Request& request, httplib::Response& response) {
    if (!over_limit(request)) return 100;
    close_after_reply = true;
    response.status = 413;
    response.set_header("Connection", "close");
    response.set_content(too_large, "text/plain; charset=utf-8");
    return 413;
  });
}

bool GuardedHttpServer::process_and_close_socket(socket_t sock) {
  std::string client = address_text(peer_of(sock));
  {
    std::lock_guard lock(clients_mutex_);
    Client& held = clients_[client];
    if (held.serving >= limits_.per_client) {
      if (held.waiting.size() >= limits_.waiting_per_client) {
        refuse(sock, "too many connections from this address");
        return false;
      }
      // Served by one of this client's threads when its connection ends.
      held.waiting.push_back(sock);
      return true;
    }
    ++held.serving;
  }
  for (;;) {
    serve_connection(sock);
    std::lock_guard lock(clients_mutex_);
    Client& held = clients_[client];
    if (held.waiting.empty()) {
      if (--held.serving == 0) clients_.erase(client);
      return true;
    }
    sock = held.waiting.front();
    held.waiting.pop_front();
  }
}

void GuardedHttpServer::serve_connection(int sock) {
  DeadlineStream stream(sock);
  close_after_reply = false;
  for (std::size_t left = kKeepAliveRequests; left > 0 && wait_for_request(sock); --left) {
    stream.start_request(Clock::now() + limits_.request_deadline);
    bool closed = false;
    bool last = left == 1 || !is_running();
    if (!process_request(stream, last, closed, nullptr) || closed || close_after_reply) break;
  }
  if (close_after_reply) {
    close_gracefully(sock);
  } else {
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
  }
}

// Waits, in short steps so that stopping is noticed, for the next request of
// a kept-alive connection.
bool GuardedHttpServer::wait_for_request(int sock) const {
  auto until = Clock::now() + kKeepAliveTimeout;
  while (is_running() && Clock::now() < until) {
    if (wait_ready(sock, POLLIN, kStopCheck)) return true;
  }
  return false;
}

}  // namespace lumenor::companion
