// A journal configured in the program's window yields articles in the reader:
// the companion harvests a source served by a local fake Crossref API,
// "Subscribe" adds the harvested feed, and its articles appear as cards.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "companion/local_companion.h"
#include "support/app_fixture.h"
#include "support/headless_imgui.h"
#include "support/http_server.h"
#include "ui/journals.h"
#include "ui/panels.h"
#include "worker/worker.h"

namespace lumenor {
namespace {

// A fake API, a companion server and the program's windows run together in one process. Simulated
// clicks and typing add a journal pointing at the fake API, the companion harvests it, and the
// subscribed feed must come back through the worker as cards. Drawing a frame also applies the
// worker's answers, so nothing advances unless frames are drawn.
const char* kWorks = R"({"status":"ok","message":{"next-cursor":"end","items":[
  {"DOI":"10.7777/first","title":["First Harvest"],"published":{"date-parts":[[2024,6,2]]},
   "abstract":"<jats:p>Seen in the reader.</jats:p>"},
  {"DOI":"10.7777/second","title":["Second Harvest"],"published":{"date-parts":[[2024,6,1]]}}]}})";

class Journey : public ::testing::Test {
 protected:
  static companion::ServerSettings scheduled() {
    companion::ServerSettings settings;
    settings.harvest.every = std::chrono::hours(1);
    settings.harvest.outbound.allowed_hosts = {"127.0.0.1"};  // the stand-in of Crossref
    return settings;
  }

  Journey() : fixture_(start_worker({}, {}, companion_.url())) {
    fixture_.app.companion_url = companion_.url();
    ImGui::GetIO().DisplaySize = ImVec2(1280, 900);
    // Cursor "*" gets both works and the cursor "end"; asking again with "end" gets an empty list,
    // which finishes the harvest.
    api_.routes().Get("/journals/1111-2222/works", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content(request.get_param_value("cursor") == "*" ? kWorks : R"({"message":{"items":[]}})",
                           "application/json");
    });
  }

  void draw() {
    // Answers are applied before drawing, so the same frame shows them.
    fixture_.app.apply_responses();
    ui::show_central_panel(fixture_.app);
    ui::show_journals_window(fixture_.app);
  }
  bool click(std::string_view id) { return imgui_.click(id, [this] { draw(); }); }
  void type_into(std::string_view field, std::string_view text) {
    // The click puts the focus in the field. A failed assertion leaves this helper only, not the
    // test that called it.
    ASSERT_TRUE(click(field)) << field;
    imgui_.type(text, [this] { draw(); });
  }
  // Draws frames until `done` holds, for 10 seconds at most.
  template <class Done>
  bool frames_until(Done&& done) {
    for (int frame = 0; frame < 1000; ++frame) {
      imgui_.frame([this] { draw(); });
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Order matters: fixture_ is built from companion_.url(), and api_ is destroyed after the
  // companion that harvests from it.
  testing::HttpServer api_;
  testing::LocalCompanion companion_{scheduled()};
  testing::AppFixture fixture_;
  testing::HeadlessImGui imgui_;
};

TEST_F(Journey, AJournalAddedInTheWindowIsHarvestedSubscribedAndReadAsCards) {
  LumenorApp& app = fixture_.app;
  app.journal_window.show_journals = true;
  imgui_.frame([this] { draw(); });
  type_into("jw:field:name", "Harvest Letters");
  type_into("jw:field:short_name", "hl");
  type_into("jw:field:api_base", api_.url(""));
  type_into("jw:field:issn", "1111-2222");
  ASSERT_TRUE(click("jw:add"));
  ASSERT_TRUE(click("jw:submit"));
  // The harvest below names the journal "hl", so wait until the list shows it was added.
  ASSERT_TRUE(frames_until([&] { return !app.journal_window.journals.empty(); })) << app.journal_window.journals_status;

  // Adding started a harvest; asking for one waits for it and runs one more.
  auto harvested = companion_.client().Post("/harvest/hl", "", "text/plain");
  ASSERT_TRUE(harvested);
  ASSERT_EQ(harvested->body, "hl: 2 article(s)\n");

  ASSERT_TRUE(click("jw:subscribe:hl"));
  ASSERT_EQ(app.state.feeds.size(), 1u);
  EXPECT_EQ(app.state.feeds[0].name, "Harvest Letters");
  ASSERT_TRUE(frames_until([&] { return imgui_.has("notion:https://doi.org/10.7777/second"); })) << app.status;
  EXPECT_TRUE(imgui_.has("notion:https://doi.org/10.7777/first"));
}

// Applies answers until `done` holds, for 10 seconds at most; every sync status
// shown on the way is kept in `seen`.
template <class Done>
bool answered_until(LumenorApp& app, std::vector<std::string>& seen, Done&& done) {
  for (int wait = 0; wait < 1000; ++wait) {
    app.apply_responses();
    if (seen.empty() || seen.back() != app.sync.sync_status) seen.push_back(app.sync.sync_status);
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(Journey, TheFirstSyncUnderANotionNameStoresTheStateAndAnotherDeviceReceivesIt) {
  LumenorApp& first = fixture_.app;
  first.state.device_id = "device-a";
  first.state.notion_assignee = "Ada";
  first.state.feeds = {FeedConfig{"Letters", "https://letters.example/rss", {}, {}}};
  std::vector<std::string> seen;
  // At start nothing was ever pushed under the name: the pull finds nothing.
  ASSERT_TRUE(first.auto_sync_if_due(first.now()));
  ASSERT_TRUE(answered_until(first, seen, [&] { return first.sync.sync_status == "Sync OK \u2713"; }))
      << first.sync.sync_status;
  for (const std::string& status : seen) EXPECT_EQ(status.find("failed"), std::string::npos) << status;
  EXPECT_FALSE(first.sync.auto_pull_running);

  testing::AppFixture second_fixture(start_worker({}, {}, companion_.url()));
  LumenorApp& second = second_fixture.app;
  second.companion_url = companion_.url();
  second.state.device_id = "device-b";
  second.state.notion_assignee = "Ada";
  second.do_sync();
  seen.clear();
  ASSERT_TRUE(answered_until(second, seen, [&] { return second.sync.sync_status == "Push OK \u2713"; }))
      << second.sync.sync_status;
  ASSERT_EQ(second.state.feeds.size(), 1u);
  EXPECT_EQ(second.state.feeds[0].url, "https://letters.example/rss");

  // A pull of a peer by hand that finds nothing says so, and pushes nothing.
  second.state.notion_assignee.reset();
  second.sync.peer_id_input = "nobody";
  second.do_sync_pull();
  seen.clear();
  ASSERT_TRUE(answered_until(second, seen, [&] { return second.sync.sync_status != "Pulling\u2026"; }));
  EXPECT_EQ(second.sync.sync_status, "Pull failed: server returned 404: nothing stored under nobody");
}

}  // namespace
}  // namespace lumenor
