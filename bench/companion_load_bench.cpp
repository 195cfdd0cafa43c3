// The companion server under load, as its own process: requests per second
// and p50/p99 latency of GET /config/journals for 1 (an idle server), 16, 50
// and 200 clients, each
// from its own address 127.0.0.x, on kept-alive and on new connections; and
// the peak resident memory of the server while eight clients push a 24 MiB
// sync document each at once. A request still unanswered when a run ends
// counts with the time it has waited so far.
//
// The server measured is this build's lumenor-companion; with
// LUMENOR_BASELINE_COMPANION=PATH (another build of the program, such as one
// of an earlier commit) the same runs measure that one too, in the same run.
// bench/companion_load.sh builds such a baseline and runs both.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/running_program.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kWarmUp{300};
constexpr std::chrono::milliseconds kMeasured{2000};
constexpr int kClientThreads = 4;
constexpr std::string_view kKeptAlive = "GET /config/journals HTTP/1.1\r\nHost: bench\r\n\r\n";
constexpr std::string_view kClosing = "GET /config/journals HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";

std::string server_binary(bool baseline) {
  if (!baseline) return LUMENOR_COMPANION_BINARY;
  const char* path = std::getenv("LUMENOR_BASELINE_COMPANION");
  return path == nullptr ? std::string() : std::string(path);
}

// A companion server process over a data folder of its own; its log is dropped.
class ServerProcess {
 public:
  explicit ServerProcess(const std::string& binary)
      : program_({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>/dev/null", binary, "--port", "0", "--data",
                  (dir_.path() / "data").string(), "--harvest-every", "0"}) {
    auto line = program_.read_line();
    if (line && line->find(':') != std::string::npos) port_ = std::atoi(line->substr(line->rfind(':') + 1).c_str());
  }
  int port() const { return port_; }
  long long peak_kilobytes() const {
    std::ifstream status("/proc/" + std::to_string(program_.pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
    }
    return -1;
  }

 private:
  lumenor::testing::TempDir dir_;
  lumenor::testing::RunningProgram program_;
  int port_ = 0;
};

// A non-blocking connection from 127.0.0.`from` to the server.
int connect_from(int from, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(0x7f000000u | static_cast<std::uint32_t>(from));
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<std::uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server);
  return fd;
}

// Whether `in` holds a whole response; its length then.
std::optional<std::size_t> response_length(const std::string& in) {
  std::size_t head = in.find("\r\n\r\n");
  if (head == std::string::npos) return std::nullopt;
  std::size_t length = 0;
  if (auto at = in.find("Content-Length: "); at != std::string::npos && at < head) {
    length = std::strtoul(in.c_str() + at + 16, nullptr, 10);
  }
  if (in.size() < head + 4 + length) return std::nullopt;
  return head + 4 + length;
}

// One client: a request at a time, on one kept-alive connection or each on a new one.
struct Client {
  int address = 0;
  int fd = -1;
  std::string in;
  Clock::time_point sent_at;
};

struct Tally {
  std::vector<double> latencies_ms;
  std::size_t failures = 0;
  std::size_t unanswered = 0;
};

// Drives its share of the clients until `until`; latencies of requests sent after `from`.
Tally drive(std::vector<Client> clients, int port, bool keep_alive, Clock::time_point from, Clock::time_point until) {
  Tally tally;
  int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  std::string_view request = keep_alive ? kKeptAlive : kClosing;
  auto open = [&](Client& client) {
    client.fd = connect_from(client.address, port);
    client.in.clear();
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLONESHOT;
    event.data.ptr = &client;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, client.fd, &event);
  };
  auto reopen = [&](Client& client) {
    ::close(client.fd);
    open(client);
  };
  auto rearm = [&](Client& client, std::uint32_t events) {
    epoll_event event{};
    event.events = events | EPOLLONESHOT;
    event.data.ptr = &client;
    ::epoll_ctl(epoll, EPOLL_CTL_MOD, client.fd, &event);
  };
  // A request starts when it is first written; a reconnection belongs to it.
  std::vector<bool> pending(clients.size(), false);
  for (auto& client : clients) {
    client.sent_at = Clock::now();
    open(client);
  }
  epoll_event events[64];
  while (Clock::now() < until) {
    int ready = ::epoll_wait(epoll, events, 64, 50);
    for (int i = 0; i < ready; ++i) {
      Client& client = *static_cast<Client*>(events[i].data.ptr);
      std::size_t index = static_cast<std::size_t>(&client - clients.data());
      if (!pending[index]) {
        if (::send(client.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
          ++tally.failures;
          reopen(client);
          continue;
        }
        pending[index] = true;
        rearm(client, EPOLLIN);
        continue;
      }
      char buffer[8192];
      ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
      if (n > 0) client.in.append(buffer, static_cast<std::size_t>(n));
      auto whole = response_length(client.in);
      if (whole) {
        auto now = Clock::now();
        if (client.sent_at >= from) {
          tally.latencies_ms.push_back(std::chrono::duration<double, std::milli>(now - client.sent_at).count());
        }
        bool closes = client.in.find("Connection: close") != std::string::npos;
        client.in.erase(0, *whole);
        pending[index] = false;
        client.sent_at = now;
        if (keep_alive && !closes) {
          rearm(client, EPOLLOUT);
        } else {
          reopen(client);
        }
      } else if (n == 0 || (n < 0 && errno != EAGAIN)) {
        // Closed before answering (a kept-alive connection the server ended): ask again.
        pending[index] = false;
        reopen(client);
      } else {
        rearm(client, EPOLLIN);
      }
    }
  }
  // A request still unanswered at the end took at least this long, even one
  // sent during the warm-up: left out, a server that never answers most
  // clients would show only its lucky ones.
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (pending[i]) {
      tally.latencies_ms.push_back(std::chrono::duration<double, std::milli>(until - clients[i].sent_at).count());
      ++tally.unanswered;
    }
  }
  for (auto& client : clients) ::close(client.fd);
  ::close(epoll);
  return tally;
}

