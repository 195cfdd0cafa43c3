#include "companion/guarded_http.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "text/text_case.h"

namespace lumenor::companion {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr std::size_t kReadBytes = 64 * 1024;
// A connection carries this many requests, then closes.
constexpr std::size_t kKeepAliveRequests = 1000;
// Writes up to this size wait, so that a reply's head and body leave together.
constexpr std::size_t kCoalesceBytes = 64 * 1024;
// What the socket does not take at once is sent by the watching thread, up to
// this much per connection and in all; beyond that the worker waits to send.
constexpr std::size_t kHandOffBytes = std::size_t{1} << 20;
constexpr std::size_t kHandOffBudget = std::size_t{64} << 20;
constexpr std::chrono::milliseconds kSweepEvery{100};
// Connections taken from the listener per round of events. Clients refused
// for too many connections may come back at once, faster than they can be
// accepted; a bound lets the round also notice the connections that closed.
constexpr int kAcceptsPerRound = 64;
// A connection past its address's limit waits this long, unread, before it is
// refused: what counts against the address may be connections the client has
// closed already, whose close (or whose reply, sent by a worker) the watching
// thread has yet to see. At most so many wait at once; past that, refused.
constexpr std::chrono::milliseconds kHoldFor{100};
constexpr std::size_t kMaxHeld = 256;
constexpr std::chrono::milliseconds kLinger{500};
constexpr std::size_t kLingerBytes = std::size_t{1} << 20;
constexpr std::chrono::milliseconds kWriteWait{5000};
constexpr std::chrono::milliseconds kStopCheck{100};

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

// Without the spaces, tabs and carriage return around a header line's value.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The request head ends at its first empty line, as the library reads it:
// lines end at LF, and the empty line is a bare CRLF. 0 while it has not come.
std::size_t head_end(std::string_view in) {
  std::size_t first = in.find('\n');
  if (first == in.npos) return 0;
  std::size_t blank = in.find("\n\r\n", first);
  return blank == in.npos ? 0 : blank + 3;
}

// How a request's body is framed, or why the request is refused.
struct Framing {
  std::string method;
  std::string target;
  std::optional<std::uint64_t> length;
  bool chunked = false;
  bool expect_continue = false;
  int refusal = 0;  // a status when the request cannot be read
  std::string reason;
};

Framing refused(Framing framing, int status, std::string reason) {
  framing.refusal = status;
  framing.reason = std::move(reason);
  return framing;
}

// Reads only what delimits the request; the library parses the rest. A head
// that two readers could frame differently is refused.
Framing read_framing(std::string_view head, std::size_t max_body) {
  Framing framing;
  std::size_t line_end = head.find('\n');
  std::string_view request_line = trim_blanks(head.substr(0, line_end));
  std::size_t space = request_line.find(' ');
  framing.method = std::string(request_line.substr(0, space));
  if (space != request_line.npos) {
    std::string_view rest = request_line.substr(space + 1);
    framing.target = std::string(rest.substr(0, rest.find(' ')));
  }
  std::optional<std::string_view> length_text;
  std::optional<std::string_view> encoding;
  for (std::size_t at = line_end + 1; at < head.size();) {
    std::size_t end = std::min(head.find('\n', at), head.size());
    std::string_view line = head.substr(at, end - at);
    at = end + 1;
    std::size_t colon = line.find(':');
    if (colon == line.npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim_blanks(line.substr(colon + 1));
    if (equals_ignoring_ascii_case(name, "Content-Length")) {
      if (length_text && *length_text != value) return refused(std::move(framing), 400, "conflicting Content-Length");
      length_text = value;
    } else if (equals_ignoring_ascii_case(name, "Transfer-Encoding")) {
      if (encoding) return refused(std::move(framing), 400, "more than one Transfer-Encoding");
      encoding = value;
    } else if (equals_ignoring_ascii_case(name, "Expect")) {
      framing.expect_continue = equals_ignoring_ascii_case(value, "100-continue");
    }
  }
  if (encoding) {
    if (length_text) return refused(std::move(framing), 400, "both Content-Length and Transfer-Encoding");
    if (!equals_ignoring_ascii_case(*encoding, "chunked")) {
      return refused(std::move(framing), 501, "only the chunked transfer coding is understood");
    }
    framing.chunked = true;
  } else if (length_text) {
    std::uint64_t length = 0;
    auto [end, error] = std::from_chars(length_text->data(), length_text->data() + length_text->size(), length);
    if (error == std::errc::result_out_of_range) length = UINT64_MAX;
    else if (error != std::errc() || end != length_text->data() + length_text->size()) {
      return refused(std::move(framing), 400, "Content-Length is not a number");
    }
    framing.length = length;
  }
  if (framing.length && *framing.length > max_body) {
    return refused(std::move(framing), 413, "request body larger than " + std::to_string(max_body) + " bytes");
  }
  return framing;
}

// Finds where a chunked body ends, one step at a time as its bytes arrive.
// Only what the library reads back alike is accepted: hexadecimal sizes, an
// optional extension, and no trailer.
struct ChunkScan {
  enum class State { Size, Data, DataEnd, Last, Done };
  State state = State::Size;
  std::size_t at = 0;        // the next byte to look at
  std::uint64_t left = 0;    // of the current chunk
  std::uint64_t body = 0;    // bytes of data so far
};

enum class ScanResult { More, Done, Malformed, TooLarge };

std::optional<std::string_view> next_line(std::string_view in, std::size_t at) {
  std::size_t end = in.find('\n', at);
  if (end == in.npos) return std::nullopt;
  return in.substr(at, end + 1 - at);
}

ScanResult scan_chunks(std::string_view in, ChunkScan& scan, std::size_t max_body) {
  constexpr std::size_t kMaxLine = 1024;
  for (;;) {
    switch (scan.state) {
      case ChunkScan::State::Size: {
        auto line = next_line(in, scan.at);
        if (!line) return in.size() - scan.at > kMaxLine ? ScanResult::Malformed : ScanResult::More;
        if (line->size() > kMaxLine || !line->ends_with("\r\n")) return ScanResult::Malformed;
        std::string_view text = line->substr(0, line->size() - 2);
        std::size_t digits = 0;
        while (digits < text.size() && std::isxdigit(static_cast<unsigned char>(text[digits]))) ++digits;
        if (digits == 0 || digits > 15) return ScanResult::Malformed;
        if (digits < text.size() && text[digits] != ';' && text[digits] != ' ' && text[digits] != '\t') {
          return ScanResult::Malformed;
        }
        std::from_chars(text.data(), text.data() + digits, scan.left, 16);
        scan.at += line->size();
        scan.body += scan.left;
        if (scan.body > max_body) return ScanResult::TooLarge;
        scan.state = scan.left == 0 ? ChunkScan::State::Last : ChunkScan::State::Data;
        break;
      }
      case ChunkScan::State::Data: {
        std::uint64_t available = std::min<std::uint64_t>(scan.left, in.size() - scan.at);
        scan.at += available;
        scan.left -= available;
        if (scan.left > 0) return ScanResult::More;
        scan.state = ChunkScan::State::DataEnd;
        break;
      }
      case ChunkScan::State::DataEnd:
      case ChunkScan::State::Last: {
        if (in.size() - scan.at < 2) return ScanResult::More;
        if (in.substr(scan.at, 2) != "\r\n") return ScanResult::Malformed;
        scan.at += 2;
        scan.state = scan.state == ChunkScan::State::Last ? ChunkScan::State::Done : ChunkScan::State::Size;
        break;
      }
      case ChunkScan::State::Done:
        return ScanResult::Done;
    }
  }
}

const char* reason_phrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

std::string refusal_reply(int status, std::string_view reason) {
  std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n";
  if (status == 503) reply += "Retry-After: 5\r\n";
  reply += "Content-Length: " + std::to_string(reason.size()) + "\r\n\r\n";
  reply += reason;
  return reply;
}

void set_no_delay(int fd) {
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

// Lets the server hold as many connections as its descriptors allow.
std::size_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = std::min<rlim_t>(limit.rlim_max, 65536);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace

enum class Phase { Reading, WaitingForRoom, Working, Sending, Closing };

struct GuardedHttpServer::Connection {
  int fd = -1;
  std::string peer;
  int peer_port = 0;
  Phase phase = Phase::Reading;
  std::uint32_t events = 0;  // what epoll watches; 0 when not registered

  // The current request: its clocks start at `ready_at`.
  Clock::time_point ready_at;
  std::optional<Clock::time_point> first_byte_at;
  std::string in;  // starts with the current request; may hold the next one
  std::size_t head_end = 0;
  std::size_t request_end = 0;  // 0 until known
  bool chunked = false;
  ChunkScan scan;
  bool large = false;
  bool holds_room = false;
  bool expect_continue = false;
  std::string method;
  std::string path;  // for the log

  // The reply, or what is left of it to send.
  std::string out;
  std::size_t out_at = 0;
  std::size_t counted = 0;  // of `out`, in the hand-off budget
  bool keep_alive = false;
  bool client_closes = false;  // it asked for the connection to end after this reply
  Clock::time_point send_deadline;
  Clock::time_point closing_until;
  std::size_t discarded = 0;
  std::size_t served = 0;
};

// A request already read, as the library's stream: reads come from the
// connection's buffer; writes are gathered and sent without blocking, and
// what the socket does not take is left for the watching thread.
class GuardedHttpServer::Exchange final : public httplib::Stream {
 public:
  Exchange(Connection& connection, std::atomic<std::size_t>& handed_off, const std::atomic<bool>& stopping)
      : c_(connection), end_(connection.request_end), handed_off_(handed_off), stopping_(stopping) {}

  bool is_readable() const override { return at_ < end_; }
  bool is_writable() const override { return !failed_; }

  ssize_t read(char* ptr, size_t size) override {
    std::size_t n = std::min(size, end_ - at_);
    if (n == 0) return 0;
    std::memcpy(ptr, c_.in.data() + at_, n);
    at_ += n;
    // The library has copied a large body by now: free its bytes before the handler runs.
    if (at_ == end_ && c_.large) release_input();
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (failed_) return -1;
    if (status_ == 0) read_status(std::string_view(ptr, size));
    if (pending() + size <= kCoalesceBytes) {
      append(ptr, size);
      return static_cast<ssize_t>(size);
    }
    std::string_view rest(ptr, size);
    rest.remove_prefix(send_now(rest));
    while (!failed_ && !rest.empty() && !may_hand_off(rest.size())) {
      if (!wait_writable()) failed_ = true;
      if (!failed_) rest.remove_prefix(send_now(rest));
    }
    if (failed_) return -1;
    append(rest.data(), rest.size());
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.peer;
    port = c_.peer_port;
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(c_.fd, reinterpret_cast<sockaddr*>(&address), &length);
    ip = address_text(address);
    port = port_of(address);
  }

  // The library never reaches the socket through this stream; it would refuse
  // a descriptor past FD_SETSIZE, which it only checks for select().
  socket_t socket() const override { return -1; }

  // Sends what it can of the gathered reply; the input of this request is dropped.
  void finish() {
    if (!failed_) send_now({});
    if (!released_) release_input();
  }

  bool read_whole_request() const { return at_ == end_; }
  // The body's length when the head declared it, to make room for it at once.
  std::size_t declared_body() const { return c_.chunked ? 0 : end_ - c_.head_end; }
  bool failed() const { return failed_; }
  int status() const { return status_; }

 private:
  std::size_t pending() const { return c_.out.size() - c_.out_at; }

  void append(const char* ptr, std::size_t size) {
    if (c_.out_at > 0) {
      c_.out.erase(0, c_.out_at);
      c_.out_at = 0;
    }
    c_.out.append(ptr, size);
  }

  bool may_hand_off(std::size_t more) const {
    std::size_t total = pending() + more;
    return total <= kHandOffBytes && handed_off_.load() + total <= kHandOffBudget;
  }

  // Sends the gathered bytes and then `data` as far as the socket takes them
  // now: how much of `data` went.
  std::size_t send_now(std::string_view data) {
    for (;;) {
      std::size_t waiting = pending();
      if (waiting == 0 && data.empty()) return 0;
      iovec parts[2] = {{c_.out.data() + c_.out_at, waiting}, {const_cast<char*>(data.data()), data.size()}};
      msghdr message{};
      message.msg_iov = waiting == 0 ? parts + 1 : parts;
      message.msg_iovlen = waiting == 0 ? 1 : (data.empty() ? 1 : 2);
      ssize_t sent = ::sendmsg(c_.fd, &message, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) failed_ = true;
        return 0;
      }
      auto count = static_cast<std::size_t>(sent);
      if (count <= waiting) {
        c_.out_at += count;
        if (c_.out_at == c_.out.size()) {
          c_.out.clear();
          c_.out_at = 0;
        }
        if (count < waiting) return 0;
        continue;
      }
      c_.out.clear();
      c_.out_at = 0;
      return count - waiting;
    }
  }

  bool wait_writable() {
    auto give_up = Clock::now() + kWriteWait;
    while (!stopping_ && Clock::now() < give_up && Clock::now() < c_.send_deadline) {
      pollfd ready{c_.fd, POLLOUT, 0};
      int result = ::poll(&ready, 1, static_cast<int>(kStopCheck.count()));
      if (result > 0) return (ready.revents & (POLLERR | POLLHUP)) == 0;
      if (result < 0 && errno != EINTR) return false;
    }
    return false;
  }

  void read_status(std::string_view head) {
    if (head.size() < 12 || !head.starts_with("HTTP/")) return;
    std::from_chars(head.data() + 9, head.data() + 12, status_);
  }

  void release_input() {
    released_ = true;
    if (c_.large) {
      std::string rest(c_.in, std::min(end_, c_.in.size()));
      c_.in.swap(rest);
    } else {
      c_.in.erase(0, end_);
    }
  }

  Connection& c_;
  std::size_t at_ = 0;
  std::size_t end_;
  bool released_ = false;
  bool failed_ = false;
  int status_ = 0;
  std::atomic<std::size_t>& handed_off_;
  const std::atomic<bool>& stopping_;
};

// The watching thread, the workers, and what they hand each other.
struct GuardedHttpServer::Loop {
  Loop(GuardedHttpServer& owner, ConnectionLimits limits, LogSink log)
      : owner(owner), limits(limits), log(std::move(log)) {
    wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  ~Loop() {
    for (int fd : {listener, epoll, wake}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // --- requests waiting for a worker, fair between client addresses ---
  struct Line {
    std::deque<Connection*> waiting;
    std::size_t working = 0;
    bool queued = false;
  };

  // Whether a worker is to be woken, after the lock is let go: a worker woken
  // under it would only wait for it.
  bool offer_locked(const std::string& peer, Line& line) {
    if (line.queued || line.waiting.empty() || line.working >= limits.per_client) return false;
    line.queued = true;
    turns.push_back(peer);
    return true;
  }

  Connection* take_locked(bool& wake_another) {
    std::string peer = std::move(turns.front());
    turns.pop_front();
    Line& line = lines[peer];
    line.queued = false;
    Connection* next = line.waiting.front();
    line.waiting.pop_front();
    ++line.working;
    wake_another = offer_locked(peer, line);
    return next;
  }

  bool done_locked(const std::string& peer) {
    Line& line = lines[peer];
    --line.working;
    bool wake_another = offer_locked(peer, line);
    if (line.working == 0 && line.waiting.empty()) lines.erase(peer);
    return wake_another;
  }

  void run_worker() {
    for (;;) {
      Connection* c = nullptr;
      bool wake_another = false;
      {
        std::unique_lock lock(mutex);
        work.wait(lock, [&] { return workers_stopping || !turns.empty(); });
        if (workers_stopping) return;
        c = take_locked(wake_another);
      }
      if (wake_another) work.notify_one();
      answer(*c);
      {
        std::lock_guard lock(mutex);
        wake_another = done_locked(c->peer);
        returned.push_back(c);
      }
      if (wake_another) work.notify_one();
      std::uint64_t one = 1;
      [[maybe_unused]] auto written = ::write(wake, &one, sizeof one);
    }
  }

  void answer(Connection& c) {
    c.send_deadline = Clock::now() + limits.request_deadline;
    Exchange exchange(c, handed_off, stop_requested);
    bool last = c.served + 1 >= kKeepAliveRequests || stop_requested;
    bool closed = false;
    bool answered = false;
    try {
      answered = owner.answer(exchange, last, closed);
    } catch (...) {
      answered = false;
    }
    // What a large request's handling freed goes back to the system now, not
    // kept in this worker's arena for a request that may never come to it.
    if (c.large) ::malloc_trim(0);
    // Logged before the reply goes, so that a client's requests are logged in their order.
    log_request(c, exchange.status());
    exchange.finish();
    // A request the library read differently from the framing found here
    // leaves the connection's bytes in doubt: it carries no further request.
    c.keep_alive = answered && !closed && !last && !exchange.failed() && exchange.read_whole_request();
    c.client_closes = closed;
    if (exchange.failed()) {
      c.out.clear();
      c.out_at = 0;
    }
  }

  // --- the watching thread ---
  void watch(Connection& c, std::uint32_t events) {
    if (c.events == events) return;
    epoll_event event{};
    event.events = events;
    event.data.fd = c.fd;
    if (events == 0) {
      ::epoll_ctl(epoll, EPOLL_CTL_DEL, c.fd, nullptr);
    } else {
      ::epoll_ctl(epoll, c.events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, c.fd, &event);
    }
    c.events = events;
  }

  void watch_listener(bool on) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listener;
    ::epoll_ctl(epoll, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listener, &event);
    accepting = on;
  }

  void log_request(const Connection& c, int status) {
    auto start = c.first_byte_at.value_or(c.ready_at);
    double millis = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    char tail[48];
    std::snprintf(tail, sizeof tail, " %d %.1f ms", status, millis);
    log_line(log, c.peer + " " + (c.method.empty() ? "-" : c.method) + " " + (c.path.empty() ? "-" : c.path) + tail);
  }

  // Takes up to `kAcceptsPerRound` new connections; the listener stays ready
  // for the rest.
  void accept_some() {
    for (int accepted = 0; accepted < kAcceptsPerRound; ++accepted) {
      sockaddr_storage address{};
      socklen_t length = sizeof address;
      int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: accept again after a pause, not in a busy loop.
          watch_listener(false);
          resume_accepting = Clock::now() + kSweepEvery;
        }
        return;
      }
      set_no_delay(fd);
      std::string peer = address_text(address);
      if (has_room(peer)) {
        admit(fd, std::move(peer), port_of(address));
      } else if (held.size() < kMaxHeld && connections.size() + held.size() < limits.max_connections) {
        held.push_back({fd, std::move(peer), port_of(address), Clock::now() + kHoldFor});
      } else {
        refuse_connection(fd, peer);
      }
    }
  }

  bool has_room(const std::string& peer) const {
    auto open = per_address.find(peer);
    return connections.size() < limits.max_connections &&
           (open == per_address.end() || open->second < limits.connections_per_client);
  }

  void admit(int fd, std::string peer, int port) {
    ++per_address[peer];
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->peer = std::move(peer);
    c->peer_port = port;
    c->ready_at = Clock::now();
    Connection& added = *c;
    connections.emplace(fd, std::move(c));
    watch(added, EPOLLIN);
  }

  void refuse_connection(int fd, const std::string& peer) {
    std::string reply = refusal_reply(503, "too many connections");
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(fd);
    log_line(log, peer + " - - 503 0.0 ms");
  }

  // Admits the held connections that have room now, in their order, and
  // refuses those that waited long enough.
  void settle_held(Clock::time_point now) {
    for (auto at = held.begin(); at != held.end();) {
      if (has_room(at->peer)) {
        admit(at->fd, std::move(at->peer), at->port);
      } else if (now >= at->until) {
        refuse_connection(at->fd, at->peer);
      } else {
        ++at;
        continue;
      }
      at = held.erase(at);
    }
  }

  void close_connection(Connection& c) {
    release_room(c);
    std::erase(large_waiting, &c);
    handed_off -= c.counted;
    if (auto open = per_address.find(c.peer); open != per_address.end() && --open->second == 0) per_address.erase(open);
    // Closing the socket takes it out of epoll.
    ::close(c.fd);
    connections.erase(c.fd);
  }

  void refuse(Connection& c, int status, const std::string& reason) {
    log_request(c, status);
    start_sending(c, refusal_reply(status, reason), false);
  }

  void start_sending(Connection& c, std::string reply, bool keep_alive) {
    c.out = std::move(reply);
    c.out_at = 0;
    c.keep_alive = keep_alive;
    c.phase = Phase::Sending;
    c.send_deadline = Clock::now() + limits.request_deadline;
    send_more(c);
  }

  void send_more(Connection& c) {
    while (c.out_at < c.out.size()) {
      ssize_t sent = ::send(c.fd, c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        watch(c, EPOLLOUT);
        return;
      }
      if (sent < 0) {
        close_connection(c);
        return;
      }
      c.out_at += static_cast<std::size_t>(sent);
    }
    handed_off -= c.counted;
    c.counted = 0;
    std::string().swap(c.out);
    c.out_at = 0;
    if (c.keep_alive) {
      next_request(c);
    } else {
      begin_closing(c);
    }
  }

  // Ends the connection so that a reply already sent is not lost to a reset:
  // no more writing, then what the client still sends is read and dropped for
  // a short while before the socket is closed.
  void begin_closing(Connection& c) {
    // A client that asked to close and sent nothing more has nothing a reset could cost it.
    char next = 0;
    if (c.client_closes && c.in.empty() && ::recv(c.fd, &next, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
      close_connection(c);
      return;
    }
    ::shutdown(c.fd, SHUT_WR);
    c.phase = Phase::Closing;
    c.closing_until = Clock::now() + kLinger;
    c.discarded = 0;
    std::string().swap(c.in);
    watch(c, EPOLLIN);
  }

  void discard(Connection& c) {
    char buffer[16384];
    for (;;) {
      ssize_t received = ::recv(c.fd, buffer, sizeof buffer, 0);
      if (received < 0 && errno == EINTR) continue;
      if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (received <= 0 || (c.discarded += static_cast<std::size_t>(received)) > kLingerBytes) {
        close_connection(c);
        return;
      }
    }
  }

  void next_request(Connection& c) {
    c.phase = Phase::Reading;
    c.ready_at = Clock::now();
    c.first_byte_at = c.in.empty() ? std::nullopt : std::optional(c.ready_at);
    c.head_end = c.request_end = 0;
    c.chunked = c.large = c.expect_continue = c.client_closes = false;
    c.scan = {};
    c.method.clear();
    c.path.clear();
    watch(c, EPOLLIN);
    if (!c.in.empty()) advance(c);
  }

  void receive(Connection& c) {
    for (int round = 0; round < 16; ++round) {
      // A large body is read straight into its room; anything else through a buffer.
      std::size_t want = sizeof read_buffer;
      ssize_t received = 0;
      if (c.large && c.request_end > c.in.size()) {
        want = std::min(c.request_end - c.in.size(), kHandOffBytes);
        std::size_t old = c.in.size();
        c.in.resize(old + want);
        received = ::recv(c.fd, c.in.data() + old, want, 0);
        c.in.resize(old + static_cast<std::size_t>(std::max<ssize_t>(received, 0)));
      } else {
        received = ::recv(c.fd, read_buffer, want, 0);
        if (received > 0) c.in.append(read_buffer, static_cast<std::size_t>(received));
      }
      if (received < 0 && errno == EINTR) continue;
      if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (received <= 0) {
        // The client is gone, or gave up on a request it never finished.
        close_connection(c);
        return;
      }
      if (!c.first_byte_at) c.first_byte_at = Clock::now();
      if (!advance(c)) return;
      if (static_cast<std::size_t>(received) < want) return;
    }
  }

  // Takes the request as far as its bytes allow; false once it has left the
  // reading phase (handed to a worker, waiting for room, refused, or closed).
  bool advance(Connection& c) {
    if (c.head_end == 0) {
      std::size_t end = head_end(c.in);
      if (end == 0 && c.in.size() <= kMaxHeadBytes) return true;
      if (end == 0 || end > kMaxHeadBytes) {
        refuse(c, 431, "request head too large");
        return false;
      }
      Framing framing = read_framing(std::string_view(c.in).substr(0, end), limits.max_body_bytes);
      c.method = loggable(framing.method, 16);
      c.path = loggable(framing.target.substr(0, framing.target.find_first_of("?#")));
      if (framing.refusal != 0) {
        refuse(c, framing.refusal, framing.reason);
        return false;
      }
      c.head_end = end;
      c.chunked = framing.chunked;
      c.scan.at = end;
      if (framing.length) c.request_end = end + *framing.length;
      if (!framing.chunked && !framing.length) c.request_end = end;
      c.large = framing.length && *framing.length > limits.large_body_bytes;
      c.expect_continue = framing.expect_continue && c.request_end != end;
    }
    if (c.chunked && c.request_end == 0) {
      switch (scan_chunks(c.in, c.scan, limits.max_body_bytes)) {
        case ScanResult::Malformed:
          refuse(c, 400, "malformed chunked body");
          return false;
        case ScanResult::TooLarge:
          refuse(c, 413, "request body larger than " + std::to_string(limits.max_body_bytes) + " bytes");
          return false;
        case ScanResult::Done:
          c.request_end = c.scan.at;
          break;
        case ScanResult::More:
          break;
      }
      if (c.scan.body > limits.large_body_bytes) c.large = true;
    }
    if (c.large && !c.holds_room && !ask_room(c)) return false;
    if (c.expect_continue) {
      // The client waits for this before it sends the body.
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      ::send(c.fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL);
      c.expect_continue = false;
    }
    if (c.request_end == 0 || c.in.size() < c.request_end) {
      if (c.large && c.request_end > 0) c.in.reserve(c.request_end + kReadBytes);
      return true;
    }
    dispatch(c);
    return false;
  }

  // Whether a large body may be read now; otherwise it waits unread, or is
  // refused when too many wait already.
  bool ask_room(Connection& c) {
    if (large_held < limits.large_bodies) {
      ++large_held;
      c.holds_room = true;
      return true;
    }
    if (large_waiting.size() >= limits.large_body_queue) {
      refuse(c, 503, "too many large requests at once");
      return false;
    }
    large_waiting.push_back(&c);
    c.phase = Phase::WaitingForRoom;
    watch(c, 0);
    return false;
  }

  void release_room(Connection& c) {
    if (!c.holds_room) return;
    c.holds_room = false;
    --large_held;
    while (!large_waiting.empty() && large_held < limits.large_bodies) {
      Connection& next = *large_waiting.front();
      large_waiting.pop_front();
      ++large_held;
      next.holds_room = true;
      next.phase = Phase::Reading;
      watch(next, EPOLLIN);
      advance(next);
    }
  }

  void dispatch(Connection& c) {
    c.phase = Phase::Working;
    watch(c, 0);
    bool wake_worker = false;
    {
      std::lock_guard lock(mutex);
      Line& line = lines[c.peer];
      line.waiting.push_back(&c);
      wake_worker = offer_locked(c.peer, line);
    }
    if (wake_worker) work.notify_one();
  }

  void take_returned() {
    std::uint64_t count = 0;
    [[maybe_unused]] auto got = ::read(wake, &count, sizeof count);
    std::vector<Connection*> back;
    {
      std::lock_guard lock(mutex);
      back.swap(returned);
    }
    for (Connection* c : back) {
      release_room(*c);
      ++c->served;
      c->counted = c->out.size() - c->out_at;
      handed_off += c->counted;
      c->phase = Phase::Sending;
      send_more(*c);
    }
  }

  void on_event(int fd, std::uint32_t events) {
    auto found = connections.find(fd);
    if (found == connections.end()) return;
    Connection& c = *found->second;
    switch (c.phase) {
      case Phase::Reading:
        if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) receive(c);
        break;
      case Phase::Sending:
        if (events & (EPOLLHUP | EPOLLERR)) {
          close_connection(c);
        } else if (events & EPOLLOUT) {
          send_more(c);
        }
        break;
      case Phase::Closing:
        discard(c);
        break;
      case Phase::WaitingForRoom:
      case Phase::Working:
        break;
    }
  }

  // Applies every connection's clock.
  void sweep(Clock::time_point now) {
    if (!accepting && now >= resume_accepting) watch_listener(true);
    settle_held(now);
    // By descriptor: closing one connection can hand its room to another and end that one too.
    std::vector<int> due;
    for (auto& [fd, c] : connections) {
      if (c->phase != Phase::Working) due.push_back(fd);
    }
    for (int fd : due) {
      auto found = connections.find(fd);
      if (found == connections.end()) continue;
      Connection* c = found->second.get();
      switch (c->phase) {
        case Phase::Reading:
          if (!c->first_byte_at && now >= c->ready_at + limits.idle_timeout) {
            close_connection(*c);
          } else if (c->head_end == 0 && now >= c->ready_at + limits.head_deadline) {
            refuse(*c, 408, "the request head did not arrive in time");
          } else if (now >= c->ready_at + limits.request_deadline) {
            refuse(*c, 408, "the request did not arrive in time");
          }
          break;
        case Phase::WaitingForRoom:
          if (now >= c->ready_at + limits.request_deadline) {
            std::erase(large_waiting, c);
            refuse(*c, 503, "too many large requests at once");
          }
          break;
        case Phase::Sending:
          if (now >= c->send_deadline) close_connection(*c);
          break;
        case Phase::Closing:
          if (now >= c->closing_until) close_connection(*c);
          break;
        case Phase::Working:
          break;
      }
    }
  }

  bool serve() {
    if (listener < 0 || epoll < 0 || wake < 0) return false;
    running = true;
    epoll_event wake_event{};
    wake_event.events = EPOLLIN;
    wake_event.data.fd = wake;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &wake_event);
    watch_listener(true);
    std::size_t threads = std::max<std::size_t>(1, limits.worker_threads);
    for (std::size_t i = 0; i < threads; ++i) workers.emplace_back([this] { run_worker(); });

    auto next_sweep = Clock::now() + kSweepEvery;
    epoll_event events[256];
    while (!stop_requested) {
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_sweep - Clock::now()).count();
      int ready = ::epoll_wait(epoll, events, 256, static_cast<int>(std::max<std::int64_t>(wait, 0)));
      // New connections come after the round's other events, so that a
      // connection closed before them no longer counts against its address.
      bool listener_ready = false;
      for (int i = 0; i < ready; ++i) {
        int fd = events[i].data.fd;
        if (fd == listener) {
          listener_ready = true;
        } else if (fd == wake) {
          take_returned();
        } else {
          on_event(fd, events[i].events);
        }
      }
      if (!held.empty()) settle_held(Clock::now());
      if (listener_ready && accepting) accept_some();
      if (auto now = Clock::now(); now >= next_sweep) {
        sweep(now);
        next_sweep = now + kSweepEvery;
      }
    }

    ::close(listener);
    listener = -1;
    {
      std::lock_guard lock(mutex);
      workers_stopping = true;
    }
    work.notify_all();
    for (auto& worker : workers) worker.join();
    workers.clear();
    for (auto& [fd, c] : connections) ::close(fd);
    connections.clear();
    lines.clear();
    turns.clear();
    returned.clear();
    large_waiting.clear();
    for (const Held& waiting : held) ::close(waiting.fd);
    held.clear();
    running = false;
    return true;
  }

