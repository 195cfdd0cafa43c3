/*
 * Fixes the exact text that copying an article puts on the clipboard, then the app commands that
 * send it there. The first tests call build_article_clipboard_text and topic_tags directly on
 * hand-made entries and compare whole results, so a changed blank line fails as surely as a wrong
 * field. The ClipboardCopy tests load a feed into an app, replace its clipboard with a recorder
 * and build the expected text with the same function. They therefore check which article, source,
 * tags and prompt are chosen, and not the layout a second time.
 */
#include "app/clipboard_export.h"

#include <gtest/gtest.h>

#include "app/analysis_prompt.h"
#include "support/app_fixture.h"

namespace lumenor {
namespace {

using testing::article;

// 2024-05-01 13:45 UTC
constexpr std::int64_t kMayFirst = 1'714'571'100;

// Sets nothing beyond id and title, so each other field takes its fallback and a case can add the
// one field it is about.
EntryView bare_article() {
  EntryView entry;
  entry.id = "x";
  entry.title = "Bare";
  return entry;
}

struct ExportCase {
  const char* name;
  EntryView entry;
  std::string source;
  std::string note;
  std::vector<std::string> tags;
  std::string expected;
};

TEST(ClipboardText, LaysOutEveryPieceAndItsFallback) {
  EntryView full;
  full.title = "  *Perovskite* cells ";
  // The trailing slash stays on the URL line but is dropped from the DOI, which becomes
  // 10.1000/xyz.
  full.link = "https://doi.org/10.1000/xyz/";
  full.author = "A. Author, B. Author";
  full.published = Timestamp::from_unix(kMayFirst);
  full.summary = "  <p>Stable &amp; cheap</p>\n<p>Second line</p>\n";
  EntryView web = bare_article();
  web.link = "https://example.org/paper";
  EntryView many = bare_article();
  many.author = "Okafor, N.";
  // The list wins over the single author field and is joined with "; ", since the names themselves
  // contain commas.
  many.authors = {"Okafor, N.", "Lee, B.", "Ito, K.", "Roy, S."};
  EntryView marked_title = bare_article();
  // Subscript 2 becomes the character U+2082, the italic tags vanish, and the line break with its
  // following space shrinks to one space.
  marked_title.title = "H<sub>2</sub>O &amp; <i>E. coli</i>\n growth";
  EntryView markup_only = bare_article();
  markup_only.summary = "<img src=\"figure.png\">";

  const std::string bare_tail =
      "\n---\n\n## Abstract\n\n(no summary available)\n"
      "\n---\n\n## My Notes\n\n(none)\n"
      "\n## Topic Tags\n\n(none)\n";
  // Published and DOI lines disappear when there is no value, while the other fields keep their
  // line and show a placeholder. A note of nothing but white space counts as absent and prints
  // (none).
  const ExportCase cases[] = {
      {"every field absent", bare_article(), "", "", {},
       "## Article for Market Viability Analysis\n\n"
       "**Title:** Bare\n**Source:** (unknown)\n**Author(s):** (unknown)\n**URL:** (none)\n" +
           bare_tail},
      {"every field present", full, "Energy", "  first line\nsecond line \n", {"Solar", "Battery"},
       "## Article for Market Viability Analysis\n\n"
       "**Title:** *Perovskite* cells\n"
       "**Source:** Energy\n"
       "**Published:** 2024-05-01\n"
       "**Author(s):** A. Author, B. Author\n"
       "**URL:** https://doi.org/10.1000/xyz/\n"
       "**DOI:** 10.1000/xyz\n"
       "\n---\n\n## Abstract\n\nStable & cheap\nSecond line\n"
       "\n---\n\n## My Notes\n\nfirst line\nsecond line\n"
       "\n## Topic Tags\n\nSolar, Battery\n"},
      {"a web link is its own DOI", web, "S", "", {},
       "## Article for Market Viability Analysis\n\n"
       "**Title:** Bare\n**Source:** S\n**Author(s):** (unknown)\n"
       "**URL:** https://example.org/paper\n**DOI:** https://example.org/paper\n" +
           bare_tail},
      {"every author", many, "S", "", {},
       "## Article for Market Viability Analysis\n\n"
       "**Title:** Bare\n**Source:** S\n**Author(s):** Okafor, N.; Lee, B.; Ito, K.; Roy, S.\n**URL:** (none)\n" +
           bare_tail},
      {"a title with markup is copied as the card shows it", marked_title, "S", "", {},
       "## Article for Market Viability Analysis\n\n"
       "**Title:** H\u2082O & E. coli growth\n**Source:** S\n**Author(s):** (unknown)\n**URL:** (none)\n" +
           bare_tail},
      {"markup-only summary and blank note", markup_only, "S", " \n\t\n ", {},
       "## Article for Market Viability Analysis\n\n"
       "**Title:** Bare\n**Source:** S\n**Author(s):** (unknown)\n**URL:** (none)\n" +
           bare_tail},
  };
  for (const ExportCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_article_clipboard_text(c.entry, c.source, c.note, c.tags), c.expected);
  }
}

TEST(ClipboardText, TagsAreTheMatchingTopicsInFeedOrder) {
  EntryView entry = article("a");
  entry.corpus = "battery storage for solar farms";
  // The corpus names battery before solar, yet Solar comes first because the order is that of the
  // rules. The keyword "Battery" matches lower-case text, and a rule without keywords matches
  // nothing.
  const std::vector<TopicRule> topics = {
      {"Solar", {"solar"}}, {"Wind", {"wind", "turbine"}}, {"Battery", {"Battery"}}, {"Empty", {}}};
  EXPECT_EQ(topic_tags(entry, topics), (std::vector<std::string>{"Solar", "Battery"}));
}

class ClipboardCopy : public ::testing::Test, protected testing::AppFixture {
 protected:
  void SetUp() override {
    EntryView entry = article("a");
    entry.corpus = "solar";
    add_feed("Energy", {entry, article("b")});
    app.state.feeds[0].topics = {{"Solar", {"solar"}}};
    app.state.selected_feed = 0;
    app.state.notes["a"] = "my note";
    app.clipboard = [this](const std::string& text) { copied.push_back(text); };
  }

