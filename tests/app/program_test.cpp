// The real program, started as a user would start it.

#include <gtest/gtest.h>

#include <algorithm>

#include "app/lumenor_app.h"
#include "app/persistence.h"
#include "models/records.h"
#include "platform/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace lumenor {
namespace {

TEST(Program, BrokenStateFileStopsStartUpAndIsLeftUntouched) {
  testing::TempDir dir;
  // The stray comma sits on the second line, and that is the line the error message must name.
  const std::string broken = "{\n  \"feeds\": [,]\n}\n";
  // XDG_DATA_HOME points at the temporary folder, so the program keeps its data in the lumenor
  // folder below it. Each test gets its own folder this way and never touches the user's real
  // data.
  testing::write_text(dir / "lumenor" / "state.json", broken);

  // No display is needed: the state is read before any window opens.
  auto result = testing::run_program(LUMENOR_BINARY, {"XDG_DATA_HOME=" + dir.path().string(), "DISPLAY="});

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.standard_error.rfind("Failed to start: Parsing state.json: ", 0), 0u) << result.standard_error;
  EXPECT_NE(result.standard_error.find(" at line 2 column "), std::string::npos) << result.standard_error;
  EXPECT_EQ(result.standard_error.back(), '\n');
  // One newline in total, together with the check that it comes last, means the whole report is a
  // single line.
  EXPECT_EQ(std::count(result.standard_error.begin(), result.standard_error.end(), '\n'), 1);
  // Falling back to an empty state and saving it would wipe out the user's feeds, so the file must
  // stay the same byte for byte.
  EXPECT_EQ(testing::read_text(dir / "lumenor" / "state.json"), broken);
}

TEST(Program, WithoutADisplayReportsTheWindowSystemFailure) {
  testing::TempDir dir;
  auto result = testing::run_program(LUMENOR_BINARY, {"XDG_DATA_HOME=" + dir.path().string(), "DISPLAY=",
                                                      "WAYLAND_DISPLAY="});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.standard_error.rfind("Window system error (GLFW): ", 0), 0u) << result.standard_error;
  // The prompt file exists although no window ever opened, so start-up writes it before it turns
  // to the window system.
  EXPECT_TRUE(std::filesystem::exists(dir / "lumenor" / "analysis_prompt.md"));
}

TEST(Program, ImportsAndExportsOpmlWithoutAWindow) {
  testing::TempDir dir;
  const std::vector<std::string> env = {"XDG_DATA_HOME=" + dir.path().string(), "DISPLAY=", "WAYLAND_DISPLAY="};
  testing::write_text(dir / "in.opml",
                      "<opml version=\"1.0\"><body><outline text=\"Folder\">"
                      "<outline text=\"A\" xmlUrl=\"https://a.example/rss\"/></outline></body></opml>");

  auto imported = testing::run_program(LUMENOR_BINARY, env, {"--import-opml", (dir / "in.opml").string()});
  EXPECT_EQ(imported.exit_status, 0) << imported.standard_error;
  // Parsing the saved file checks what a later start would load, not just what the import
  // reported.
  auto state = from_json<AppState>(testing::read_text(dir / "lumenor" / "state.json"));
  ASSERT_TRUE(state.ok());
  // The outline named Folder has no URL and so adds no feed; only the one nested in it does.
  ASSERT_EQ(state->feeds.size(), 1u);
  EXPECT_EQ(state->feeds[0].url, "https://a.example/rss");

  // This is a new process, so it can know the feed only from the state the import saved in the
  // data folder.
  auto exported = testing::run_program(LUMENOR_BINARY, env, {"--export-opml", (dir / "out.opml").string()});
  EXPECT_EQ(exported.exit_status, 0) << exported.standard_error;
  EXPECT_NE(testing::read_text(dir / "out.opml").find("xmlUrl=\"https://a.example/rss\""), std::string::npos);

  testing::write_text(dir / "bad.opml", "<opml><body>");
  auto refused = testing::run_program(LUMENOR_BINARY, env, {"--import-opml", (dir / "bad.opml").string()});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.standard_error.rfind("OPML import failed: ", 0), 0u) << refused.standard_error;

  // An option without its path is a usage error with status 2, distinct from the 1 of an import
  // that was tried and failed.
  EXPECT_EQ(testing::run_program(LUMENOR_BINARY, env, {"--import-opml"}).exit_status, 2);
}

