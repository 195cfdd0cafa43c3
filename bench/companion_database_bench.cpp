// 200 clients on 127.0.0.1, each pushing and pulling its own sync document of
// 50 KB for a bounded time (LUMENOR_LOAD_SECONDS, default 30), against the
// real companion program: one process on SQLite (the baseline), one on
// PostgreSQL, two on PostgreSQL behind nginx, and two behind nginx with one
// killed halfway. Each reports requests per second, the median and 99th
// percentile latency, the share of failed requests, and acknowledged pushes
// lost (a client's last acknowledged version missing at the end). The
// PostgreSQL server is the tests' own, started here, with commits flushed.

#include <signal.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/http_server.h"
#include "support/postgres_server.h"
#include "support/running_program.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 200;
constexpr std::size_t kDocumentBytes = 50 * 1024;
constexpr const char* kNginx = "/usr/sbin/nginx";

std::chrono::seconds load_time() {
  const char* text = std::getenv("LUMENOR_LOAD_SECONDS");
  int seconds = text == nullptr ? 30 : std::atoi(text);
  return std::chrono::seconds(std::max(1, seconds));
}

// A document of about 50 KB that says which version of the client's it is.
std::string document(int client, int version) {
  std::string head = "v" + std::to_string(version) + "-";
  return R"({"state":{"device_id":"dev-)" + std::to_string(client) + R"(","notion_assignee":")" + head +
         std::string(kDocumentBytes - head.size(), 'x') + R"("},"feed_cache":{}})";
}

int version_in(const std::string& body) {
  std::size_t at = body.find("\"notion_assignee\":\"v");
  return at == std::string::npos ? -1 : std::atoi(body.c_str() + at + 20);
}

// A companion program; its port, read from its first line.
class Companion {
 public:
  Companion(const fs::path& data, const std::string& database) {
    std::vector<std::string> command{LUMENOR_COMPANION_BINARY, "--port", "0", "--data", data.string(),
                                     "--harvest-every", "0", "--per-client", "16"};
    if (!database.empty()) command.insert(command.end(), {"--database", database, "--database-connections", "16"});
    program_ = std::make_unique<lumenor::testing::RunningProgram>(command);
    auto line = program_->read_line();
    if (line && line->starts_with("Listening on ")) port_ = std::stoi(line->substr(line->rfind(':') + 1));
  }
  int port() const { return port_; }
  void kill() { program_->stop(SIGKILL); }

 private:
  std::unique_ptr<lumenor::testing::RunningProgram> program_;
  int port_ = 0;
};

// nginx on a free port in front of the processes, as the README shows it, without TLS.
class Nginx {
 public:
  Nginx(const fs::path& dir, const std::vector<int>& upstreams) : dir_(dir), port_(lumenor::testing::free_port()) {
    const std::string d = dir.string();
    fs::create_directories(dir);
    std::string servers;
    for (int upstream : upstreams) {
      servers += "    server 127.0.0.1:" + std::to_string(upstream) + " max_fails=3 fail_timeout=5s;\n";
    }
    std::ofstream(dir / "nginx.conf")
        // Workers of a master started by root would run as nobody, who may not write the temporary folder.
        << (geteuid() == 0 ? "user root;\n" : "") << "daemon off;\nworker_processes 2;\npid " << d << "/nginx.pid;\nerror_log " << d
        << "/error.log;\nevents { worker_connections 4096; }\nhttp {\n  access_log off;\n"
        << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
        << "  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n  scgi_temp_path " << d
        << "/scgi;\n  upstream companion {\n" << servers << "  }\n"
        << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    client_max_body_size 64m;\n"
        << "    client_body_buffer_size 128k;\n    proxy_buffer_size 16k;\n    proxy_buffers 16 16k;\n"
        << "    location / {\n      proxy_pass http://companion;\n      proxy_http_version 1.1;\n"
        << "      proxy_set_header Host $host;\n      proxy_next_upstream error timeout http_502;\n    }\n  }\n}\n";
    program_ = std::make_unique<lumenor::testing::RunningProgram>(std::vector<std::string>{
        kNginx, "-p", d, "-c", (dir / "nginx.conf").string(), "-e", (dir / "error.log").string()});
    for (int waited = 0; waited < 500; ++waited) {
      if (httplib::Client("127.0.0.1", port_).Get("/releases/latest")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The master ends its workers on SIGTERM; SIGKILL would leave them running.
  ~Nginx() { program_->stop(SIGTERM); }
  int port() const { return port_; }
  // What its error log says, each kind of error once with its count.
  std::string errors() const {
    std::ifstream in(dir_ / "error.log");
    std::map<std::string, int> kinds;
    for (std::string line; std::getline(in, line);) {
      std::size_t start = line.find("] ");
      std::size_t end = line.find(", client:");
      std::string kind = line.substr(start == std::string::npos ? 0 : start + 2, end == std::string::npos ? line.npos : end - start - 2);
      // Without the process and connection numbers.
      std::size_t star = kind.find(": *");
      if (star != std::string::npos) kind = kind.substr(kind.find(' ', star + 3) + 1);
      ++kinds[kind];
    }
    std::string text;
    for (const auto& [kind, count] : kinds) text += "  nginx: " + std::to_string(count) + " x " + kind + "\n";
    return text;
  }

 private:
  fs::path dir_;
  int port_;
  std::unique_ptr<lumenor::testing::RunningProgram> program_;
};

struct LoadResult {
  std::vector<double> latencies_ms;
  std::uint64_t failed = 0;
  int lost = 0;
  double seconds = 0;
};

// Every client pushes a new version of its document and pulls it, again and
// again, on a new connection each time; `midway` runs halfway through.
LoadResult run_load(int port, const std::function<void()>& midway) {
  const auto span = load_time();
  std::vector<std::vector<double>> latencies(kClients);
  std::vector<std::uint64_t> failures(kClients, 0);
  std::vector<std::map<int, int>> statuses(kClients);  // of failed requests; 0 for no answer
  std::vector<int> acknowledged(kClients, -1);
  std::atomic<bool> stop{false};
  const auto started = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      httplib::Client client("127.0.0.1", port);
      client.set_connection_timeout(5, 0);
      client.set_read_timeout(30, 0);
      const std::string path = "/sync/dev-" + std::to_string(c);
      for (int version = 0; !stop; ++version) {
        std::string body = document(c, version);
        auto before = Clock::now();
        auto pushed = client.Post(path, body, "application/json");
        auto between = Clock::now();
        latencies[c].push_back(std::chrono::duration<double, std::milli>(between - before).count());
        if (pushed && pushed->status == 200) {
          acknowledged[c] = version;
        } else {
          ++failures[c];
          ++statuses[c][pushed ? pushed->status : 0];
        }
        auto pulled = client.Get(path);
        latencies[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - between).count());
        if (!pulled || (pulled->status != 200 && !(pulled->status == 404 && acknowledged[c] < 0))) {
          ++failures[c];
          ++statuses[c][pulled ? pulled->status : 0];
        }
      }
    });
  }
  std::this_thread::sleep_for(span / 2);
  if (midway) midway();
  std::this_thread::sleep_until(started + span);
  stop = true;
  for (auto& client : clients) client.join();
  LoadResult result;
  result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::map<int, int> failed_statuses;
  for (const auto& of_client : statuses) {
    for (auto [status, count] : of_client) failed_statuses[status] += count;
  }
  for (auto [status, count] : failed_statuses) std::fprintf(stderr, "  failed: %d x status %d\n", count, status);
  for (int c = 0; c < kClients; ++c) {
    result.latencies_ms.insert(result.latencies_ms.end(), latencies[c].begin(), latencies[c].end());
    result.failed += failures[c];
    if (acknowledged[c] < 0) continue;
    auto pulled = httplib::Client("127.0.0.1", port).Get("/sync/dev-" + std::to_string(c));
    if (!pulled || pulled->status != 200 || version_in(pulled->body) < acknowledged[c]) ++result.lost;
  }
  return result;
}

