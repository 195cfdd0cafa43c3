// The operations behind the Notion controls and the journal window's form.

#include <gtest/gtest.h>

#include "app/companion_token.h"
#include "app/journal_form.h"
#include "app/notion_commands.h"
#include "models/companion_json.h"
#include "models/numbers.h"
#include "support/app_fixture.h"

namespace lumenor {
namespace {

using testing::article;
using testing::journal;

// Requests the app posts are held for the test instead of being run. posted() hands over those
// gathered since its last call, so a later call sees only newer ones.
class CompanionCommands : public ::testing::Test, protected testing::PostingAppFixture {
 protected:
  // Touches the two names only; the other form fields keep what earlier steps left in them.
  void fill_form(std::string name, std::string short_name) {
    app.journal_window.journal_form_name = std::move(name);
    app.journal_window.journal_form_short_name = std::move(short_name);
  }
};

TEST(NotionPayload, IsBuiltFromTheArticleWithAbsentKeysLeftOut) {
  struct Case {
    const char* author;
    std::optional<Timestamp> published;
    std::optional<std::string> link;
    std::optional<std::string> assignee;
    const char* json;
  };
  // With only the single author field, the split is at commas alone: "Smith, J.; Doe, A." gives
  // Smith, then "J.; Doe", then A. Empty pieces are dropped, so "A,,B, " gives A and B. A missing
  // link still sends an empty url, whereas doi, published_at and assignee are left out entirely.
  // Fractions of a second appear only when there are some: 250,000,000 nanoseconds print as .250.
  const Case cases[] = {
      {"Smith, J.; Doe, A.", std::nullopt, std::nullopt, std::nullopt,
       R"({"guid":"x","title":"T","url":"","feed_name":"Nature","abstract":"a & b","authors":["Smith","J.; Doe","A."]})"},
      {"A,,B, ", Timestamp::from_unix(1714552200), "https://doi.org/10.1/x/", "Ada",
       R"({"guid":"x","title":"T","url":"https://doi.org/10.1/x/","feed_name":"Nature","abstract":"a & b",)"
       R"("authors":["A","B"],"published_at":"2024-05-01T08:30:00+00:00","doi":"10.1/x","assignee":"Ada"})"},
      {"", Timestamp::from_unix(1714552200, 250'000'000), std::nullopt, std::nullopt,
       R"({"guid":"x","title":"T","url":"","feed_name":"Nature","abstract":"a & b","authors":[],)"
       R"("published_at":"2024-05-01T08:30:00.250+00:00"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.author);
    EntryView entry = article("x");
    entry.title = "T";
    entry.summary = "<p>a &amp; b</p>";
    entry.author = c.author;
    entry.published = c.published;
    entry.link = c.link;
    // Comparing the serialized string also fixes the order of the keys, which a field-by-field
    // check would miss.
    EXPECT_EQ(to_json(notion_payload(entry, "Nature", c.assignee)), c.json);
  }
}

TEST(NotionPayload, SendsTheTitleAsTheCardShowsIt) {
  EntryView entry = article("x");
  entry.title = "CO<sub>2</sub> capture &ndash; a <i>review</i>";
  EXPECT_EQ(notion_payload(entry, "Nature", std::nullopt).title, "CO\u2082 capture \u2013 a review");
}

TEST(NotionPayload, CarriesEveryAuthorByNameWithoutSplittingTheirCommas) {
  EntryView entry = article("x");
  entry.author = "Okafor, N.";
  // When the list is present it replaces the comma split, which would have torn "Okafor, N." in
  // two. Each name is trimmed and an empty one is dropped.
  entry.authors = {"Okafor, N.", " Lee, B. ", "Ito, K.", "Roy, S.", ""};
  EXPECT_EQ(notion_payload(entry, "Nature", std::nullopt).authors,
            (std::vector<std::string>{"Okafor, N.", "Lee, B.", "Ito, K.", "Roy, S."}));
}

TEST_F(CompanionCommands, ASendIsPendingUntilItsAnswerReplacesTheStatus) {
  EntryView entry = article("x");
  app.state.notion_assignee = "Ada";
  app.send_to_notion(entry, "Nature");
  EXPECT_TRUE(app.notion_push_pending("x"));
  EXPECT_EQ(app.notion.notion_push_status.at("x"), "Sending...");
  auto requests = posted();
  // A fatal check, because indexing an empty vector on the next line would be undefined behaviour.
  ASSERT_EQ(requests.size(), 1u);
  const auto& push = std::get<job::PushToNotion>(requests[0]);
  EXPECT_EQ(push.entry_id, "x");
  EXPECT_EQ(push.payload.feed_name, "Nature");
  // The caller passes no assignee; it is read from the stored state at the moment of sending.
  EXPECT_EQ(push.payload.assignee, "Ada");

  // Answers from the worker enter through apply_response, and the entry id in the answer picks the
  // status to replace. A failure ends the pending state too, so the article does not stay stuck on
  // "Sending...".
  app.apply_response(answer::NotionPushed{"x", Failure::of("request failed")});
  EXPECT_FALSE(app.notion_push_pending("x"));
  EXPECT_EQ(app.notion.notion_push_status.at("x"), "Send failed: request failed");
}

TEST_F(CompanionCommands, VerifyIsOfferedOnlyForANewNonEmptyNameWhileNoCheckRuns) {
  struct Case {
    const char* box;
    std::optional<std::string> stored;
    bool checking;
    bool offered;
  };
  // The box is trimmed before the comparison, so "  Ada " equals the stored Ada and offers
  // nothing. Bob would be acceptable in the last row but for the check already running.
  const Case cases[] = {
      {"Ada", std::nullopt, false, true},   {"  Ada ", "Ada", false, false}, {"Bob", "Ada", false, true},
      {"   ", std::nullopt, false, false},  {"Bob", std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.box);
    app.notion.notion_name_input = c.box;
    app.state.notion_assignee = c.stored;
    app.notion.notion_checking = c.checking;
    EXPECT_EQ(app.can_verify_notion_name(), c.offered);
  }
}

TEST_F(CompanionCommands, VerifyPostsTheTrimmedNameAndAnEmptiedBoxUnassignsAtOnce) {
  app.notion.notion_name_input = " Ada ";
  app.verify_notion_name();
  EXPECT_TRUE(app.notion.notion_checking);
  EXPECT_EQ(app.notion.notion_status, "Checking\u2026");
  auto requests = posted();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(std::get<job::CheckNotionUser>(requests[0]).name, "Ada");
  // Changing the box between request and answer separates the two possible sources of the name to
  // store.
  app.notion.notion_name_input = "Adam";
  app.apply_response(answer::NotionUserChecked{std::string("ok"), "Ada"});
  EXPECT_EQ(app.state.notion_assignee, "Ada") << "the name that was checked, not the box edited meanwhile";
  EXPECT_EQ(saved_state().notion_assignee, "Ada");
  EXPECT_EQ(app.notion.notion_name_input, "Adam");

  app.forget_notion_name_when_cleared();
  EXPECT_EQ(app.state.notion_assignee, "Ada") << "a filled box keeps the name";
  // A blank box takes effect without waiting for an answer: the name is removed from memory and
  // from the saved state, and the old status text goes with it.
  app.notion.notion_name_input = " ";
  app.forget_notion_name_when_cleared();
  EXPECT_FALSE(app.state.notion_assignee);
  EXPECT_EQ(app.notion.notion_status, "");
  EXPECT_FALSE(saved_state().notion_assignee);
}

TEST(JournalForm, NumbersReadAsUnsignedDecimalsWithAnOptionalPlus) {
  // 4294967295 is the largest 32-bit unsigned value and is accepted; one more is refused instead
  // of wrapping to 0. Only one leading plus is allowed, and a space inside the text fails the
  // whole parse.
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"120", 120},     {"+7", 7},           {"0", 0},         {"4294967295", 4294967295u},
      {"abc", {}},      {"-5", {}},          {"", {}},         {"4294967296", {}},
      {"+", {}},        {"1 2", {}},         {"++1", {}},
  };
  for (const auto& [text, value] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_decimal<std::uint32_t>(text), value);
  }
}