// What start-up asks the worker for, from the data folder the program left.
std::vector<JobRequest> requests_at_start(const std::filesystem::path& data, std::string* status = nullptr) {
  // Builds the app inside the test process, on the folder the real program wrote to, so that its
  // requests can be read instead of carried out.
  auto loaded = load_or_default(data);
  EXPECT_TRUE(loaded.ok());
  if (!loaded) return {};
  // The test keeps the worker's end of both channels. It sends no response, so the status stays as
  // fetch_at_start left it.
  auto [job_tx, job_rx] = make_channel<JobRequest>();
  auto [response_tx, response_rx] = make_channel<JobResponse>();
  // The cache is handed over empty, so no feed counts as already fetched.
  LumenorApp app(std::move(loaded).value(), LoadedCache{data / "feeds_cache.json", {}, {}, {}},
                 std::pair{std::move(job_tx), std::move(response_rx)});
  app.fetch_at_start();
  if (status != nullptr) *status = app.status;
  // try_receive does not wait, so the list holds what had been posted by the time fetch_at_start
  // returned.
  std::vector<JobRequest> requests;
  while (auto request = job_rx.try_receive()) requests.push_back(std::move(*request));
  return requests;
}

TEST(Program, FeedsImportedWithoutAWindowAreFetchedByOneRefreshAllAtTheNextStart) {
  testing::TempDir dir;
  const std::vector<std::string> env = {"XDG_DATA_HOME=" + dir.path().string(), "DISPLAY=", "WAYLAND_DISPLAY="};
  testing::write_text(dir / "in.opml", "<opml version=\"2.0\"><body><outline text=\"A\" xmlUrl=\"https://a.example/rss\"/>"
                                       "<outline text=\"B\" xmlUrl=\"https://b.example/rss\"/></body></opml>");
  auto imported = testing::run_program(LUMENOR_BINARY, env, {"--import-opml", (dir / "in.opml").string()});
  ASSERT_EQ(imported.exit_status, 0) << imported.standard_error;

  std::string status;
  auto requests = requests_at_start(dir / "lumenor", &status);
  // One request must carry both feeds; a separate request for each would make this 2.
  ASSERT_EQ(requests.size(), 1u);
  const auto* refresh = std::get_if<job::RefreshAll>(&requests[0]);
  ASSERT_NE(refresh, nullptr);
  EXPECT_EQ(refresh->feeds.size(), 2u);
  EXPECT_EQ(status, "Refreshing: 0 of 2\u2026 (0 up to date, 0 held back by their servers)");
  // Every call builds a new app on the same folder and so stands for another start. The first one
  // has to use up whatever the import left there, or this one would refresh everything again.
  EXPECT_TRUE(requests_at_start(dir / "lumenor").empty()) << "once: later starts fetch only the selected feed";

}