  GuardedHttpServer& owner;
  ConnectionLimits limits;
  LogSink log;
  int listener = -1;
  int epoll = -1;
  int wake = -1;
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> running{false};
  bool accepting = false;
  Clock::time_point resume_accepting;

  // Owned by the watching thread; a connection in a worker's hands is left alone.
  std::unordered_map<int, std::unique_ptr<Connection>> connections;
  std::unordered_map<std::string, std::size_t> per_address;
  std::deque<Connection*> large_waiting;
  // Connections past their address's limit, accepted but not yet admitted.
  struct Held {
    int fd;
    std::string peer;
    int port;
    Clock::time_point until;
  };
  std::deque<Held> held;
  std::size_t large_held = 0;
  std::atomic<std::size_t> handed_off{0};
  char read_buffer[kReadBytes];

  std::mutex mutex;
  std::condition_variable work;
  std::unordered_map<std::string, Line> lines;
  std::deque<std::string> turns;  // addresses whose next request may start
  std::vector<Connection*> returned;
  bool workers_stopping = false;
  std::vector<std::thread> workers;
};

GuardedHttpServer::GuardedHttpServer(ConnectionLimits limits, LogSink log)
    : loop_(std::make_unique<Loop>(*this, limits, std::move(log))) {
  set_payload_max_length(limits.max_body_bytes);
  // What the replies' Keep-Alive header tells clients.
  set_keep_alive_timeout(std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(limits.idle_timeout).count()));
  set_keep_alive_max_count(kKeepAliveRequests);
}

