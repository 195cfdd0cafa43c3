// Self-update: the release check against scripted servers on 127.0.0.1, and
// whole installations of a signed test program in a temporary folder.

#include "worker/self_update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <functional>
#include <map>
#include <mutex>

#include "models/overloaded.h"
#include "platform/program.h"
#include "support/http_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "worker/worker.h"

namespace lumenor {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(ParseVer, ReadsUpToThreeUnsignedNumbersAndCountsTheRestAsZero) {
  const std::pair<const char*, VersionTriple> cases[] = {
      {"1.2.3", {1, 2, 3}},
      {"+1.+2.+3", {1, 2, 3}},
      {"1.0", {1, 0, 0}},
      {"7", {7, 0, 0}},
      {"", {0, 0, 0}},
      {"1..3", {1, 0, 3}},
      {"0.2.62.1", {0, 2, 0}},
      {"0.2.62-beta", {0, 2, 0}},
      {"-1.2.3", {0, 2, 3}},
      {" 1.2.3", {0, 2, 3}},
      {"+.1.x", {0, 1, 0}},
      {"4294967295.0.1", {4294967295u, 0, 1}},
      {"4294967296.1.1", {0, 1, 1}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_ver(text), expected) << text;
}

std::string describe(const JobResponse& response) {
  return std::visit(Overloaded{
                        [](const answer::UpdateAvailable& a) { return "available " + a.url + " " + a.filename + " " + a.tag; },
                        [](const answer::UpToDate&) { return std::string("up to date"); },
                        [](const answer::UpdateCheckFailed& f) { return "failed: " + f.message; },
                        [](const auto&) { return std::string("another answer"); },
                    },
                    response);
}

std::string release_json(const std::string& tag, const std::string& assets) {
  return R"({"tag": ")" + tag + R"(", "name": "ignored", "assets": [)" + assets + "]}";
}

std::string asset_json(const std::string& platform, const std::string& filename) {
  return R"({"platform": ")" + platform + R"(", "filename": ")" + filename + R"(", "url": "/releases/)" + filename +
         R"(", "size": 1})";
}

// A companion server whose /releases/latest answers what the test sets.
class UpdateCheck : public ::testing::Test {
 protected:
  UpdateCheck() {
    server_.routes().Get("/releases/latest", [this](const httplib::Request&, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      response.status = status_;
      response.set_content(body_, content_type_);
    });
  }

  std::string check(int status, std::string body, std::string content_type = "application/json") {
    {
      std::lock_guard lock(mutex_);
      status_ = status;
      body_ = std::move(body);
      content_type_ = std::move(content_type);
    }
    return describe(check_for_update(client_, server(), "0.2.62"));
  }
  std::string check(std::string body) { return check(200, std::move(body)); }
  std::string server() const { return server_.url(""); }

  std::mutex mutex_;
  int status_ = 200;
  std::string body_, content_type_;
  testing::HttpServer server_;
  HttpClient client_;
};

TEST_F(UpdateCheck, EveryTagIsComparedWithTheRunningVersionNumberByNumber) {
  const std::pair<const char*, bool> tags[] = {
      {"v0.3.0", true},        {"0.2.62", false},  {"v0.2.100", true}, {"1.0", true},       {"0.2.62-beta", false},
      {"vv0.3.0", true},       {"V0.3.0", true},   {"0.2.62.1", false}, {"", false},        {"v0.2.61", false},
  };
  for (const auto& [tag, newer] : tags) {
    const std::string expected =
        newer ? "available " + server() + "/releases/lumenor lumenor " + tag : std::string("up to date");
    EXPECT_EQ(check(release_json(tag, asset_json("linux-x86_64", "lumenor"))), expected) << tag;
  }
}

TEST_F(UpdateCheck, ANewerReleaseWithoutAnAssetForThisPlatformFailsTheCheck) {
  EXPECT_EQ(check(release_json("v0.3.0", asset_json("windows-x86_64", "Lumenor.exe"))),
            "failed: no asset for platform linux-x86_64");
  EXPECT_EQ(check(release_json("v0.2.0", "")), "up to date") << "an older release needs no asset";
}

