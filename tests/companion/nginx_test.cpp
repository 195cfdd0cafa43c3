// The companion behind nginx with TLS, set up as the README shows: the
// program's sync goes through HTTPS with a certificate made for the test.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "companion/local_companion.h"
#include "models/records.h"
#include "support/http_server.h"
#include "support/process.h"
#include "support/running_program.h"
#include "worker/companion.h"

namespace lumenor {
namespace {

namespace fs = std::filesystem;

// An nginx process terminates TLS in front of a companion in this process, and a push followed by
// a pull must pass through both. The test makes its certificate first, then writes a configuration
// naming it, starts nginx and waits until the port accepts connections. Both a client that is
// given the certificate and one that is not then try the server.
constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr const char* kOpenssl = "/usr/bin/openssl";

// Tries one TCP connection on the loopback address and closes it at once; a refused connection
// simply gives false, so callers can poll.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// The site configuration of the README, with every path inside the test's folder.
std::string nginx_config(const fs::path& dir, int port, int companion_port) {
  const std::string d = dir.string();
  // With "daemon off" nginx stays the process that the test started, so the stop signal and the
  // exit status belong to it. The pid, log and temporary paths all lie in the test's folder, so no
  // system folder has to be writable.
  return "daemon off;\nmaster_process off;\npid " + d + "/nginx.pid;\nerror_log " + d + "/error.log;\n" +
         "events { worker_connections 64; }\nhttp {\n  access_log off;\n" +
         "  client_body_temp_path " + d + "/body;\n  proxy_temp_path " + d + "/proxy;\n" +
         "  fastcgi_temp_path " + d + "/fastcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n  scgi_temp_path " + d + "/scgi;\n" +
         "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " ssl;\n" +
         "    ssl_certificate " + d + "/cert.pem;\n    ssl_certificate_key " + d + "/key.pem;\n" +
         "    client_max_body_size 64m;\n" +
         "    location / {\n      proxy_pass http://127.0.0.1:" + std::to_string(companion_port) + ";\n" +
         "      proxy_http_version 1.1;\n      proxy_set_header Host $host;\n" +
         "      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n" +
         "      proxy_set_header X-Forwarded-Proto https;\n    }\n  }\n}\n";
}

TEST(CompanionBehindNginx, ASyncGoesThroughHttpsWithATestCertificate) {
  if (!fs::exists(kNginx) || !fs::exists(kOpenssl)) GTEST_SKIP() << "nginx or openssl is not installed";
  testing::LocalCompanion companion;
  const fs::path dir = companion.temp() / "nginx";
  fs::create_directories(dir);
  auto made = testing::run_program(kOpenssl, {},
                                   {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                                    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                                    (dir / "key.pem").string(), "-out", (dir / "cert.pem").string()});
  ASSERT_EQ(made.exit_status, 0) << made.standard_error;
  // The port is chosen before nginx starts, since the configuration and the client's URL both need
  // it.
  const int port = testing::free_port();
  testing::write_text(dir / "nginx.conf", nginx_config(dir, port, companion.port()));

  testing::RunningProgram nginx(
      {kNginx, "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-e", (dir / "error.log").string()});
  // Polls for up to 500 × 20 ms, about 10 seconds, and stops at the first accepted connection.
  for (int waited = 0; waited < 500 && !accepts(port); ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(accepts(port)) << testing::read_text(dir / "error.log");

  const std::string server = "https://127.0.0.1:" + std::to_string(port);
  // Carries no "updated_by", so the "dev-a" expected after the pull comes from the key of the
  // push.
  const std::string document = R"({"state":{"device_id":"dev-a","read_ids":["r1"]},"feed_cache":{}})";
  HttpClientOptions trusting;
  trusting.ca_file = (dir / "cert.pem").string();
  HttpClient client(trusting);
  auto pushed = sync_push(client, {server, "dev-a", document});
  ASSERT_TRUE(pushed.result.ok()) << pushed.result.failure().full() << testing::read_text(dir / "error.log");
  auto pulled = sync_pull(client, {server, "dev-a"});
  ASSERT_TRUE(pulled.result.ok()) << pulled.result.failure().full();
  auto payload = from_json<SyncPayload>(*pulled.result);
  ASSERT_TRUE(payload.ok()) << *pulled.result;
  EXPECT_EQ(payload->state.read_ids, IdSet{"r1"});
  EXPECT_EQ(payload->updated_by, "dev-a");

  // Same server and key, but default options: only the missing ca_file can make this pull fail.
  HttpClient untrusting;
  EXPECT_FALSE(sync_pull(untrusting, {server, "dev-a"}).result.ok()) << "the test certificate is trusted only when told";
  // SIGQUIT asks nginx for a graceful shutdown, which ends with status 0.
  EXPECT_EQ(nginx.stop(SIGQUIT), 0);
}

}  // namespace
}  // namespace lumenor