void report(benchmark::State& state, LoadResult result) {
  auto& latencies = result.latencies_ms;
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double share) {
    return latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1, std::size_t(share * latencies.size()))];
  };
  state.SetIterationTime(result.seconds);
  state.counters["requests_per_s"] = static_cast<double>(latencies.size()) / result.seconds;
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["failed_pct"] = latencies.empty() ? 0.0 : 100.0 * static_cast<double>(result.failed) / latencies.size();
  state.counters["lost_pushes"] = result.lost;
}

lumenor::testing::PostgresServer& postgres() {
  static lumenor::testing::PostgresServer server(true);
  return server;
}

// A fresh database for each run, so that no run reads another's documents.
std::string database() {
  static int next = 0;
  return postgres().create_database("load" + std::to_string(++next));
}

void BM_OneProcessOnSqlite(benchmark::State& state) {
  for (auto _ : state) {
    lumenor::testing::TempDir dir;
    Companion companion(dir / "data", "");
    if (companion.port() == 0) return state.SkipWithError("the companion did not start");
    report(state, run_load(companion.port(), {}));
  }
}

void BM_OneProcessOnPostgres(benchmark::State& state) {
  if (!postgres().ok()) return state.SkipWithError(postgres().failure().c_str());
  for (auto _ : state) {
    lumenor::testing::TempDir dir;
    Companion companion(dir / "data", database());
    if (companion.port() == 0) return state.SkipWithError("the companion did not start");
    report(state, run_load(companion.port(), {}));
  }
}

// Two processes on one database behind nginx; with `kill_one`, the first is killed halfway.
void two_behind_nginx(benchmark::State& state, bool kill_one) {
  if (!postgres().ok()) return state.SkipWithError(postgres().failure().c_str());
  if (!fs::exists(kNginx)) return state.SkipWithError("nginx is not installed");
  for (auto _ : state) {
    lumenor::testing::TempDir dir;
    const std::string url = database();
    Companion first(dir / "first", url);
    Companion second(dir / "second", url);
    if (first.port() == 0 || second.port() == 0) return state.SkipWithError("a companion did not start");
    Nginx nginx(dir / "nginx", {first.port(), second.port()});
    auto result = run_load(nginx.port(), kill_one ? std::function<void()>([&] { first.kill(); }) : nullptr);
    if (result.failed > 0) std::fprintf(stderr, "%s", nginx.errors().c_str());
    report(state, std::move(result));
  }
}

void BM_TwoProcessesOnPostgresBehindNginx(benchmark::State& state) { two_behind_nginx(state, false); }
void BM_TwoProcessesBehindNginxOneKilledHalfway(benchmark::State& state) { two_behind_nginx(state, true); }

BENCHMARK(BM_OneProcessOnSqlite)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_OneProcessOnPostgres)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_TwoProcessesOnPostgresBehindNginx)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_TwoProcessesBehindNginxOneKilledHalfway)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