TEST_F(UpdateCheck, TheFirstOfTwoAssetsForThisPlatformIsOffered) {
  const std::string assets = asset_json("windows-x86_64", "Lumenor.exe") + "," + asset_json("linux-x86_64", "first") +
                             "," + asset_json("linux-x86_64", "second");
  EXPECT_EQ(check(release_json("v0.3.0", assets)), "available " + server() + "/releases/first first v0.3.0");
}

TEST_F(UpdateCheck, AReplyThatIsNotAReleaseFailsWithTheDecodingMessageWhateverItsStatus) {
  const std::pair<int, std::string> replies[] = {
      {502, "<html><body>Bad gateway</body></html>"},
      {200, R"({"tag": "v0.3.0"})"},
      {200, R"({"tag": "v0.3.0", "assets": [{"platform": "linux-x86_64", "filename": "lumenor"}]})"},
      {200, release_json("v0.3.0", "").substr(0, 20)},
  };
  for (const auto& [status, body] : replies) {
    EXPECT_THAT(check(status, body, "text/html"), HasSubstr("failed: could not read the release: ")) << body;
  }
  EXPECT_EQ(check(404, release_json("v0.3.0", asset_json("linux-x86_64", "lumenor"))),
            "available " + server() + "/releases/lumenor lumenor v0.3.0")
      << "the status is not examined";
}

TEST(UpdateCheckUnreachable, FailsWithTheHttpClientsMessage) {
  HttpClient client;
  std::string server = testing::refused_url();
  server.resize(server.rfind('/'));
  auto response = check_for_update(client, server, "0.2.62");
  ASSERT_TRUE(std::holds_alternative<answer::UpdateCheckFailed>(response)) << describe(response);
  EXPECT_THAT(std::get<answer::UpdateCheckFailed>(response).message, HasSubstr("connect"));
}

TEST_F(UpdateCheck, TheWorkerAnswersCheckForUpdateWithTheCheck) {
  check(release_json("v99.0.0", asset_json("linux-x86_64", "lumenor")));
  EXPECT_EQ(describe(perform_job(client_, job::CheckForUpdate{}, server())),
            "available " + server() + "/releases/lumenor lumenor v99.0.0");
}

TEST(CompanionDownload, OnlyTheCompanionOriginFollowedByAPathIsAccepted) {
  const std::string origin = "http://127.0.0.1:8765";
  const std::pair<const char*, bool> urls[] = {
      {"http://127.0.0.1:8765/releases/lumenor", true},
      {"http://127.0.0.1:8765/", true},
      {"http://127.0.0.1:8765", false},
      {"http://127.0.0.1:8765@evil.example/releases/lumenor", false},
      {"http://127.0.0.1:87650/releases/lumenor", false},
      {"https://127.0.0.1:8765/releases/lumenor", false},
      {"http://evil.example/releases/lumenor", false},
      {"/releases/lumenor", false},
  };
  for (const auto& [url, accepted] : urls) EXPECT_EQ(is_companion_download(origin, url), accepted) << url;
}

TEST(ReleaseKeys, UpToTwoHexKeysAreReadAndAnythingElseIsRefused) {
  const std::string a = to_hex(generate_release_key()->public_key);
  const std::string b = to_hex(generate_release_key()->public_key);
  const std::pair<std::string, std::size_t> valid[] = {{"", 0}, {a, 1}, {a + ";" + b, 2}, {" " + a + " , " + b + " ", 2}};
  for (const auto& [text, count] : valid) {
    auto keys = parse_release_keys(text);
    ASSERT_TRUE(keys.ok()) << text;
    EXPECT_EQ(keys->size(), count) << text;
  }
  EXPECT_EQ(to_hex(parse_release_keys(b + "," + a)->front()), b);
  for (const std::string& text : {a + ";" + b + ";" + a, a.substr(2), a.substr(1) + "g"}) {
    EXPECT_FALSE(parse_release_keys(text).ok()) << text;
  }
}

TEST(UpdateFailureLine, CarriesTheWholeChainOfCauses) {
  EXPECT_EQ(update_failure_line(Failure::of("Connection refused").context("could not download http://x/y")),
            "auto-update failed: could not download http://x/y: Connection refused\n");
}

const std::string kOldProgram = "the program as it was before the update";

