// The companion as an operator runs it: its log, health checks, one server
// per data folder, stopping during a harvest, and backups while it writes.

#include <signal.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "companion/local_companion.h"
#include "companion/raw_connection.h"
#include "companion/storage.h"
#include "support/http_server.h"
#include "support/process.h"
#include "support/running_program.h"

namespace lumenor {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The port the program announced on its first line, or 0.
int announced_port(testing::RunningProgram& program) {
  auto line = program.read_line();
  if (!line || line->rfind("Listening on http://127.0.0.1:", 0) != 0) return 0;
  return std::stoi(line->substr(line->rfind(':') + 1));
}

std::string sync_document(const std::string& device) {
  return R"({"state":{"device_id":")" + device + R"(","read_ids":["r1"]},"feed_cache":{}})";
}

TEST(CompanionOperations, EachRequestIsOneLogLineWithoutItsQueryAndHealthIsChecked) {
  std::mutex mutex;
  std::vector<std::string> lines;
  companion::ServerSettings settings = testing::LocalCompanion::on_demand();
  settings.log = [&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  };
  {
    testing::LocalCompanion companion(settings);
    httplib::Client client = companion.client();
    EXPECT_EQ(client.Get("/healthz")->status, 200);
    EXPECT_EQ(client.Get("/readyz")->status, 200);
    EXPECT_EQ(client.Get("/sync/nobody?token=hunter2")->status, 404);
    httplib::Headers secret{{"Authorization", "Bearer hunter3"}};
    EXPECT_EQ(client.Post("/sync/dev", secret, sync_document("dev"), "application/json")->status, 200);
    testing::RawConnection raw("127.0.0.2", companion.port());
    raw.send("GET /odd\x01path HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    raw.receive(std::chrono::milliseconds(3000));
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(lines.size(), 5u);
  const char* starts[] = {"127.0.0.1 GET /healthz 200 ", "127.0.0.1 GET /readyz 200 ", "127.0.0.1 GET /sync/nobody 404 ",
                          "127.0.0.1 POST /sync/dev 200 ", "127.0.0.2 GET /odd%01path 404 "};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind(starts[i], 0), 0u) << lines[i];
    EXPECT_TRUE(lines[i].ends_with(" ms")) << lines[i];
    EXPECT_EQ(lines[i].find("hunter"), std::string::npos) << lines[i];
  }
}

TEST(CompanionOperations, ASecondServerOnTheSameDataFolderRefusesToStart) {
  testing::LocalCompanion first;
  companion::ServerSettings settings = testing::LocalCompanion::on_demand();
  settings.data_dir = first.data();
  companion::Server second(settings);
  auto opened = second.open("127.0.0.1", 0);
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.failure().full().find("another server is using"), std::string::npos) << opened.failure().full();
  EXPECT_EQ(first.client().Get("/healthz")->status, 200) << "the first one goes on";
}

TEST(CompanionOperations, TerminatingTheProgramEndsAHarvestTransferAtOnce) {
  testing::TempDir dir;
  testing::SilentServer source;  // takes the request and never answers
  testing::RunningProgram server({LUMENOR_COMPANION_BINARY, "--port", "0", "--data", (dir / "data").string(),
                                  "--harvest-every", "0", "--allow-host", "127.0.0.1"});
  const int port = announced_port(server);
  ASSERT_NE(port, 0);
  httplib::Client client("127.0.0.1", port);
  const std::string journal = R"([{"short_name":"stuck","source":"rss","api_base":")" + source.url("/feed") + R"("}])";
  ASSERT_EQ(client.Post("/config/journals", journal, "application/json")->status, 201);
  auto accepted = client.Post("/harvest");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 202) << "a harvest still running answers at once";
  auto status = client.Get("/harvest/status");
  ASSERT_TRUE(status);
  EXPECT_NE(status->body.find(R"("running":true)"), std::string::npos) << status->body;
  EXPECT_NE(status->body.find(R"("state":"harvesting")"), std::string::npos) << status->body;

  auto start = Clock::now();
  EXPECT_EQ(server.stop(SIGTERM), 0);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << "the transfer would otherwise wait a minute";
}

TEST(CompanionOperations, ABackupUnderWritesIsConsistentAndRestoresEveryAcknowledgedPush) {
  testing::TempDir dir;
  const fs::path data = dir / "data";
  testing::RunningProgram server({LUMENOR_COMPANION_BINARY, "--port", "0", "--data", data.string(), "--harvest-every", "0"});
  const int port = announced_port(server);
  ASSERT_NE(port, 0);
  std::atomic<bool> writing{true};
  std::atomic<int> acknowledged{0};
  std::thread writer([&] {
    httplib::Client client("127.0.0.1", port);
    for (int i = 0; writing; ++i) {
      auto pushed = client.Post("/sync/dev-" + std::to_string(i), sync_document("dev"), "application/json");
      if (pushed && pushed->status == 200) acknowledged = i + 1;
    }
  });
  while (acknowledged < 50) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const int before_backup = acknowledged;
  const fs::path copy = dir / "backups" / "companion-copy.db";
  fs::create_directories(copy.parent_path());
  auto backup = testing::run_program(LUMENOR_COMPANION_BINARY, {}, {"backup", copy.string(), "--data", data.string()});
  while (acknowledged < before_backup + 50) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  writing = false;
  writer.join();
  ASSERT_EQ(backup.exit_status, 0) << backup.standard_error;
  EXPECT_FALSE(fs::exists(copy.string() + "-wal")) << "the copy is one file";

  // Restored as the README says: the copy becomes companion.db of a fresh folder.
  const fs::path restored = dir / "restored";
  fs::create_directories(restored);
  fs::copy_file(copy, restored / "companion.db");
  auto storage = companion::open_sqlite_storage(restored);
  ASSERT_TRUE(storage.ok()) << storage.failure().full();
  for (int i = 0; i < before_backup; ++i) {
    auto document = storage.value()->sync_document("dev-" + std::to_string(i));
    ASSERT_TRUE(document.ok());
    EXPECT_TRUE(document->has_value()) << "dev-" << i << " was acknowledged before the backup began";
  }
  auto missing = testing::run_program(LUMENOR_COMPANION_BINARY, {}, {"backup", (dir / "x.db").string(), "--data",
                                                                     (dir / "nothing").string()});
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_NE(missing.standard_error.find("no database at"), std::string::npos) << missing.standard_error;
}

}  // namespace
}  // namespace lumenor