TEST(Program, AnImportThatAddsNoFeedAsksForNoRefreshAtTheNextStart) {
  testing::TempDir dir;
  const std::vector<std::string> env = {"XDG_DATA_HOME=" + dir.path().string(), "DISPLAY=", "WAYLAND_DISPLAY="};
  // The feed is subscribed before the import runs, so its single outline is a duplicate. The
  // import still succeeds with status 0, although it adds nothing.
  testing::write_text(dir / "lumenor" / "state.json", R"({"feeds": [{"name": "A", "url": "https://a.example/rss"}]})");
  testing::write_text(dir / "in.opml", "<opml version=\"2.0\"><body><outline xmlUrl=\"https://a.example/rss\"/></body></opml>");
  auto imported = testing::run_program(LUMENOR_BINARY, env, {"--import-opml", (dir / "in.opml").string()});
  ASSERT_EQ(imported.exit_status, 0) << imported.standard_error;
  // This file in the data folder is what would ask the next start for a full refresh, so it must
  // not appear when there is nothing new to fetch.
  EXPECT_FALSE(std::filesystem::exists(dir / "lumenor" / std::string(kRefreshAtStartFileName)));
}

TEST(Program, UnknownArgumentsAreNamedOnStandardErrorAndTheWindowStillOpens) {
  testing::TempDir dir;
  const std::vector<std::string> env = {"XDG_DATA_HOME=" + dir.path().string(), "DISPLAY=", "WAYLAND_DISPLAY="};
  // One unknown argument and several differ in wording, "argument" against "arguments", and
  // several are listed on one line in the order given.
  const struct {
    std::vector<std::string> arguments;
    std::string note;
  } cases[] = {
      {{"--restarted"}, "Ignoring unknown argument: --restarted\n"},
      {{"-psn_0_42", "file.txt"}, "Ignoring unknown arguments: -psn_0_42 file.txt\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    auto result = testing::run_program(LUMENOR_BINARY, env, c.arguments);
    // Past the arguments the program goes on to open its window, which fails without a display.
    EXPECT_EQ(result.exit_status, 1);
    // The note must come first and the window error directly after it, with nothing in between.
    EXPECT_EQ(result.standard_error.rfind(c.note + "Window system error (GLFW): ", 0), 0u) << result.standard_error;
  }

  // Beside an OPML option they are named too, and the option does its work.
  testing::write_text(dir / "in.opml", "<opml version=\"2.0\"><body><outline xmlUrl=\"https://a.example/rss\"/></body></opml>");
  // The unknown argument stands before the option, so the option has to be recognised in a later
  // position too.
  auto imported = testing::run_program(LUMENOR_BINARY, env, {"--extra", "--import-opml", (dir / "in.opml").string()});
  EXPECT_EQ(imported.exit_status, 0);
  // The whole output is compared, so a successful import adds no message of its own to standard
  // error.
  EXPECT_EQ(imported.standard_error, "Ignoring unknown argument: --extra\n");
}

TEST(Program, ImportIsRefusedWhileARunningProgramHoldsTheDataFolder) {
  testing::TempDir dir;
  const std::vector<std::string> env = {"XDG_DATA_HOME=" + dir.path().string(), "DISPLAY=", "WAYLAND_DISPLAY="};
  // A known content makes it visible if the refused import writes to the state after all.
  testing::write_text(dir / "lumenor" / "state.json", "{}");
  testing::write_text(dir / "in.opml", "<opml version=\"2.0\"><body><outline xmlUrl=\"https://a.example/rss\"/></body></opml>");
  {
    // The lock a running program holds on its folder for its whole life.
    auto running = platform::FileLock::try_lock(dir / "lumenor" / std::string(kInstanceLockFileName));
    // The lock lasts until the inner block closes. The refused import and the export must run
    // inside that block, and the final import after it.
    ASSERT_TRUE(running.has_value());
    auto refused = testing::run_program(LUMENOR_BINARY, env, {"--import-opml", (dir / "in.opml").string()});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.standard_error.rfind("OPML import failed: Lumenor is running on ", 0), 0u) << refused.standard_error;
    EXPECT_EQ(testing::read_text(dir / "lumenor" / "state.json"), "{}");
    // Writing the feeds out changes nothing, so it goes ahead.
    EXPECT_EQ(testing::run_program(LUMENOR_BINARY, env, {"--export-opml", (dir / "out.opml").string()}).exit_status, 0);
  }
  // The same command with the same file now succeeds, which shows that the lock alone caused the
  // refusal.
  auto imported = testing::run_program(LUMENOR_BINARY, env, {"--import-opml", (dir / "in.opml").string()});
  EXPECT_EQ(imported.exit_status, 0) << imported.standard_error;
  EXPECT_NE(testing::read_text(dir / "lumenor" / "state.json").find("https://a.example/rss"), std::string::npos);
}

TEST(Program, AStateFileLargerThan64MiBIsRefusedBeforeItIsRead) {
  testing::TempDir dir;
  const auto state = dir / "lumenor" / "state.json";
  // Start from a valid state, so that the size is the only reason to refuse the file.
  testing::write_text(state, "{}");
  // A sparse gigabyte: read whole it would take gigabytes and minutes.
  std::filesystem::resize_file(state, std::uintmax_t{1} << 30);
  auto result = testing::run_program(LUMENOR_BINARY, {"XDG_DATA_HOME=" + dir.path().string(), "DISPLAY="});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.standard_error, "Failed to start: Reading " + quoted_path(state) +
                                       ": the file is larger than 64 MiB and is not read\n");
  // The refused file must be neither cut short nor replaced by a fresh state.
  EXPECT_EQ(std::filesystem::file_size(state), std::uintmax_t{1} << 30);

  // One of exactly 64 MiB is read (and here fails to parse).
  std::filesystem::resize_file(state, kMaxStateFileBytes);
  result = testing::run_program(LUMENOR_BINARY, {"XDG_DATA_HOME=" + dir.path().string(), "DISPLAY="});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.standard_error.rfind("Failed to start: Parsing state.json: ", 0), 0u) << result.standard_error;
}

}  // namespace
}  // namespace lumenor