// A "running" program in a temporary folder, and a companion server offering
// the test program, signed, as its newer release.
class Install : public ::testing::Test {
 protected:
  Install() {
    fs::create_directory(temporary_root_);
    serve_signed_release();
    for (auto* server : {&server_, &elsewhere_}) {
      server->routes().Get(R"(/releases/(.+))", [this, server](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex_);
        // Only the companion server redirects; the other host serves the same files.
        if (auto moved = redirects_.find(request.path); server == &server_ && moved != redirects_.end()) {
          response.set_redirect(moved->second, 302);
          return;
        }
        auto found = served_.find(request.path);
        if (found == served_.end()) {
          response.status = 404;
        } else {
          response.set_content(found->second, "application/octet-stream");
        }
      });
    }
    testing::write_text(program_, kOldProgram);
    fs::permissions(program_, kProgramMode);
  }

  void serve_signed_release(const std::string& bytes = testing::read_text(LUMENOR_UPDATE_TARGET)) {
    std::lock_guard lock(mutex_);
    new_program_ = bytes;
    served_ = {{"/releases/lumenor-linux", bytes}, {"/releases/lumenor-linux.sig", signed_statement(kTag, bytes)}};
    redirects_.clear();
  }
  std::string signed_statement(const std::string& tag, const std::string& bytes, std::string platform = "linux-x86_64",
                               const ReleaseSecretKey* key = nullptr, std::string filename = "lumenor") const {
    return *sign_release(statement_of(tag, std::move(platform), std::move(filename), bytes), key ? *key : key_.secret_key);
  }
  // Serves a statement that names `filename` for the file being served.
  void sign_filename(const std::string& filename) {
    change_served("/releases/lumenor-linux.sig", [&](std::string& sig) {
      sig = signed_statement(kTag, new_program_, "linux-x86_64", nullptr, filename);
    });
  }
  void redirect(const std::string& path, const std::string& to) {
    std::lock_guard lock(mutex_);
    redirects_[path] = to;
  }
  void change_served(const std::string& path, const std::function<void(std::string&)>& change) {
    std::lock_guard lock(mutex_);
    change(served_[path]);
  }
  void stop_serving(const std::string& path) {
    std::lock_guard lock(mutex_);
    served_.erase(path);
  }

  UpdatePlan plan() const {
    return UpdatePlan{server_.url(""), server_.url("/releases/lumenor-linux"), "lumenor", kTag, program_,
                      {rotated_out_.public_key, key_.public_key}, temporary_root_};
  }

  // Waits for the started program; true when it ended with status 0.
  static bool finished_well(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // The one private folder an installation made, holding its downloaded copy.
  fs::path private_folder() const {
    std::vector<fs::path> folders(fs::directory_iterator(temporary_root_), fs::directory_iterator{});
    return folders.size() == 1 ? folders.front() : fs::path();
  }

  static constexpr fs::perms kProgramMode = static_cast<fs::perms>(0751);
  static constexpr const char* kTag = "v0.3.0";
  testing::TempDir dir_;
  fs::path program_ = dir_ / "lumenor";
  fs::path previous_ = dir_ / "lumenor.old";
  fs::path marker_ = dir_ / "started-with.txt";
  fs::path temporary_root_ = dir_ / "tmp";
  ReleaseKeyPair key_ = *generate_release_key();
  ReleaseKeyPair rotated_out_ = *generate_release_key();
  std::mutex mutex_;
  std::string new_program_;
  std::map<std::string, std::string> served_;
  std::map<std::string, std::string> redirects_;
  testing::HttpServer server_;
  testing::HttpServer elsewhere_;
};

TEST_F(Install, ReplacesTheProgramKeepsTheOldFileAndTheNewOneStartsWithTheArguments) {
  testing::write_text(previous_, "an earlier update's leftover");
  auto installed = install_update(plan());
  ASSERT_TRUE(installed.ok()) << installed.failure().full();
  auto started = platform::start_program(program_, {marker_.string(), "two words", "--flag"});
  ASSERT_TRUE(started.ok()) << started.failure().full();
  ASSERT_TRUE(finished_well(*started));

  EXPECT_EQ(testing::read_text(marker_), marker_.string() + "\ntwo words\n--flag\n");
  EXPECT_EQ(testing::read_text(program_), new_program_);
  EXPECT_EQ(fs::status(program_).permissions(), kProgramMode);
  EXPECT_EQ(testing::read_text(previous_), kOldProgram);
  const fs::path folder = private_folder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
  EXPECT_EQ(testing::read_text(folder / "lumenor"), new_program_) << "the downloaded copy stays";
}

