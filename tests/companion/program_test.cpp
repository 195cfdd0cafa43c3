// The real lumenor-companion program, with two devices that sync through it.

#include <gtest/gtest.h>

#include <memory>

#include "app/lumenor_app.h"
#include "companion/storage.h"
#include "companion/users.h"
#include "support/http_server.h"
#include "support/process.h"
#include "support/running_program.h"
#include "support/temp_dir.h"

namespace lumenor {
namespace {

namespace fs = std::filesystem;

// Runs the built lumenor-companion program as a child process and judges it by its first line of
// output, its error text and its exit status. The sync tests start it on port 0, read the address
// it announces and give that address to applications with data folders of their own. A sync call
// only sets a request going, so each one is followed by settle, which applies the answers until
// the status text changes. The applications live in an inner block and are gone before the server
// is told to stop.
constexpr std::string_view kListening = "Listening on ";

// The origin the program announced on its first line, or "" when it did not.
std::string announced_origin(testing::RunningProgram& program) {
  auto line = program.read_line();
  if (!line || line->rfind(kListening, 0) != 0) return "";
  return line->substr(kListening.size());
}

// An application over its own data folder, talking to the server through a real worker.
std::unique_ptr<LumenorApp> open_device(const fs::path& data, const std::string& origin) {
  auto loaded = load_or_default(data);
  if (!loaded) return nullptr;
  // The cache has to be loaded first, because the next statement moves `loaded` away.
  auto cache = load_feed_cache(loaded->state, loaded->state_path);
  auto app = std::make_unique<LumenorApp>(std::move(loaded).value(), std::move(cache), start_worker({}, {}, origin));
  app->companion_url = origin;
  return app;
}

// Applies answers as they arrive until the sync status leaves `pending`; false after 30 seconds.
bool settle(LumenorApp& app, std::string_view pending) {
  // 3000 rounds of 10 ms make the 30 seconds. `pending` must equal the status text exactly,
  // ellipsis included: with any other text the loop ends at once and the caller goes on before the
  // answer is there.
  for (int waited = 0; waited < 3000 && app.sync.sync_status == pending; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    app.apply_responses();
  }
  return app.sync.sync_status != pending;
}

TEST(CompanionProgram, TwoDevicesShareReadingStateThroughTheRealServer) {
  testing::TempDir dir;
  // Port 0 lets the system pick a free port, so the real one is known only from the announced
  // line.
  testing::RunningProgram server({LUMENOR_COMPANION_BINARY, "--port", "0", "--data", (dir / "server").string()});
  const std::string origin = announced_origin(server);
  ASSERT_EQ(origin.rfind("http://127.0.0.1:", 0), 0u) << origin;
  {
    auto a = open_device(dir / "a", origin);
    auto b = open_device(dir / "b", origin);
    ASSERT_TRUE(a && b);
    a->state.feeds.push_back(FeedConfig{"Optics", "https://feeds.example/optics", {}, {}});
    a->toggle_read("p1");
    a->toggle_read("p2");
    a->toggle_star("p1");
    a->set_note("p2", "see figure 3");
    a->do_sync_push();
    ASSERT_TRUE(settle(*a, "Pushing\u2026"));
    EXPECT_EQ(a->sync.sync_status, "Push OK \u2713");

    // A pull asks for the document stored under another device's id, so b needs a's id and nothing
    // else from it.
    b->sync.peer_id_input = a->state.device_id;
    b->do_sync_pull();
    ASSERT_TRUE(settle(*b, "Pulling\u2026"));
    EXPECT_EQ(b->sync.sync_status, "Pull OK \u2713");
    EXPECT_EQ(b->sync.sync_updated_by, a->state.device_id);
    EXPECT_TRUE(parse_rfc3339(b->sync.sync_last_updated)) << b->sync.sync_last_updated;

    // The file is read from disk next, so the saves must have finished.
    b->wait_for_saves();
    auto saved = from_json<AppState>(testing::read_text(dir / "b" / "state.json"));
    ASSERT_TRUE(saved.ok()) << saved.failure().full();
    // The pulled data must be the same in memory and in the saved file. The last check makes sure
    // that b took over a's reading state but kept its own device id.
    for (const AppState* state : {&b->state, &saved.value()}) {
      EXPECT_EQ(state->read_ids, (IdSet{"p1", "p2"}));
      EXPECT_EQ(state->starred_ids, IdSet{"p1"});
      EXPECT_EQ(state->notes, (NoteMap{{"p2", "see figure 3"}}));
      EXPECT_EQ(state->feeds, a->state.feeds);
      EXPECT_EQ(state->recent_peer_ids, std::vector<std::string>{a->state.device_id});
      EXPECT_NE(state->device_id, a->state.device_id);
    }
  }
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

// The token `user add` prints alone on standard output, or "" when it failed.
std::string add_user(const fs::path& data, const std::vector<std::string>& arguments) {
  // The arguments go between the subcommand and the folder: {"--admin", "ada"} becomes `user add
  // --admin ada --data <folder>`.
  std::vector<std::string> command{LUMENOR_COMPANION_BINARY, "user", "add"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  command.insert(command.end(), {"--data", data.string()});
  testing::RunningProgram program(command);
  auto token = program.read_line();
  return program.wait_for_exit() == 0 && token ? *token : "";
}

TEST(CompanionProgram, UsersMadeOnTheCommandLineSyncWithTheTokenTheProgramSends) {
  testing::TempDir dir;
  const fs::path data = dir / "server";
  const std::string ada = add_user(data, {"--admin", "ada"});
  const std::string bob = add_user(data, {"bob"});
  ASSERT_EQ(ada.size(), 64u);
  ASSERT_EQ(bob.size(), 64u);
  EXPECT_EQ(add_user(data, {"bob"}), "") << "a name is taken once";
  // Looking for the first 32 of the token's 64 characters also catches a token that was stored cut
  // short.
  for (const auto& entry : fs::directory_iterator(data)) {
    if (!entry.is_regular_file()) continue;
    std::string bytes = testing::read_text(entry.path());
    EXPECT_EQ(bytes.find(bob.substr(0, 32)), std::string::npos) << "only hashes are kept: " << entry.path();
  }

  testing::RunningProgram server({LUMENOR_COMPANION_BINARY, "--port", "0", "--data", data.string()});
  const std::string origin = announced_origin(server);
  ASSERT_NE(origin, "");
  {
    auto laptop = open_device(dir / "laptop", origin);
    auto desk = open_device(dir / "desk", origin);
    ASSERT_TRUE(laptop && desk);
    // Once the server has users, a push without a token gets 401. The text after the prefix is
    // left open here.
    laptop->toggle_read("p1");
    laptop->do_sync_push();
    ASSERT_TRUE(settle(*laptop, "Pushing\u2026"));
    EXPECT_EQ(laptop->sync.sync_status.rfind("Push failed: server returned 401: ", 0), 0u) << laptop->sync.sync_status;

    // The same push succeeds with bob's token, and that makes the laptop's device id a key of
    // bob's.
    laptop->companion_access.token_input = bob;
    laptop->save_companion_token();
    laptop->do_sync_push();
    ASSERT_TRUE(settle(*laptop, "Pushing\u2026"));
    EXPECT_EQ(laptop->sync.sync_status, "Push OK \u2713");

    // Ada is an administrator, yet her token does not open a key that belongs to bob.
    desk->sync.peer_id_input = laptop->state.device_id;
    desk->companion_access.token_input = ada;
    desk->save_companion_token();
    desk->do_sync_pull();
    ASSERT_TRUE(settle(*desk, "Pulling\u2026"));
    EXPECT_EQ(desk->sync.sync_status,
              "Pull failed: server returned 403: the sync key " + laptop->state.device_id + " belongs to another user");

    // Ownership goes by user and not by device, so bob's token works from the desk too.
    desk->companion_access.token_input = bob;
    desk->save_companion_token();
    desk->do_sync_pull();
    ASSERT_TRUE(settle(*desk, "Pulling\u2026"));
    EXPECT_EQ(desk->sync.sync_status, "Pull OK \u2713");
    EXPECT_TRUE(desk->state.read_ids.contains("p1"));
  }
  EXPECT_EQ(server.stop(SIGTERM), 0);

  testing::RunningProgram renewed({LUMENOR_COMPANION_BINARY, "user", "token", "bob", "--data", data.string()});
  auto fresh = renewed.read_line();
  EXPECT_EQ(renewed.wait_for_exit(), 0);
  ASSERT_TRUE(fresh);
  auto storage = companion::open_sqlite_storage(data).value();
  // Storage knows tokens only by their hash, so both lookups hash the token first.
  EXPECT_FALSE(storage->user_with_token(companion::token_hash(bob)).value()) << "the old token no longer works";
  EXPECT_EQ(storage->user_with_token(companion::token_hash(*fresh)).value()->name, "bob");
}

TEST(CompanionProgram, WithoutADataFolderItUsesOneInTheUsersDataHomeAndStopsOnInterrupt) {
  testing::TempDir home;
  // env sets the variable for the server alone and leaves the test's own environment as it was.
  testing::RunningProgram server(
      {"/usr/bin/env", "XDG_DATA_HOME=" + home.path().string(), LUMENOR_COMPANION_BINARY, "--port", "0"});
  // Waiting for the announcement also makes sure the server is up before its folder is looked for.
  EXPECT_NE(announced_origin(server), "");
  EXPECT_TRUE(fs::is_directory(home / "lumenor-companion" / "releases"));
  EXPECT_EQ(server.stop(SIGINT), 0);
}

TEST(CompanionProgram, APortInUseIsReportedWithExitStatusOne) {
  // Holds its port for the whole test, so the program cannot get it.
  testing::HttpServer taken;
  testing::TempDir dir;
  // Bounded: a server that listened anyway would never exit by itself.
  auto result = testing::run_program("/usr/bin/timeout", {},
                                     {"30", LUMENOR_COMPANION_BINARY, "--port", std::to_string(taken.port()), "--data",
                                      dir.path().string()});
  // timeout passes on the program's own exit status and gives 124 when the time runs out, so a 1
  // comes from the program.
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_NE(result.standard_error.find("cannot listen on 127.0.0.1:" + std::to_string(taken.port())),
            std::string::npos)
      << result.standard_error;
}

TEST(CompanionProgram, CommandLineMistakesShowTheUsageWithExitStatusTwo) {
  // 65536 is one above the highest port, and "80x" starts with a valid number but does not end
  // there. The user commands have too few arguments, too many, or an option that does not belong
  // to them.
  const std::vector<std::string> mistakes[] = {
      {"--port"}, {"--port", "65536"}, {"--port", "80x"}, {"--port", "-1"}, {"--data", ""}, {"--verbose", "1"},
      {"user"}, {"user", "add"}, {"user", "add", "a", "b"}, {"user", "list", "x"}, {"user", "remove", "--admin", "a"},
  };
  for (const auto& arguments : mistakes) {
    // {"--port"} and {"user"} have no second element, hence the size check.
    SCOPED_TRACE(arguments.front() + " " + (arguments.size() > 1 ? arguments[1] : ""));
    auto result = testing::run_program(LUMENOR_COMPANION_BINARY, {}, arguments);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.standard_error.rfind("usage: lumenor-companion ", 0), 0u) << result.standard_error;
  }
}

}  // namespace
}  // namespace lumenor