TEST(JournalForm, TheRecordFollowsTheSourceAndFallsBackToFiftyResults) {
  struct Case {
    const char* source;
    const char* max_results;
    const char* issn;
    std::uint32_t expected_max;
    std::vector<std::string> categories;
  };
  // The same ISSN and category text is typed for each source, and the source decides what
  // survives. Crossref and ieee keep the ISSN, arxiv alone keeps the categories, and rss keeps
  // neither. The result limit is trimmed before parsing, so " 120 " gives 120, while text that
  // does not parse gives 50.
  const Case cases[] = {
      {"crossref", " 120 ", "1234-5678", 120, {}},
      {"rss", "abc", "", 50, {}},
      {"arxiv", "-5", "", 50, {"cs.AI", "cs.LG"}},
      {"ieee", "", "1234-5678", 50, {}},
      {"crossref", "+7", "1234-5678", 7, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    JournalWindow form;
    form.journal_form_name = " Nature ";
    form.journal_form_short_name = " nature ";
    form.journal_form_source = c.source;
    form.journal_form_issn = " 1234-5678 ";
    form.journal_form_max_results = c.max_results;
    form.journal_form_auth_type = "none";
    form.journal_form_auth_env_var = " KEY ";
    // Splits at commas, trims each piece and drops the blank ones, leaving cs.AI and cs.LG.
    form.journal_form_arxiv_categories = " cs.AI , ,cs.LG,";
    const JournalConfig journal = journal_from_form(form);
    EXPECT_EQ(journal.name, "Nature");
    EXPECT_EQ(journal.short_name, "nature");
    EXPECT_EQ(journal.issn, c.issn);
    EXPECT_EQ(journal.max_results, c.expected_max);
    EXPECT_EQ(journal.arxiv_categories, c.categories);
    EXPECT_EQ(journal.auth_env_var, "KEY") << "kept although the type does not use it";
  }
}

TEST_F(CompanionCommands, AddingChecksTheFormThenQueuesAndKeepsSourceAndAuthType) {
  JournalWindow& window = app.journal_window;
  window.journals = {journal("Old", "old")};
  // Both names are trimmed before the checks: two spaces count as missing, and " old " collides
  // with the server's old and is reported without its spaces.
  const std::pair<std::pair<const char*, const char*>, const char*> failures[] = {
      {{"", "x"}, "Name and short_name are required."},
      {{"X", "  "}, "Name and short_name are required."},
      {{"X", " old "}, "'old' already exists on server."},
  };
  for (const auto& [fields, status] : failures) {
    fill_form(fields.first, fields.second);
    app.add_journal_to_queue();
    EXPECT_EQ(window.journals_status, status);
    EXPECT_TRUE(window.journal_queue.empty());
  }

  fill_form("New", "new");
  window.journal_form_source = "rss";
  window.journal_form_auth_type = "query";
  window.journal_form_max_results = "9";
  app.add_journal_to_queue();
  EXPECT_EQ(window.journals_status, "1 in queue.");
  ASSERT_EQ(window.journal_queue.size(), 1u);
  EXPECT_EQ(window.journal_queue[0].max_results, 9u);
  // A successful add clears the name and puts the result limit back to 50, but the source and auth
  // type stay for the next journal.
  EXPECT_EQ(window.journal_form_name, "");
  EXPECT_EQ(window.journal_form_source, "rss");
  EXPECT_EQ(window.journal_form_auth_type, "query");
  EXPECT_EQ(window.journal_form_max_results, "50");

  // The short name is now taken by the queue and not by the server list, which gives a different
  // message.
  fill_form("Again", "new");
  app.add_journal_to_queue();
  EXPECT_EQ(window.journals_status, "'new' already in pending queue.");
  EXPECT_EQ(window.journal_form_name, "Again") << "a failed check leaves the form filled";

  app.submit_journal_queue();
  EXPECT_EQ(window.journals_status, "Submitting\u2026");
  auto requests = posted();
  ASSERT_EQ(requests.size(), 1u);
  // The queue is read after the submit, so it must still hold what was sent; emptying it early
  // would break the match.
  EXPECT_EQ(std::get<job::AddJournals>(requests[0]).journals, window.journal_queue);
}

TEST_F(CompanionCommands, SavingAnEditTestsTheServerListOnlyWhenTheShortNameChanges) {
  JournalWindow& window = app.journal_window;
  JournalConfig a = journal("A", "a");
  a.arxiv_categories = {"cs.AI", "cs.LG"};
  window.journals = {a, journal("B", "b")};
  window.journal_queue = {journal("Q", "q")};
  // Loads the journal into the form and remembers its short name. The categories are joined with
  // ", ", a form that the comma split in journal_from_form can read back.
  app.select_journal(a);
  EXPECT_EQ(window.editing_journal, "a");
  EXPECT_EQ(window.journal_form_arxiv_categories, "cs.AI, cs.LG");
  EXPECT_EQ(window.journals_status, "Editing 'A' \u2014 modify fields and click Save.");

  // Short name a is already on the server list, as the very journal being edited. Testing it here
  // would make any edit that keeps the name impossible.
  app.save_journal_changes();
  EXPECT_EQ(window.journals_status, "Saving\u2026");
  window.journal_form_short_name = "b";
  app.save_journal_changes();
  EXPECT_EQ(window.journals_status, "'b' already exists on server.");
  window.journal_form_short_name = "q";
  app.save_journal_changes();
  EXPECT_EQ(window.journals_status, "Saving\u2026") << "the queue is not consulted when editing";

  auto requests = posted();
  // Three saves but two requests: the one refused for b posted nothing, so index 1 is the save
  // under q.
  ASSERT_EQ(requests.size(), 2u);
  const auto& update = std::get<job::UpdateJournal>(requests[1]);
  // The first save has not been answered, so the journal is still addressed by its old short name
  // a. The request also carries the whole record as it was before editing.
  EXPECT_EQ(update.old_short_name, "a");
  EXPECT_EQ(update.config.short_name, "q");
  EXPECT_EQ(update.original, a);

  app.cancel_journal_edit();
  EXPECT_FALSE(window.editing_journal);
  EXPECT_EQ(window.journal_form_short_name, "");
  // Cancelling resets the source as well, unlike a successful add, which keeps it.
  EXPECT_EQ(window.journal_form_source, "crossref");
  EXPECT_EQ(window.journals_status, "");
}

TEST_F(CompanionCommands, DeletingTakesTwoPressesOnTheSameJournal) {
  JournalWindow& window = app.journal_window;
  app.press_journal_delete("a");
  app.press_journal_delete("b");
  EXPECT_EQ(window.journal_delete_armed, "b") << "arming another journal disarms the first";
  // Arming is local to the window, so two first presses on different journals send nothing.
  EXPECT_TRUE(posted().empty());
  app.press_journal_delete("b");
  EXPECT_FALSE(window.journal_delete_armed);
  EXPECT_EQ(window.journals_status, "Removing 'b'\u2026");
  auto requests = posted();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(std::get<job::DeleteJournal>(requests[0]).short_name, "b");

  app.press_journal_delete("a");
  // Starting a new journal also disarms, so a later single press on a would arm again and not
  // delete.
  app.new_journal();
  EXPECT_FALSE(window.journal_delete_armed);
}

TEST_F(CompanionCommands, OpeningTheWindowFetchesOnlyAnEmptyList) {
  app.open_journals_window();
  EXPECT_TRUE(app.journal_window.show_journals);
  EXPECT_EQ(app.journal_window.journals_status, "Fetching\u2026");
  // Taking the request out here leaves the check after the second opening to see only what that
  // opening posts.
  EXPECT_EQ(posted().size(), 1u);
  app.journal_window.journals = {journal("A", "a")};
  app.open_journals_window();
  EXPECT_TRUE(posted().empty());
}

TEST(JournalRequests, ARequestThatCannotBePostedSaysSoInsteadOfWaitingForever) {
  // The receiver is moved into an inner block and destroyed at its end. The sender handed to the
  // app then has no other side, as after the worker has stopped, and each post fails.
  auto [sender, receiver] = make_channel<JobRequest>();
  { Receiver<JobRequest> gone = std::move(receiver); }
  testing::AppFixture fixture({std::move(sender), ResponseReceiver{}});
  LumenorApp& app = fixture.app;
  const std::string stopped = "Request failed: the background worker has stopped.";
  const std::pair<const char*, std::function<void()>> actions[] = {
      {"open", [&] { app.open_journals_window(); }},
      {"refresh", [&] { app.refresh_journals(); }},
      {"submit", [&] { app.submit_journal_queue(); }},
      {"delete", [&] {
         // The first press only arms the deletion; the second is the one that tries to post.
         app.press_journal_delete("a");
         app.press_journal_delete("a");
       }},
      {"save", [&] {
         // The save must get past the form's own checks to reach the post, so it needs a journal
         // being edited and both names filled.
         app.journal_window.editing_journal = "a";
         app.journal_window.journal_form_name = "A";
         app.journal_window.journal_form_short_name = "a";
         app.save_journal_changes();
       }},
  };
  for (const auto& [name, action] : actions) {
    SCOPED_TRACE(name);
    // Every action expects the same message, so one left from the action before would hide an
    // action that reports nothing.
    app.journal_window.journals_status.clear();
    action();
    EXPECT_EQ(app.journal_window.journals_status, stopped);
  }
}

}  // namespace
}  // namespace lumenor