TEST_F(Install, AFileNameWithDirectoryPartsIsWrittenOnlyInsideTheNewPrivateFolder) {
  const fs::path victim = dir_ / "victim";
  testing::write_text(victim, "not to be overwritten");
  UpdatePlan update = plan();
  update.filename = "../victim";
  sign_filename(update.filename);
  auto installed = install_update(update);
  ASSERT_TRUE(installed.ok()) << installed.failure().full();

  testing::write_text(program_, kOldProgram);
  update.filename = victim.string();
  sign_filename(update.filename);
  installed = install_update(update);
  ASSERT_TRUE(installed.ok()) << installed.failure().full();

  EXPECT_EQ(testing::read_text(victim), "not to be overwritten");
  EXPECT_FALSE(fs::exists(temporary_root_ / "victim"));
  for (const auto& folder : fs::directory_iterator(temporary_root_)) {
    EXPECT_EQ(testing::read_text(folder.path() / "victim"), new_program_);
  }
}

TEST_F(Install, TamperedOrMisdirectedUpdatesFailBeforeAnythingIsWritten) {
  const ReleaseKeyPair stranger = *generate_release_key();
  struct Case {
    const char* what;
    std::function<void(UpdatePlan&)> tamper;
    std::string cause;
  };
  const Case cases[] = {
      {"one flipped byte in the file",
       [&](UpdatePlan&) { change_served("/releases/lumenor-linux", [](std::string& bytes) { bytes[bytes.size() / 2] ^= 1; }); },
       "the update is not authentic: the signed sha256 is "},
      {"a signature by another key",
       [&](UpdatePlan&) {
         change_served("/releases/lumenor-linux.sig",
                       [&](std::string& sig) { sig = signed_statement(kTag, new_program_, "linux-x86_64", &stranger.secret_key); });
       },
       "the update is not authentic: the signature was not made by a trusted release key"},
      {"a missing signature", [&](UpdatePlan&) { stop_serving("/releases/lumenor-linux.sig"); },
       "the update has no signature: could not download "},
      {"a malformed signature",
       [&](UpdatePlan&) {
         change_served("/releases/lumenor-linux.sig", [](std::string& sig) { sig.replace(sig.find("signature ") + 10, 2, "zz"); });
       },
       "the update is not authentic: the signature is not 128 hexadecimal characters"},
      {"a signed statement edited afterwards",
       [&](UpdatePlan&) {
         change_served("/releases/lumenor-linux.sig", [](std::string& sig) { sig.replace(sig.find("v0.3.0"), 6, "v0.4.0"); });
       },
       "the update is not authentic: the signature was not made by a trusted release key"},
      {"an older signed release republished under a newer tag",
       [&](UpdatePlan&) {
         change_served("/releases/lumenor-linux.sig", [&](std::string& sig) { sig = signed_statement("v0.2.0", new_program_); });
       },
       "the update is not authentic: the signed tag is v0.2.0, not v0.3.0"},
      {"another platform's release",
       [&](UpdatePlan&) {
         change_served("/releases/lumenor-linux.sig",
                       [&](std::string& sig) { sig = signed_statement(kTag, new_program_, "windows-x86_64"); });
       },
       "the update is not authentic: the signed platform is windows-x86_64, not linux-x86_64"},
      {"a statement of other bytes",
       [&](UpdatePlan&) {
         change_served("/releases/lumenor-linux.sig", [&](std::string& sig) { sig = signed_statement(kTag, "other bytes"); });
       },
       "the update is not authentic: the signed sha256 is "},
      {"a file name other than the one offered", [](UpdatePlan& update) { update.filename = "lumenor-0.3.0"; },
       "the update is not authentic: the signed file is lumenor, not lumenor-0.3.0"},
      {"a download redirected to another host",
       [&](UpdatePlan&) {
         redirect("/releases/lumenor-linux", elsewhere_.url("/releases/lumenor-linux"));
       },
       "could not download " + server_.url("/releases/lumenor-linux") + ": server returned 302 Found"},
      {"a signature redirected to another host",
       [&](UpdatePlan&) {
         redirect("/releases/lumenor-linux.sig", elsewhere_.url("/releases/lumenor-linux.sig"));
       },
       "the update has no signature: could not download " + server_.url("/releases/lumenor-linux.sig") +
           ": server returned 302 Found"},
      {"a status outside 200 to 299", [&](UpdatePlan&) { stop_serving("/releases/lumenor-linux"); },
       "server returned 404 Not Found"},
      {"a download URL on another host",
       [&](UpdatePlan& update) { update.url = elsewhere_.url("/releases/lumenor-linux"); },
       "is not on the companion server"},
      {"a file name that is only \"..\"", [](UpdatePlan& update) { update.filename = "releases/.."; },
       "has no final component"},
      {"a file name that ends in a folder", [](UpdatePlan& update) { update.filename = "releases/"; },
       "has no final component"},
      {"a build that trusts no key", [](UpdatePlan& update) { update.trusted_keys.clear(); },
       "this build trusts no release key"},
  };
  for (const Case& tampered : cases) {
    serve_signed_release();
    UpdatePlan update = plan();
    tampered.tamper(update);
    auto installed = install_update(update);
    ASSERT_FALSE(installed.ok()) << tampered.what;
    EXPECT_THAT(installed.failure().full(), HasSubstr(tampered.cause)) << tampered.what;
    EXPECT_EQ(testing::read_text(program_), kOldProgram) << tampered.what;
    EXPECT_EQ(fs::status(program_).permissions(), kProgramMode) << tampered.what;
    EXPECT_FALSE(fs::exists(previous_)) << tampered.what;
    EXPECT_TRUE(fs::is_empty(temporary_root_)) << tampered.what << ": nothing is written before verification";
  }
}

