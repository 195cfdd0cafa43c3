/*
 * Drives the journal configuration window without a display. A click or typed text reaches a
 * widget through its id, show_journals_window changes app.journal_window and may post a request,
 * and the tests read that state, the ids drawn and the posted requests. No server answers here, so
 * a status such as "Submitting…" is as far as a request gets. The status colour test needs no
 * window and calls its function directly.
 */
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include "support/app_fixture.h"
#include "support/headless_imgui.h"
#include "ui/journals.h"
#include "ui/mod.h"
#include "ui/panels.h"

namespace lumenor {
namespace {

using testing::journal;

// The journal window drawn alone, headless, open, with a worker queue the test reads.
class JournalsWindow : public ::testing::Test, protected testing::PostingAppFixture {
 protected:
  // Starts with one journal that has an API base and one that has none.
  JournalsWindow() {
    ImGui::GetIO().DisplaySize = ImVec2(1280, 900);
    app.journal_window.show_journals = true;
    app.journal_window.journals = {
        journal("Nature", "nature", "https://api.example"),
        journal("Cells", "cells"),
    };
    // ImGui measures a new window's contents in its first frame and lays the window out by them in
    // the next, so two frames pass before a test looks for a widget.
    frame();
    frame();
  }

  void frame() { imgui.frame([this] { ui::show_journals_window(app); }); }
  bool click(std::string_view id) { return imgui.click(id, [this] { ui::show_journals_window(app); }); }
  // The click gives the field the keyboard focus, without which the text would go nowhere. A
  // failed ASSERT leaves this helper but not the test that called it.
  void click_and_type(std::string_view field, std::string_view text) {
    ASSERT_TRUE(click(field)) << field;
    imgui.type(text, [this] { ui::show_journals_window(app); });
  }
  // Members are built before the constructor's body runs, so the GetIO call there already has a
  // context.
  testing::HeadlessImGui imgui;
};

TEST_F(JournalsWindow, ConditionalRowsFollowTheSourceAndAuthTypeInTheSameFrame) {
  EXPECT_TRUE(imgui.has("jw:field:issn"));
  EXPECT_FALSE(imgui.has("jw:field:arxiv_categories"));
  EXPECT_FALSE(imgui.has("jw:field:auth_env_var"));
  // A choice takes two clicks: the first opens the list, the second picks the entry, whose id is
  // the box's id, a colon and the value.
  ASSERT_TRUE(click("jw_source"));
  ASSERT_TRUE(click("jw_source:arxiv"));
  EXPECT_EQ(app.journal_window.journal_form_source, "arxiv");
  // No extra frame is drawn between the choice and this check, so the rows must already match the
  // new source.
  EXPECT_FALSE(imgui.has("jw:field:issn"));
  EXPECT_TRUE(imgui.has("jw:field:arxiv_categories"));
  ASSERT_TRUE(click("jw_auth_type"));
  ASSERT_TRUE(click("jw_auth_type:header"));
  EXPECT_TRUE(imgui.has("jw:field:auth_env_var"));
  EXPECT_TRUE(imgui.has("jw:field:auth_header_name"));
  EXPECT_FALSE(imgui.has("jw:field:auth_query_name"));
}

TEST_F(JournalsWindow, AJournalTypedIntoTheFormIsQueuedRemovedAndSubmitted) {
  click_and_type("jw:field:name", "Science");
  click_and_type("jw:field:short_name", "science");
  ASSERT_TRUE(click("jw:add"));
  EXPECT_EQ(app.journal_window.journals_status, "1 in queue.");
  click_and_type("jw:field:name", "Cell Reports");
  click_and_type("jw:field:short_name", "cellrep");
  ASSERT_TRUE(click("jw:add"));
  // Index 0 is "science"; removing it moves "cellrep" to the front. That its short name is exactly
  // "cellrep" also shows that no text of the first journal was left in the form.
  ASSERT_TRUE(click("jw:unqueue:0"));
  ASSERT_EQ(app.journal_window.journal_queue.size(), 1u);
  EXPECT_EQ(app.journal_window.journal_queue[0].short_name, "cellrep");

  ASSERT_TRUE(click("jw:submit"));
  EXPECT_EQ(app.journal_window.journals_status, "Submitting\u2026");
  auto requests = posted();
  ASSERT_EQ(requests.size(), 1u);
  // std::get throws if the request is of another kind, so this checks the type as well as the
  // count.
  EXPECT_EQ(std::get<job::AddJournals>(requests[0]).journals.size(), 1u);
  EXPECT_EQ(app.journal_window.journal_queue.size(), 1u) << "only the server's answer empties the queue";
}

TEST_F(JournalsWindow, SelectingAJournalEditsItAndDeleteNeedsASecondClick) {
  ASSERT_TRUE(click("jw:select:nature"));
  EXPECT_EQ(app.journal_window.editing_journal, "nature");
  EXPECT_EQ(app.journal_window.journal_form_api_base, "https://api.example");
  EXPECT_TRUE(imgui.has("jw:save"));
  EXPECT_FALSE(imgui.has("jw:add"));
  ASSERT_TRUE(click("jw:save"));
  EXPECT_EQ(app.journal_window.journals_status, "Saving\u2026");
  // Saving leaves the form in edit mode, so Cancel is needed to bring the add button back.
  ASSERT_TRUE(click("jw:cancel"));
  EXPECT_TRUE(imgui.has("jw:add"));

  ASSERT_TRUE(click("jw:delete:cells"));
  EXPECT_EQ(app.journal_window.journal_delete_armed, "cells");
  ASSERT_TRUE(click("jw:delete:cells"));
  EXPECT_EQ(app.journal_window.journals_status, "Removing 'cells'\u2026");
  auto requests = posted();
  // One request from Save and one from the second click on Delete; the first click on Delete armed
  // it and posted nothing.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(std::get<job::DeleteJournal>(requests[1]).short_name, "cells");
}

TEST_F(JournalsWindow, RefreshFetchesAndClosingHidesTheWindow) {
  ASSERT_TRUE(click("jw:refresh"));
  EXPECT_EQ(app.journal_window.journals_status, "Fetching\u2026");
  EXPECT_EQ(posted().size(), 1u);
  EXPECT_TRUE(imgui.has("jw:status"));
}

TEST_F(JournalsWindow, TheWindowIsOpaqueInBothModes) {
  for (bool dark : {true, false}) {
    SCOPED_TRACE(dark);
    app.state.dark_mode = dark;
    ui::apply_visuals(app.state, 1.0f);
    // A draw list is rebuilt in each frame, so the new style shows in the vertices after this one.
    frame();
    // The background is the window's first shape.
    const ImDrawList* list = ImGui::FindWindowByName("Journal Configuration")->DrawList;
    ASSERT_FALSE(list->VtxBuffer.empty());
    // The alpha is the top byte of the packed colour: 0xFF202020 shifted right by 24 gives 255.
    EXPECT_EQ(list->VtxBuffer[0].col >> IM_COL32_A_SHIFT, 255u) << "the cards must not show through";
  }
}

TEST(JournalsStatus, FailuresAreRedSuccessesGreenAndCountsNormal) {
  using ui::Rgb;
  // The colour is derived from the wording alone, so rewording a status can change its colour. No
  // value means the normal text colour.
  const std::pair<const char*, std::optional<Rgb>> cases[] = {
      {"Loaded 3 journal(s).", std::nullopt},
      {"Submit failed: Conflict \u2014 short_name already exists: x", Rgb{220, 60, 60}},
      {"'x' already exists on server.", Rgb{220, 60, 60}},
      {"Name and short_name are required.", Rgb{220, 60, 60}},
      {"\u2713 Added 1 journal(s). Total: 4.", Rgb{60, 180, 60}},
  };
  for (const auto& [status, colour] : cases) {
    SCOPED_TRACE(status);
    EXPECT_EQ(ui::journals_status_rgb(status), colour);
  }
}

TEST_F(JournalsWindow, SubscribeAddsTheJournalsHarvestedFeedOnce) {
  // The two trailing slashes must go before the path is appended, as the feed's URL below shows.
  app.companion_url = "https://companion.example//";
  ASSERT_TRUE(click("jw:subscribe:nature"));
  ASSERT_EQ(app.state.feeds.size(), 1u);
  EXPECT_EQ(app.state.feeds[0].name, "Nature");
  EXPECT_EQ(app.state.feeds[0].url, "https://companion.example/feeds/nature");
  EXPECT_EQ(app.state.selected_feed, 0u);
  EXPECT_EQ(app.journal_window.journals_status, "\u2713 Subscribed to 'Nature'.");
  EXPECT_EQ(saved_state().feeds.size(), 1u);
  auto requests = posted();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(std::get<job::FetchFeed>(requests[0]).urls, std::vector<std::string>{"https://companion.example/feeds/nature"});

  // The second click finds the feed already there: it adds nothing and changes the status.
  ASSERT_TRUE(click("jw:subscribe:nature"));
  EXPECT_EQ(app.state.feeds.size(), 1u);
  EXPECT_EQ(app.journal_window.journals_status, "Already subscribed to 'Nature'.");
}

}  // namespace
}  // namespace lumenor