namespace lumenor {
namespace {

namespace fs = std::filesystem;

// Picks out the token requests in posting order and ignores other kinds, so unrelated requests do
// not disturb the comparison.
std::vector<std::string> posted_tokens(std::vector<JobRequest> requests) {
  std::vector<std::string> tokens;
  for (auto& request : requests) {
    if (auto* set = std::get_if<job::SetCompanionToken>(&request)) tokens.push_back(set->token);
  }
  return tokens;
}

TEST_F(CompanionCommands, ASavedTokenLivesInAPrivateFileOfItsOwnAndReachesTheWorker) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  const fs::path file = dir / "companion_token";
  // Spaces and tabs alone count as no token: the user is told what to paste and no file is
  // created.
  app.companion_access.token_input = "  \t";
  app.save_companion_token();
  EXPECT_EQ(app.companion_access.token_status, "Paste the token your companion's operator gave you.");
  EXPECT_FALSE(fs::exists(file));

  app.companion_access.token_input = " " + token + "\n";
  app.save_companion_token();
  EXPECT_EQ(app.companion_access.token_status, "Companion token saved.");
  EXPECT_EQ(app.companion_access.token, token);
  EXPECT_EQ(app.companion_access.token_input, "") << "the box does not keep it";
  EXPECT_EQ(testing::read_text(file), token + "\n");
  // Equality, not a test for two bits: a single extra permission for the group or others fails it.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(posted_tokens(posted()), std::vector<std::string>{token});