void BM_Requests(benchmark::State& state) {
  const bool baseline = state.range(0) == 1;
  const int clients = static_cast<int>(state.range(1));
  const bool keep_alive = state.range(2) == 1;
  const std::string binary = server_binary(baseline);
  if (binary.empty()) {
    state.SkipWithError("LUMENOR_BASELINE_COMPANION is not set");
    return;
  }
  for (auto _ : state) {
    ServerProcess server(binary);
    if (server.port() == 0) {
      state.SkipWithError("the server did not start");
      return;
    }
    auto start = Clock::now();
    auto from = start + kWarmUp;
    auto until = from + kMeasured;
    std::vector<std::vector<Client>> shares(kClientThreads);
    for (int i = 0; i < clients; ++i) {
      Client client;
      client.address = 2 + i;
      shares[i % kClientThreads].push_back(std::move(client));
    }
    std::vector<Tally> tallies(kClientThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kClientThreads; ++t) {
      threads.emplace_back([&, t] { tallies[t] = drive(std::move(shares[t]), server.port(), keep_alive, from, until); });
    }
    for (auto& thread : threads) thread.join();
    std::vector<double> all;
    std::size_t failures = 0;
    std::size_t unanswered = 0;
    for (auto& tally : tallies) {
      all.insert(all.end(), tally.latencies_ms.begin(), tally.latencies_ms.end());
      failures += tally.failures;
      unanswered += tally.unanswered;
    }
    std::sort(all.begin(), all.end());
    auto percentile = [&](double p) { return all.empty() ? 0.0 : all[static_cast<std::size_t>(p * (all.size() - 1))]; };
    state.SetIterationTime(std::chrono::duration<double>(kMeasured).count());
    state.counters["requests_per_s"] =
        static_cast<double>(all.size() - unanswered) / std::chrono::duration<double>(kMeasured).count();
    state.counters["p50_ms"] = percentile(0.50);
    state.counters["p99_ms"] = percentile(0.99);
    state.counters["failures"] = static_cast<double>(failures);
    state.counters["unanswered"] = static_cast<double>(unanswered);
  }
}

// A sync document of about `bytes` bytes.
std::string large_document(const std::string& device, std::size_t bytes) {
  std::string document = R"({"state":{"device_id":")" + device + R"(","read_ids":[)";
  for (std::size_t i = 0; document.size() < bytes; ++i) {
    if (i > 0) document += ',';
    document += "\"https://doi.org/10.1000/bench." + std::to_string(i) + "\"";
  }
  return document + R"(]},"feed_cache":{}})";
}

// Pushes the document and waits for the status line; 0 when none came.
int push(int from, int port, const std::string& device, const std::string& document) {
  int fd = connect_from(from, port);
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::string head = "POST /sync/" + device + " HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
                     "Connection: close\r\nContent-Length: " + std::to_string(document.size()) + "\r\n\r\n";
  for (std::string_view part : {std::string_view(head), std::string_view(document)}) {
    while (!part.empty()) {
      ssize_t sent = ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
      if (sent <= 0) break;
      part.remove_prefix(static_cast<std::size_t>(sent));
    }
  }
  char reply[64] = {};
  ssize_t n = ::recv(fd, reply, sizeof reply - 1, MSG_WAITALL);
  ::close(fd);
  return n >= 12 ? std::atoi(reply + 9) : 0;
}

void BM_EightLargePushes(benchmark::State& state) {
  constexpr int kPushes = 8;
  const std::string binary = server_binary(state.range(0) == 1);
  if (binary.empty()) {
    state.SkipWithError("LUMENOR_BASELINE_COMPANION is not set");
    return;
  }
  std::vector<std::string> documents;
  for (int i = 0; i < kPushes; ++i) documents.push_back(large_document("dev" + std::to_string(i), 24u << 20));
  for (auto _ : state) {
    ServerProcess server(binary);
    long long before = server.peak_kilobytes();
    std::atomic<int> stored{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> pushes;
    auto start = Clock::now();
    for (int i = 0; i < kPushes; ++i) {
      pushes.emplace_back([&, i] {
        int status = push(2 + i, server.port(), "dev" + std::to_string(i), documents[i]);
        (status == 200 ? stored : refused)++;
      });
    }
    for (auto& thread : pushes) thread.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    state.counters["peak_rss_mib"] = static_cast<double>(server.peak_kilobytes()) / 1024.0;
    state.counters["idle_rss_mib"] = static_cast<double>(before) / 1024.0;
    state.counters["stored"] = stored.load();
    state.counters["refused"] = refused.load();
  }
}

}  // namespace

// Arguments: baseline (0 this build, 1 LUMENOR_BASELINE_COMPANION), clients, kept-alive.
BENCHMARK(BM_Requests)
    ->ArgNames({"baseline", "clients", "kept_alive"})
    ->ArgsProduct({{0, 1}, {1, 16, 50, 200}, {1, 0}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EightLargePushes)->ArgNames({"baseline"})->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
