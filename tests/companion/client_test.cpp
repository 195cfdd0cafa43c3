// The program's companion requests answered by the companion server.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "companion/local_companion.h"
#include "companion/storage.h"
#include "models/companion_json.h"
#include "support/process.h"
#include "worker/companion.h"
#include "platform/program.h"
#include "worker/self_update.h"

namespace lumenor {
namespace {

class ClientAndServer : public ::testing::Test {
 protected:
  template <class Answer>
  static std::string error_of(const Answer& answer) {
    // Folds success and failure into one string, so a test can compare an expected error directly
    // and an unexpected success shows up as "(ok)".
    return answer.result.ok() ? "(ok)" : answer.result.failure().full();
  }

  // Declared first so the client's connections close before the server stops.
  testing::LocalCompanion companion_;
  HttpClient client_;
};

// Derives the name from short_name before short_name is moved from; swapping those two lines would
// build the name from a moved-from string.
JournalConfig journal(std::string short_name, std::string source = "crossref") {
  JournalConfig config;
  config.name = "Journal " + short_name;
  config.short_name = std::move(short_name);
  config.source = std::move(source);
  config.issn = "1234-5678";
  config.arxiv_categories = {"cs.DL"};
  return config;
}

TEST_F(ClientAndServer, JournalsGoThroughAddListUpdateAndDelete) {
  auto added = add_journals(client_, companion_.url(), {journal("a"), journal("b", "arxiv")});
  ASSERT_TRUE(added.result.ok()) << error_of(added);
  EXPECT_EQ(added.result.value(), std::make_pair(std::uint64_t{2}, std::uint64_t{2}));
  auto listed = fetch_journals(client_, companion_.url());
  ASSERT_TRUE(listed.result.ok()) << error_of(listed);
  // Whole configurations are compared, in the order they were added, so a field lost in JSON or in
  // storage on the way through the server fails here.
  EXPECT_EQ(listed.result.value(), (std::vector<JournalConfig>{journal("a"), journal("b", "arxiv")}));

  // The request names the stored journal, gives its replacement, and repeats the journal exactly
  // as the listing returned it. The answer is the new short name.
  auto updated = update_journal(client_, companion_.url(), {"a", journal("a2"), journal("a")});
  EXPECT_EQ(updated.result.value(), "a2");
  // "b" is still stored at this point, so adding it again must be refused; the delete that follows
  // depends on it being there.
  EXPECT_EQ(error_of(add_journals(client_, companion_.url(), {journal("b")})),
            "Conflict \u2014 short_name already exists: duplicate: b");
  EXPECT_EQ(delete_journal(client_, companion_.url(), "b").result.value(), "b");
  EXPECT_EQ(error_of(delete_journal(client_, companion_.url(), "b")),
            "Server error 404 Not Found: no journal with short_name b");
  // The rename replaced "a" instead of adding a second journal, and neither the refused add nor
  // the failed delete left anything behind.
  EXPECT_EQ(fetch_journals(client_, companion_.url()).result.value(), std::vector<JournalConfig>{journal("a2")});
}

TEST_F(ClientAndServer, NotionNamesAreCheckedAndPushesSavedLocally) {
  // The server looks names up in this file in its data folder, so the known name must be written
  // before the first check.
  testing::write_text(companion_.data() / "notion_users.txt", "Ada Lovelace\n");
  EXPECT_EQ(check_notion_user(client_, companion_.url(), {"Ada Lovelace"}).result.value(), "Ada Lovelace");
  EXPECT_EQ(error_of(check_notion_user(client_, companion_.url(), {"Eve"})), "user not found: no Notion user named Eve");

  NotionPushPayload payload{"id-1", "On Light", "https://doi.org/10.1/x", "Optics", "Abstract", {"Ada", "Bob"},
                            "2024-05-01T08:30:00+00:00", "10.1/x", "Ada Lovelace"};
  auto pushed = push_to_notion(client_, companion_.url(), {"id-1", payload});
  EXPECT_EQ(pushed.result.value(), "Saved locally (Notion not configured): On Light");
  // Opens the server's database directly, so the check covers what was stored and not just the
  // reply's wording.
  auto records = companion::open_sqlite_storage(companion_.data()).value()->notion_records();
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(records.value()[0].payload, to_json(payload));
}

// A release published the way the README says: signed with sign-release and
// put in the server's releases folder, then offered and installed.
TEST_F(ClientAndServer, AReleaseSignedWithTheToolIsOfferedAndInstalled) {
  namespace fs = std::filesystem;
  // The server's data folder holds what is published, while the work folder holds the key, the
  // installed program and the temporary files, as on two separate machines.
  const fs::path releases = companion_.data() / "releases";
  const fs::path work = companion_.temp() / "work";
  fs::create_directories(releases);
  fs::create_directories(work / "tmp");
  const std::string key_file = (work / "release.key").string();
  const fs::path release = releases / "lumenor-9.0.0-linux-x86_64";
  // The copy must be in place before signing, because the tool signs the file it is given. The
  // target is a small real program, so the installed result can be started later.
  fs::copy_file(LUMENOR_UPDATE_TARGET, release);
  ASSERT_EQ(testing::run_program(LUMENOR_SIGN_RELEASE, {}, {"--generate", key_file}).exit_status, 0);
  // The tag and file name given to the signing tool are the ones latest.json announces, not the
  // longer name the file has on disk.
  ASSERT_EQ(testing::run_program(LUMENOR_SIGN_RELEASE, {},
                                 {"--key", key_file, "--tag", "v9.0.0", "--filename", "lumenor", release.string()})
                .exit_status,
            0);
  testing::write_text(releases / "latest.json",
                      R"({"tag":"v9.0.0","assets":[{"platform":"linux-x86_64","filename":"lumenor",)"
                      R"("url":"/releases/lumenor-9.0.0-linux-x86_64"}]})");

  // std::get throws if the answer is any other kind, which fails the test before the offer is
  // used.
  auto offered = std::get<answer::UpdateAvailable>(check_for_update(client_, companion_.url()));
  EXPECT_EQ(offered.tag, "v9.0.0");
  // latest.json holds a path relative to the server; the client must hand back a full address.
  EXPECT_EQ(offered.url, companion_.url() + "/releases/lumenor-9.0.0-linux-x86_64");

  const fs::path program = work / "lumenor";
  // Recognisable text stands in for the old program, so its later move to lumenor.old can be
  // checked byte for byte.
  testing::write_text(program, "the running program");
  fs::permissions(program, fs::perms::owner_all);
  const fs::path marker = work / "started.txt";
  auto key = parse_secret_key(testing::read_text(key_file));
  ASSERT_TRUE(key.ok());
  // The plan accepts only the public half of the key generated above, so the install depends on
  // that key's signature.
  UpdatePlan plan{companion_.url(), offered.url,          offered.filename, offered.tag,
                  program,           {public_key_of(*key)}, work / "tmp"};
  auto installed = install_update(plan);
  ASSERT_TRUE(installed.ok()) << installed.failure().full();
  auto started = platform::start_program(program, {marker.string()});
  ASSERT_TRUE(started.ok()) << started.failure().full();
  int status = 0;
  // Waiting for the child to exit ensures the marker is complete before it is read, and leaves no
  // zombie process.
  ASSERT_EQ(waitpid(*started, &status, 0), *started);
  // The started program writes its first argument and a newline to the file that argument names,
  // which shows that the new program ran and received its arguments.
  EXPECT_EQ(testing::read_text(marker), marker.string() + "\n");
  EXPECT_EQ(testing::read_text(program), testing::read_text(release));
  EXPECT_EQ(testing::read_text(work / "lumenor.old"), "the running program");
}

}  // namespace
}  // namespace lumenor
