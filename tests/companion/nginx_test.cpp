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
#include <memory>
#include <vector>
#include <thread>

#include "companion/local_companion.h"
#include "companion/raw_connection.h"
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
  return "daemon off;\nmaster_process off;\npid " + d + "/nginx.pid;\nerror_log " + d + "/error.log;\n" +
         "events { worker_connections 1024; }\nhttp {\n  access_log off;\n" +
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

// nginx with a test certificate in front of an in-process companion.
class CompanionBehindNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kNginx) || !fs::exists(kOpenssl)) GTEST_SKIP() << "nginx or openssl is not installed";
    dir_ = companion_.temp() / "nginx";
    fs::create_directories(dir_);
    auto made = testing::run_program(kOpenssl, {},
                                     {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                                      "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                                      (dir_ / "key.pem").string(), "-out", (dir_ / "cert.pem").string()});
    ASSERT_EQ(made.exit_status, 0) << made.standard_error;
    port_ = testing::free_port();
    testing::write_text(dir_ / "nginx.conf", nginx_config(dir_, port_, companion_.port()));
    nginx_ = std::make_unique<testing::RunningProgram>(std::vector<std::string>{
        kNginx, "-p", dir_.string(), "-c", (dir_ / "nginx.conf").string(), "-e", (dir_ / "error.log").string()});
    for (int waited = 0; waited < 500 && !accepts(port_); ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(accepts(port_)) << testing::read_text(dir_ / "error.log");
    trusting_.ca_file = (dir_ / "cert.pem").string();
  }

  void TearDown() override {
    if (nginx_) {
      EXPECT_EQ(nginx_->stop(SIGQUIT), 0);
    }
  }

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string errors() const { return testing::read_text(dir_ / "error.log"); }

  testing::LocalCompanion companion_;
  fs::path dir_;
  int port_ = 0;
  std::unique_ptr<testing::RunningProgram> nginx_;
  HttpClientOptions trusting_;
};

TEST_F(CompanionBehindNginx, ASyncGoesThroughHttpsWithATestCertificate) {
  const std::string server = origin();
  const std::string document = R"({"state":{"device_id":"dev-a","read_ids":["r1"]},"feed_cache":{}})";
  HttpClient client(trusting_);
  auto pushed = sync_push(client, {server, "dev-a", document});
  ASSERT_TRUE(pushed.result.ok()) << pushed.result.failure().full() << errors();
  auto pulled = sync_pull(client, {server, "dev-a"});
  ASSERT_TRUE(pulled.result.ok()) << pulled.result.failure().full();
  auto payload = from_json<SyncPayload>(*pulled.result);
  ASSERT_TRUE(payload.ok()) << *pulled.result;
  EXPECT_EQ(payload->state.read_ids, IdSet{"r1"});
  EXPECT_EQ(payload->updated_by, "dev-a");

  HttpClient untrusting;
  EXPECT_FALSE(sync_pull(untrusting, {server, "dev-a"}).result.ok()) << "the test certificate is trusted only when told";
}

TEST_F(CompanionBehindNginx, ClientsThatTrickleBytesFromManyAddressesDelayNoOneElse) {
  std::vector<std::unique_ptr<testing::RawConnection>> slow;
  for (int i = 0; i < 100; ++i) {
    std::string from = "127.0.0." + std::to_string(2 + i % 50);
    slow.push_back(std::make_unique<testing::RawConnection>(from.c_str(), port_));
    ASSERT_TRUE(slow.back()->connected());
  }
  for (int round = 0; round < 3; ++round) {
    for (auto& connection : slow) connection->send("\x16");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  HttpClient client(trusting_);
  const std::string document = R"({"state":{"device_id":"dev-b"},"feed_cache":{}})";
  auto start = std::chrono::steady_clock::now();
  auto pushed = sync_push(client, {origin(), "dev-b", document});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(pushed.result.ok()) << pushed.result.failure().full() << errors();
  EXPECT_LT(took, std::chrono::seconds(5)) << "answered while a hundred connections trickle";
}

}  // namespace
}  // namespace lumenor
