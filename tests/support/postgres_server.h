#pragma once

// A PostgreSQL server of the test's own: initdb into a fresh folder, then
// pg_ctl on a free port of 127.0.0.1 and a Unix socket in that folder. The
// server refuses to run as root, so under root (as on CI) both run as the
// unprivileged user nobody, who owns the folder. Stopped and removed at
// destruction.

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libpq-fe.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/http_server.h"
#include "support/process.h"

namespace lumenor::testing {

class PostgresServer {
 public:
  static constexpr const char* kBin = "/usr/lib/postgresql/15/bin";
  static constexpr const char* kRunuser = "/usr/sbin/runuser";
  static constexpr const char* kUser = "lumenor";

  // Whether the server's programs are installed (the setup script installs them).
  static bool installed() {
    return std::filesystem::exists(std::string(kBin) + "/initdb") && std::filesystem::exists(std::string(kBin) + "/pg_ctl");
  }

  // `durable`: commits are flushed to disk, as a real deployment has it;
  // tests that only need a database skip that.
  explicit PostgresServer(bool durable = false) : durable_(durable) {
    char pattern[] = "/tmp/lumenor-pg-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      failure_ = "cannot make a temporary folder";
      return;
    }
    dir_ = pattern;
    std::ofstream(dir_ / "password") << password_ << "\n";
    if (geteuid() == 0) {
      const passwd* nobody = getpwnam("nobody");
      if (nobody == nullptr) {
        failure_ = "no user nobody to run the server as";
        return;
      }
      for (const auto& path : {dir_, dir_ / "password"}) {
        if (chown(path.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) failure_ = "cannot give the folder to nobody";
      }
    }
    auto made = run("initdb", {"-D", data(), "-U", kUser, "--pwfile=" + (dir_ / "password").string(), "-A", "trust",
                               "--auth-host=scram-sha-256", "-E", "UTF8", "--locale=C.UTF-8", "--no-sync", "--no-instructions"});
    if (made.exit_status != 0) {
      failure_ = "initdb failed: " + made.standard_error;
      return;
    }
    port_ = free_port();
    start();
  }

  ~PostgresServer() {
    if (running_) stop();
    std::error_code error;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, error);
  }
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  bool ok() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }
  const std::string& password() const { return password_; }

  // Over TCP with the password, as a companion on another machine connects.
  std::string url(const std::string& database) const {
    return "postgresql://" + std::string(kUser) + ":" + password_ + "@127.0.0.1:" + std::to_string(port_) + "/" +
           database;
  }

  bool start() {
    std::string options = "-c listen_addresses=127.0.0.1 -c port=" + std::to_string(port_) +
                          " -c unix_socket_directories=" + dir_.string() + " -c max_connections=300";
    // Many tests run at once, each with a server of its own: small memory, and
    // no shared memory files in /dev/shm, which containers keep small.
    if (!durable_) {
      options += " -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c shared_buffers=16MB"
                 " -c dynamic_shared_memory_type=mmap";
    }
    auto started = run("pg_ctl", {"-D", data(), "-l", (dir_ / "server.log").string(), "-o", options, "-w", "-t", "60",
                                  "start"});
    running_ = started.exit_status == 0;
    if (!running_) failure_ = "pg_ctl start failed: " + started.standard_error + log();
    return running_;
  }

  // A fast stop: clients are disconnected, committed work stays.
  bool stop() {
    auto stopped = run("pg_ctl", {"-D", data(), "-m", "fast", "-w", "-t", "60", "stop"});
    running_ = stopped.exit_status != 0;
    return !running_;
  }

  // A new empty database; its URL, or empty when that failed.
  std::string create_database(const std::string& name) {
    if (!execute("postgres", "CREATE DATABASE " + name)) return "";
    return url(name);
  }

  // Runs SQL in the database; false when it failed.
  bool execute(const std::string& database, const std::string& sql) {
    PGconn* connection = PQconnectdb(url(database).c_str());
    bool done = false;
    if (PQstatus(connection) == CONNECTION_OK) {
      PGresult* result = PQexec(connection, sql.c_str());
      done = PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK;
      if (!done) last_error_ = PQresultErrorMessage(result);
      PQclear(result);
    } else {
      last_error_ = PQerrorMessage(connection);
    }
    PQfinish(connection);
    return done;
  }

  // The first column of the first row an SQL query returns, or empty.
  std::string query(const std::string& database, const std::string& sql) {
    PGconn* connection = PQconnectdb(url(database).c_str());
    std::string value;
    PGresult* result = PQexec(connection, sql.c_str());
    if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0) value = PQgetvalue(result, 0, 0);
    PQclear(result);
    PQfinish(connection);
    return value;
  }

  const std::string& last_error() const { return last_error_; }

  std::string log() const {
    std::ifstream in(dir_ / "server.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string data() const { return (dir_ / "data").string(); }

  // Runs one of the server's programs, its output into a file: through a
  // pipe, the server that pg_ctl leaves running would hold it open.
  ProcessResult run(const std::string& program, std::vector<std::string> arguments) const {
    std::string path = std::string(kBin) + "/" + program;
    arguments.insert(arguments.begin(), path);
    if (geteuid() == 0) arguments.insert(arguments.begin(), {kRunuser, "-u", "nobody", "--"});
    // In the server's folder: nobody may not enter the one the test runs in.
    arguments.insert(arguments.begin(), {"/usr/bin/env", "-C", dir_.string()});
    const std::string output = (dir_ / "output.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ProcessResult result;
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return result;
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    std::ifstream in(output);
    result.standard_error.assign(std::istreambuf_iterator<char>(in), {});
    return result;
  }

  bool durable_;
  std::filesystem::path dir_;
  std::string password_ = "pw-" + std::to_string(getpid()) + "-Secret";
  std::string failure_;
  std::string last_error_;
  int port_ = 0;
  bool running_ = false;
};

// One server for every test of this process, started when first asked for;
// nothing when the programs are not installed.
inline PostgresServer* shared_postgres() {
  static std::unique_ptr<PostgresServer> server = [] {
    return PostgresServer::installed() ? std::make_unique<PostgresServer>() : nullptr;
  }();
  return server.get();
}

// A fresh database on the shared server: its URL.
inline std::string fresh_postgres_database() {
  static int next = 0;
  PostgresServer* server = shared_postgres();
  if (server == nullptr || !server->ok()) return "";
  return server->create_database("t" + std::to_string(getpid()) + "_" + std::to_string(++next));
}

}  // namespace lumenor::testing