  const EntryView& entry_a() const { return app.articles.feed_views.at(0).entries[0]; }
  // Only the source varies here: the note and the Solar tag are those SetUp gives to article a.
  std::string text_for(std::string_view source) const {
    return build_article_clipboard_text(entry_a(), source, "my note", std::vector<std::string>{"Solar"});
  }

  std::vector<std::string> copied;
};

TEST_F(ClipboardCopy, KeyboardCopyNamesTheSelectedFeedAndReports) {
  app.list.focused_entry_id = "a";
  app.copy_focused_entry();
  EXPECT_EQ(copied, std::vector<std::string>{text_for("Energy")});
  EXPECT_EQ(app.status, "Copied to clipboard.");

  app.clipboard = nullptr;
  // Cleared so that the message left by the first copy cannot satisfy the next check.
  app.status = "";
  app.copy_focused_entry();
  EXPECT_EQ(app.status, "Copied to clipboard.") << "a clipboard that takes nothing still reports";
}

TEST_F(ClipboardCopy, KeyboardCopyWithoutAFocusedLoadedArticleDoesNothing) {
  // Three ways to have no target: nothing focused, an id that no loaded article has, and a feed
  // index past the end.
  app.copy_focused_entry();
  app.list.focused_entry_id = "elsewhere";
  app.copy_focused_entry();
  app.list.focused_entry_id = "a";
  app.state.selected_feed = 5;
  app.copy_focused_entry();
  EXPECT_TRUE(copied.empty());
  EXPECT_EQ(app.status, "Ready.");
}

// In the starred list the source and the tags are those of the feed that
// carries the card's copy, not of the selected feed, which is not shown.
TEST_F(ClipboardCopy, CardCopyInTheStarredListNamesTheFeedOfTheCopyAndReports) {
  // Selecting a second feed makes the two candidates differ: taking the source from the selection
  // would print Wind.
  app.state.selected_feed = add_feed("Wind", {article("w")});
  app.state.starred_ids = {"a"};
  app.list.show_starred = true;
  app.copy_entry(entry_a(), "", false);
  EXPECT_EQ(copied, std::vector<std::string>{text_for("Energy")});
  EXPECT_EQ(app.status, "Copied to clipboard.");
}

TEST_F(ClipboardCopy, CopyWithPromptReadsThePromptFileAtEachClick) {
  const auto prompt_file = analysis_prompt_path(app.state_path);
  testing::write_text(prompt_file, "Analyse this.\n");
  app.copy_entry(entry_a(), "Energy", true);
  // Rewriting the file between copies exposes a prompt that was cached at the first one.
  testing::write_text(prompt_file, "Changed.");
  app.copy_entry(entry_a(), "Energy", true);
  std::filesystem::remove(prompt_file);
  app.copy_entry(entry_a(), "Energy", true);

  const std::string article_text = text_for("Energy");
  // Both prompts end in exactly one newline, whether or not the file had one. With the file gone,
  // the separator is still added with nothing after it.
  EXPECT_EQ(copied, (std::vector<std::string>{article_text + "\n---\n\nAnalyse this.\n",
                                               article_text + "\n---\n\nChanged.",
                                               article_text + "\n---\n\n"}));
}

}  // namespace
}  // namespace lumenor