GuardedHttpServer::~GuardedHttpServer() = default;

Outcome<int> GuardedHttpServer::listen_on(const std::string& host, int port) {
  Loop& loop = *loop_;
  // Bodies and documents of a MiB or more get pages of their own, handed back
  // when freed. Left to itself, glibc raises that bound to the largest block
  // freed so far, and then keeps the next bodies of that size in whichever
  // thread's arena they were made, long after they are gone.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(std::size_t{1} << 20));
  // A few descriptors stay for the database, the harvester and the log.
  std::size_t descriptors = raise_descriptor_limit();
  loop.limits.max_connections = std::min(loop.limits.max_connections, descriptors > 128 ? descriptors - 64 : descriptors / 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int error = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); error != 0) {
    return Failure::of(gai_strerror(error));
  }
  std::string why = "no address to listen on";
  for (addrinfo* at = found; at != nullptr && loop.listener < 0; at = at->ai_next) {
    int fd = ::socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, at->ai_protocol);
    if (fd < 0) continue;
    // SO_REUSEADDR only allows a quick restart; SO_REUSEPORT would let a
    // second server share a port already in use.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, at->ai_addr, at->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
      loop.listener = fd;
    } else {
      why = std::strerror(errno);
      ::close(fd);
    }
  }
  ::freeaddrinfo(found);
  if (loop.listener < 0) return Failure::of(why);
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ::getsockname(loop.listener, reinterpret_cast<sockaddr*>(&bound), &length);
  loop.epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (loop.epoll < 0) return Failure::of(std::strerror(errno));
  return port_of(bound);
}

bool GuardedHttpServer::serve() {
  if (loop_->stop_requested) return true;
  return loop_->serve();
}

void GuardedHttpServer::halt() {
  loop_->stop_requested = true;
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(loop_->wake, &one, sizeof one);
}

bool GuardedHttpServer::serving() const { return loop_->running; }

bool GuardedHttpServer::answer(Exchange& exchange, bool close_connection, bool& connection_closed) {
  const std::size_t body = exchange.declared_body();
  return process_request(exchange, close_connection, connection_closed, [body](httplib::Request& request) {
    // The front end has answered "100 Continue" already.
    request.headers.erase("Expect");
    request.body.reserve(body);
  });
}

}  // namespace lumenor::companion