TEST_F(Install, ANewProgramThatCannotStartStaysInPlaceWithTheOldOneBesideIt) {
  serve_signed_release("signed, but not a program");
  ASSERT_TRUE(install_update(plan()).ok());
  auto started = platform::start_program(program_, {});
  ASSERT_FALSE(started.ok());
  EXPECT_THAT(started.failure().full(), HasSubstr("could not start " + program_.string()));
  EXPECT_EQ(testing::read_text(program_), "signed, but not a program");
  EXPECT_EQ(testing::read_text(previous_), kOldProgram);
}

TEST(SignRelease, MakesAPrivateKeyFileAndSignaturesThatVerifyWithItsPublicKey) {
  testing::TempDir dir;
  const std::string key = (dir / "release.key").string();
  const std::string file = (dir / "lumenor").string();
  testing::write_text(file, "release bytes");

  EXPECT_EQ(testing::run_program(LUMENOR_SIGN_RELEASE, {}, {"--generate", key}).exit_status, 0);
  EXPECT_EQ(fs::status(key).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  const std::string key_text = testing::read_text(key);
  EXPECT_EQ(testing::run_program(LUMENOR_SIGN_RELEASE, {}, {"--generate", key}).exit_status, 1);
  EXPECT_EQ(testing::read_text(key), key_text) << "an existing key file is never overwritten";

  auto secret = parse_secret_key(key_text);
  ASSERT_TRUE(secret.ok());
  const std::vector<ReleasePublicKey> keys = {public_key_of(*secret)};
  struct Case {
    std::vector<std::string> options;
    ReleaseStatement statement;
  };
  const Case cases[] = {
      {{"--tag", "v1.0.0"}, statement_of("v1.0.0", "linux-x86_64", "lumenor", "release bytes")},
      {{"--tag", "v1.0.1", "--filename", "lumenor-bin", "--platform", "windows-x86_64"},
       statement_of("v1.0.1", "windows-x86_64", "lumenor-bin", "release bytes")},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments = {"--key", key};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    arguments.push_back(file);
    EXPECT_EQ(testing::run_program(LUMENOR_SIGN_RELEASE, {}, arguments).exit_status, 0);
    auto verified = verify_release(testing::read_text(file + ".sig"), c.statement, keys);
    EXPECT_TRUE(verified.ok()) << verified.failure().full();
  }
  EXPECT_EQ(testing::run_program(LUMENOR_SIGN_RELEASE, {}, {"--key", key}).exit_status, 2);
  EXPECT_EQ(testing::run_program(LUMENOR_SIGN_RELEASE, {}, {"--key", key, file}).exit_status, 2) << "no tag";
  EXPECT_EQ(testing::run_program(LUMENOR_SIGN_RELEASE, {}, {"--key", key, "--tag", "v1\nv2", file}).exit_status, 1);
}

}  // namespace
}  // namespace lumenor