  // Changing a setting makes the app write state.json while the token is in memory. The search
  // uses the token without its first eight characters, so a copy missing its beginning would be
  // found as well.
  app.set_dark_mode(!app.state.dark_mode);
  EXPECT_EQ(testing::read_text(dir / "state.json").find(token.substr(8)), std::string::npos)
      << "never in the state, which is pushed";
  // The last four characters are shown behind a fixed run of four dots, which does not reveal the
  // length. The five characters of "short" are too few for that, so only the dots appear.
  EXPECT_EQ(masked_token(token), "\u2022\u2022\u2022\u2022cdef");
  EXPECT_EQ(masked_token("short"), "\u2022\u2022\u2022\u2022") << "a short token shows nothing of itself";

  // Forgetting undoes both halves of saving: the file is deleted and the worker is told, so it
  // does not go on using the old token.
  app.forget_companion_token();
  EXPECT_EQ(app.companion_access.token_status, "Companion token removed.");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(posted_tokens(posted()), std::vector<std::string>{""});
}

TEST(CompanionToken, AStoredTokenIsTheFirstRequestAtStartAndAFileOthersCouldReadIsMadePrivate) {
  testing::TempDir dir;
  const fs::path file = dir / "companion_token";
  testing::write_text(file, "  my-token \n");
  // Opens the file to the group and others before the app exists, so the narrow permissions
  // checked below can only come from its start-up.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  testing::JobQueue queue;
  // Construction is the step under test. The token file is found beside state.json, its content is
  // trimmed, its permissions are narrowed and the token is posted, all before any command is
  // called.
  LumenorApp app(LoadedState{AppState{}, dir / "state.json"}, LoadedCache{dir / "feeds_cache.json", {}, {}, {}},
                 {std::move(queue.sender), ResponseReceiver{}});
  EXPECT_EQ(app.companion_access.token, "my-token");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto requests = queue.posted();
  ASSERT_FALSE(requests.empty());
  // Being first matters because requests queued ahead of it would be handled before the worker had
  // the token.
  EXPECT_TRUE(std::holds_alternative<job::SetCompanionToken>(requests.front()));
  EXPECT_EQ(posted_tokens(std::move(requests)), std::vector<std::string>{"my-token"});
}

}  // namespace
}  // namespace lumenor
