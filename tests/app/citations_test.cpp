// Citations in BibTeX, RIS and CSL-JSON, read back by the tools researchers
// use: pandoc's citation processor, bibtexparser and bibtool.

#include "app/citations.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstdio>
#include <memory>

#include "support/app_fixture.h"
#include "text/text_case.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace lumenor {
namespace {

// Runs a shell command over files the test wrote, returning its standard
// output and exit status.
struct CommandResult {
  int status = -1;
  std::string output;
};

// Only standard output comes through the pipe; a command that needs its error text checked has to
// redirect it. The pipe is read to its end before pclose, which waits for the command.
CommandResult run(const std::string& command) {
  CommandResult result;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.output.append(buffer, n);
  const int status = ::pclose(pipe);
  // pclose gives a wait status, not the exit code: on Linux exit code 1 arrives as 256, and
  // WEXITSTATUS turns it back into 1. An end by signal has no exit code and stays -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

EntryView article(std::string id, std::string title, std::string author, std::optional<std::int64_t> published,
                  std::optional<std::string> link, std::vector<std::string> authors = {}) {
  EntryView entry;
  entry.id = std::move(id);
  entry.title = std::move(title);
  entry.author = std::move(author);
  entry.authors = std::move(authors);
  entry.published = published ? std::optional(Timestamp::from_unix(*published)) : std::nullopt;
  entry.link = std::move(link);
  // The tags and the line break are there for the abstract: the RIS test expects "An abstract over
  // two lines." with neither.
  entry.summary = "<p>An abstract\nover two lines.</p>";
  return entry;
}

// 01:00 UTC on 17 May 2023; 1684281600 is that day's midnight.
constexpr std::int64_t k2023May17 = 1684281600 + 3600;

// One article of each shape the formats must carry.
struct CitedCase {
  CslArticle article;
  // The key expected when all the cases are cited together in order; the last one depends on an
  // earlier case having taken the same base.
  std::string key;
  std::vector<PersonName> authors;
  std::string plain_title;  // what a bibliography shows, case aside
};

// Expected keys join the first author's family name without its particle, the year and the title's
// first significant word, in lower case without accents. Ludwig van Beethoven, 2023, "Costs of
// 50%" gives beethoven2023costs; Müller with "Über die" gives muller2023uber. A missing author
// becomes anon, a missing year is left out, and "On the Heavens" skips to heavens, hence anongrid
// and aristotleheavens.
std::vector<CitedCase> cases() {
  // Tests pick cases by position, so new ones belong at the end, and the parser test's expected
  // output must grow with them. The third case takes three people from one author string, split at
  // the semicolon and at "and"; the fourth has a separate author list, which must win over the
  // single author string.
  return {
      {{article("a", "Grid storage without owners", "", std::nullopt, "https://grid.example/a"), "", "Energy Letters"},
       "anongrid",
       {},
       "grid storage without owners"},
      {{article("b", "Sodium batteries at scale", "Ada Lovelace", k2023May17, "https://doi.org/10.1000/ABC.123"), "",
        "Energy Letters"},
       "lovelace2023sodium",
       {{"Lovelace", "Ada"}},
       "sodium batteries at scale"},
      {{article("c", "Costs of 50% {Li} & $ #1 _x^2~y\\z", "Ludwig van Beethoven; Juan de la Cruz and Marie Curie",
                k2023May17, std::nullopt),
        "", "Nature Energy"},
       "beethoven2023costs",
       {{"van Beethoven", "Ludwig"}, {"de la Cruz", "Juan"}, {"Curie", "Marie"}},
       "costs of 50% {li} & $ #1 _x^2~y\\z"},
      {{article("d", "Über die Ψ-Funktion", "Müller, Jörg", k2023May17, std::nullopt, {"Müller, Jörg", "Zoë Ångström"}),
        "", "Annalen"},
       "muller2023uber",
       {{"Müller", "Jörg"}, {"Ångström", "Zoë"}},
       "über die ψ-funktion"},
      {{article("e", "On the Heavens", "Aristotle", std::nullopt, std::nullopt), "", ""},
       "aristotleheavens",
       {{"Aristotle", ""}},
       "on the heavens"},
      // Same author, year and first word as the second: the key takes a letter.
      {{article("f", "Sodium batteries, again", "Ada Lovelace", k2023May17, std::nullopt), "", "Energy Letters"},
       "lovelace2023sodiuma",
       {{"Lovelace", "Ada"}},
       "sodium batteries, again"},
  };
}

std::vector<CslArticle> articles_of(const std::vector<CitedCase>& all) {
  std::vector<CslArticle> articles;
  for (const CitedCase& c : all) articles.push_back(c.article);
  return articles;
}

TEST(Citations, NamesAreSplitIntoFamilyAndGivenByTheUsualRules) {
  // With a comma, the part before it is the family name and both parts are trimmed. Without one,
  // the last word is the family name together with the lower-case particles before it: "Juan de la
  // Cruz" gives "de la Cruz" and "Juan". A lone word is a family name with an empty given name.
  const struct {
    std::string name;
    PersonName expected;
  } table[] = {
      {"Ada Lovelace", {"Lovelace", "Ada"}},
      {"Lovelace, Ada", {"Lovelace", "Ada"}},
      {"  Lovelace ,  Ada King ", {"Lovelace", "Ada King"}},
      {"Ludwig van Beethoven", {"van Beethoven", "Ludwig"}},
      {"Juan de la Cruz", {"de la Cruz", "Juan"}},
      {"de la Cruz, Juan", {"de la Cruz", "Juan"}},
      {"J. R. R. Tolkien", {"Tolkien", "J. R. R."}},
      {"Aristotle", {"Aristotle", ""}},
      {"Zoë Ångström", {"Ångström", "Zoë"}},
      {"毛泽东", {"毛泽东", ""}},
      // A particle as the last word is the family name itself.
      {"Maria Van", {"Van", "Maria"}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(split_person_name(row.name), row.expected);
  }
}

TEST(Citations, KeysAreStableAndUniqueWithinOneCopy) {
  const std::vector<CitedCase> all = cases();
  const std::vector<std::string> keys = citation_keys(articles_of(all));
  ASSERT_EQ(keys.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].article.entry.id);
    EXPECT_EQ(keys[i], all[i].key);
    EXPECT_EQ(citation_authors(all[i].article.entry), all[i].authors);
  }
  // The same article cited alone keeps its key.
  EXPECT_EQ(citation_keys(std::vector{all[1].article}), std::vector<std::string>{"lovelace2023sodium"});
  // Three copies of one article: base, then a, then b.
  const std::vector<CslArticle> copies(3, all[1].article);
  EXPECT_EQ(citation_keys(copies),
            (std::vector<std::string>{"lovelace2023sodium", "lovelace2023sodiuma", "lovelace2023sodiumb"}));
}

TEST(Citations, LatexSpecialCharactersAreEscapedAndNonAsciiKept) {
  // Backslashes and braces that the escaping itself adds must not be escaped again: an opening
  // brace gains one backslash and nothing more. The empty braces after commands such as
  // \textasciicircum end the command name, so a letter that follows is not read as part of it.
  EXPECT_EQ(latex_escape("{}%&$#_^~\\"),
            "\\{\\}\\%\\&\\$\\#\\_\\textasciicircum{}\\textasciitilde{}\\textbackslash{}");
  EXPECT_EQ(latex_escape("Zoë Ψ 毛"), "Zoë Ψ 毛");
  // A brace without its partner would unbalance the field for BibTeX.
  EXPECT_EQ(latex_escape("a { b"), "a \\textbraceleft{} b");
  EXPECT_EQ(latex_escape("} {x}"), "\\textbraceright{} \\{x\\}");
}

TEST(Citations, BibtexEntryHasEveryFieldTheFeedGivesAndNoOther) {
  const std::vector<CitedCase> all = cases();
  // Compared whole, so an added, missing or reordered field fails. The DOI is taken from the link
  // and put in lower case while the url keeps its capitals, and the month is BibTeX's own macro,
  // written without braces. "Sodium" is braced so that a style that lowers titles leaves its
  // capital.
  EXPECT_EQ(to_bibtex(std::vector{all[1].article}),
            "@article{lovelace2023sodium,\n"
            "  author = {Lovelace, Ada},\n"
            "  title = {{Sodium} batteries at scale},\n"
            "  journal = {Energy Letters},\n"
            "  year = {2023},\n"
            "  month = may,\n"
            "  doi = {10.1000/abc.123},\n"
            "  url = {https://doi.org/10.1000/ABC.123}\n"
            "}\n");
  EXPECT_EQ(to_bibtex(std::vector{all[0].article}),
            "@article{anongrid,\n"
            "  title = {{Grid} storage without owners},\n"
            "  journal = {Energy Letters},\n"
            "  url = {https://grid.example/a}\n"
            "}\n");
  const std::string many = to_bibtex(std::vector{all[2].article, all[3].article, all[4].article});
  EXPECT_NE(many.find("author = {van Beethoven, Ludwig and de la Cruz, Juan and Curie, Marie}"), std::string::npos);
  // A word holding a capital is braced as a whole, with its own braces escaped inside: "{Li}"
  // becomes "{\{Li\}}". The words "of" and "50%" hold none and stay bare.
  EXPECT_NE(many.find("title = {{Costs} of 50\\% {\\{Li\\}} \\& \\$ \\#1 "
                      "\\_x\\textasciicircum{}2\\textasciitilde{}y\\textbackslash{}z}"),
            std::string::npos)
      << many;
  EXPECT_NE(many.find("author = {Müller, Jörg and Ångström, Zoë}"), std::string::npos);
  EXPECT_NE(many.find("title = {{Über} die {Ψ-Funktion}}"), std::string::npos);
  EXPECT_NE(many.find("@article{aristotleheavens,\n  author = {Aristotle},\n  title = {{On} the {Heavens}}\n}"),
            std::string::npos)
      << many;
}

TEST(Citations, RisRecordHasOneLinePerFieldAndOneAuthorLinePerAuthor) {
  const std::vector<CitedCase> all = cases();
  CslArticle noted = all[1].article;
  noted.note = "  read for the review ";
  // The date is written as year/month/day/ with the last part left empty, and the abstract's line
  // break becomes a space, since a bare break would start a new line in the middle of the field.
  EXPECT_EQ(to_ris(std::vector{noted}),
            "TY  - JOUR\n"
            "AU  - Lovelace, Ada\n"
            "TI  - Sodium batteries at scale\n"
            "JO  - Energy Letters\n"
            "PY  - 2023\n"
            "DA  - 2023/05/17/\n"
            "DO  - 10.1000/abc.123\n"
            "UR  - https://doi.org/10.1000/ABC.123\n"
            "AB  - An abstract over two lines.\n"
            "N1  - read for the review\n"
            "ER  - \n");
  const std::string many = to_ris(std::vector{all[2].article, all[4].article});
  EXPECT_NE(many.find("AU  - van Beethoven, Ludwig\nAU  - de la Cruz, Juan\nAU  - Curie, Marie\n"), std::string::npos);
  EXPECT_NE(many.find("TI  - Costs of 50% {Li} & $ #1 _x^2~y\\z\n"), std::string::npos);
  EXPECT_EQ(many.find("DO  - "), std::string::npos);
  EXPECT_NE(many.find("ER  - \n\nTY  - JOUR\nAU  - Aristotle\nTI  - On the Heavens\nAB  - "), std::string::npos) << many;
}

TEST(Citations, CslJsonItemsCarryNamesDatesAndKeys) {
  const std::vector<CitedCase> all = cases();
  rapidjson::Document document;
  // Parse copies the strings into the document, so the temporary text may go at the end of this
  // line.
  document.Parse(to_csl_json(articles_of(all)).c_str());
  ASSERT_TRUE(document.IsArray());
  ASSERT_EQ(document.Size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].article.entry.id);
    const rapidjson::Value& item = document[static_cast<rapidjson::SizeType>(i)];
    EXPECT_EQ(std::string(item["id"].GetString()), all[i].key);
    EXPECT_EQ(std::string(item["type"].GetString()), "article-journal");
    EXPECT_EQ(std::string(item["title"].GetString()), all[i].article.entry.title);
    // Unknown values must be left out of the item: the first case has no author member at all, and
    // Aristotle has a family name without a given one.
    EXPECT_EQ(item.HasMember("author"), !all[i].authors.empty());
    for (std::size_t a = 0; a < all[i].authors.size(); ++a) {
      const rapidjson::Value& name = item["author"][static_cast<rapidjson::SizeType>(a)];
      EXPECT_EQ(std::string(name["family"].GetString()), all[i].authors[a].family);
      EXPECT_EQ(name.HasMember("given"), !all[i].authors[a].given.empty());
    }
    EXPECT_EQ(item.HasMember("issued"), all[i].article.entry.published.has_value());
    EXPECT_EQ(item.HasMember("container-title"), !all[i].article.journal.empty());
  }
  EXPECT_EQ(std::string(document[1]["DOI"].GetString()), "10.1000/abc.123");
  // Date parts are year, month, day, so index 1 is the month, counted from 1: May is 5.
  EXPECT_EQ(document[1]["issued"]["date-parts"][0][1].GetInt(), 5);
  EXPECT_FALSE(document[0].HasMember("DOI"));
}

class CitationTools : public ::testing::Test {
 protected:
  std::string path(std::string_view name) const { return (dir / name).string(); }

  // The bibliography pandoc's citation processor renders from the file, on one line per entry.
  std::string pandoc_bibliography(const std::string& bibliography) const {
    // The document has no text, only metadata: nocite with @* makes pandoc list every entry
    // although none is cited.
    testing::write_text(dir / "cite.md", "---\nnocite: '@*'\n---\n");
    // Error text is joined to the output so that a failed run explains itself in the assertion.
    // Without wrapping, a long title is not broken across lines and can be searched for in one
    // piece.
    const CommandResult result = run("pandoc --citeproc --wrap=none -t plain --bibliography '" + bibliography +
                                     "' '" + path("cite.md") + "' 2>&1");
    EXPECT_EQ(result.status, 0) << result.output;
    return result.output;
  }

  void expect_rendered(const std::string& rendered, const std::vector<CitedCase>& all) const {
    // Styles may change the case of titles, so both sides are lowered before comparing; names,
    // journals and years are searched for as they stand.
    const std::string folded = to_lowercase(rendered);
    for (const CitedCase& c : all) {
      SCOPED_TRACE(c.article.entry.id);
      for (const PersonName& name : c.authors) {
        // Styles may put a particle after the given name ("Beethoven, Ludwig van").
        const std::string last_word = name.family.substr(name.family.rfind(' ') + 1);
        // last_word is the text after the last space: "de la Cruz" gives "Cruz". With no space
        // rfind returns npos, and npos + 1 wraps to 0, which keeps the whole name, as for
        // "Lovelace".
        EXPECT_NE(rendered.find(last_word), std::string::npos) << rendered;
        if (!name.given.empty()) {
          EXPECT_NE(rendered.find(name.given), std::string::npos) << rendered;
        }
      }
      EXPECT_NE(folded.find(to_lowercase(c.plain_title)), std::string::npos) << rendered;
      if (!c.article.journal.empty()) {
        EXPECT_NE(rendered.find(c.article.journal), std::string::npos) << rendered;
      }
      if (c.article.entry.published) {
        EXPECT_NE(rendered.find("2023"), std::string::npos);
      }
    }
  }

  testing::TempDir dir;
};

TEST_F(CitationTools, PandocRendersEveryAuthorTitleJournalAndYearFromTheBibtex) {
  const std::vector<CitedCase> all = cases();
  testing::write_text(dir / "refs.bib", to_bibtex(articles_of(all)));
  expect_rendered(pandoc_bibliography(path("refs.bib")), all);
}

TEST_F(CitationTools, PandocRendersEveryAuthorTitleJournalAndYearFromTheCslJson) {
  const std::vector<CitedCase> all = cases();
  testing::write_text(dir / "refs.json", citations_text(CitationFormat::CslJson, articles_of(all)));
  expect_rendered(pandoc_bibliography(path("refs.json")), all);
}

TEST_F(CitationTools, BibtexParsersReadEveryEntryWithItsKeyAndFields) {
  const std::vector<CitedCase> all = cases();
  testing::write_text(dir / "refs.bib", to_bibtex(articles_of(all)));
  // The script prints one line per entry with five fields; a missing one prints as nothing.
  // common_strings=True lets the parser know the month macros, so the bare may in the file is read
  // as "May".
  testing::write_text(dir / "read.py",
                      "import sys, bibtexparser\n"
                      "from bibtexparser.bparser import BibTexParser\n"
                      "parser = BibTexParser(common_strings=True)\n"
                      "db = bibtexparser.load(open(sys.argv[1], encoding='utf-8'), parser=parser)\n"
                      "for e in db.entries:\n"
                      "    print('|'.join([e['ID'], e.get('author', ''), e.get('journal', ''), e.get('year', ''),"
                      " e.get('month', '')]))\n");
  const CommandResult parsed = run("/usr/bin/python3 '" + path("read.py") + "' '" + path("refs.bib") + "' 2>&1");
  ASSERT_EQ(parsed.status, 0) << parsed.output;
  EXPECT_EQ(parsed.output,
            "anongrid||Energy Letters||\n"
            "lovelace2023sodium|Lovelace, Ada|Energy Letters|2023|May\n"
            "beethoven2023costs|van Beethoven, Ludwig and de la Cruz, Juan and Curie, Marie|Nature Energy|2023|May\n"
            "muller2023uber|Müller, Jörg and Ångström, Zoë|Annalen|2023|May\n"
            "aristotleheavens|Aristotle|||\n"
            "lovelace2023sodiuma|Lovelace, Ada|Energy Letters|2023|May\n");

  // bibtool reports any syntax error on standard error and drops what follows it.
  const CommandResult checked = run("bibtool -q '" + path("refs.bib") + "' 2>&1 >/dev/null");
  // The redirections work from left to right: standard error goes to the pipe before standard
  // output is dropped, so the output holds only messages, and empty means no complaint.
  EXPECT_EQ(checked.status, 0);
  EXPECT_EQ(checked.output, "");
  const CommandResult listed = run("bibtool -q -- 'print.line.length=1000' '" + path("refs.bib") + "' 2>/dev/null");
  // The comma makes the match exact at the end: "lovelace2023sodium," is not found inside
  // "lovelace2023sodiuma,".
  for (const CitedCase& c : all) EXPECT_NE(listed.output.find(c.key + ","), std::string::npos) << c.key;
}

class CitationCommands : public ::testing::Test, protected testing::AppFixture {};

TEST_F(CitationCommands, CiteCopiesTheArticleInTheChosenFormatWithItsFeedAsJournal) {
  std::vector<std::string> copied;
  app.clipboard = [&](const std::string& text) { copied.push_back(text); };
  EntryView entry = article("x", "Solar cells", "Ada Lovelace", k2023May17, std::nullopt);
  add_feed("Energy Letters", {entry});
  const EntryView& held = *app.articles.feed_views[0].entries[0];

  app.cite_entry(held);
  app.set_citation_format(CitationFormat::Ris);
  app.cite_entry(held);
  ASSERT_EQ(copied.size(), 2u);
  // rfind with start 0 can match only at the front, so this is a test of the prefix. No format was
  // chosen before the first copy, so BibTeX is the default.
  EXPECT_EQ(copied[0].rfind("@article{lovelace2023solar,", 0), 0u) << copied[0];
  EXPECT_NE(copied[0].find("journal = {Energy Letters}"), std::string::npos);
  EXPECT_EQ(copied[1].rfind("TY  - JOUR\n", 0), 0u);
  EXPECT_EQ(app.status, "Copied the citation as RIS.");
  EXPECT_EQ(saved_state().citation_format, CitationFormat::Ris);
}

TEST_F(CitationCommands, CopyCitationsTakesEveryArticleOfTheStarredListAndOfATopic) {
  std::vector<std::string> copied;
  app.clipboard = [&](const std::string& text) { copied.push_back(text); };
  std::vector<EntryView> entries;
  for (int i = 0; i < 45; ++i) {
    EntryView entry = article("id" + std::to_string(i), "Battery " + std::to_string(i), "A. Author", k2023May17 + i,
                              std::nullopt);
    // Every third article mentions solar: 0, 3 and so on up to 42, which makes the 15 that the
    // topic must give.
    entry.corpus = i % 3 == 0 ? "battery solar" : "battery";
    entries.push_back(entry);
  }
  add_feed("Energy Letters", entries);
  app.state.feeds[0].topics.push_back({"Solar", {"solar"}});
  for (int i = 0; i < 30; ++i) app.state.starred_ids.insert("id" + std::to_string(i));

  // Neither the starred list nor a topic is chosen yet, so there is no list to cite.
  EXPECT_FALSE(app.can_copy_list_citations());
  app.list.show_starred = true;
  app.copy_list_citations();
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_EQ(app.status, "Copied 30 citations as BibTeX.");
  EXPECT_EQ(std::count(copied[0].begin(), copied[0].end(), '@'), 30);

  app.list.show_starred = false;
  app.state.selected_feed = 0;
  app.list.selected_topic = "Solar";
  app.set_citation_format(CitationFormat::CslJson);
  app.copy_list_citations();
  ASSERT_EQ(copied.size(), 2u);
  rapidjson::Document document;
  document.Parse(copied[1].c_str());
  ASSERT_TRUE(document.IsArray());
  EXPECT_EQ(document.Size(), 15u);
  EXPECT_EQ(app.status, "Copied 15 citations as CSL-JSON.");

  // A topic that matches nothing leaves the clipboard alone: the count stays at 2 and only the
  // status changes.
  app.list.selected_topic = "Nothing";
  app.state.feeds[0].topics.push_back({"Nothing", {"zzz"}});
  app.copy_list_citations();
  EXPECT_EQ(copied.size(), 2u);
  EXPECT_EQ(app.status, "No articles to cite.");
}

}  // namespace
}  // namespace lumenor

namespace lumenor {
namespace {

// The real program over a data folder with one feed, its cached articles and stars.
class CitationExportProgram : public ::testing::Test {
 protected:
  // Writes state and cache under lumenor in the temporary folder, which export_citations passes on
  // as XDG_DATA_HOME. The files must be complete before the program starts, since it runs as a
  // separate process.
  CitationExportProgram() {
    AppState state;
    state.feeds.push_back({"Energy Letters", "https://feeds.example/energy", {}, {{"Solar", {"solar"}}}});
    state.starred_ids = {"b"};
    testing::write_text(dir / "lumenor" / "state.json", to_json(state));
    EntryView solar = article("a", "Solar cells", "Ada Lovelace", k2023May17, std::nullopt);
    solar.corpus = "solar cells";
    EntryView battery = article("b", "Battery packs", "Marie Curie", k2023May17 - 86400, std::nullopt);
    battery.corpus = "battery packs";
    FeedCache cache;
    // The key is the feed's own URL, which ties the cached articles to the feed. The view's title
    // "Energy" differs from the feed's name, and the tests expect the name, "Energy Letters", as
    // the journal.
    cache["https://feeds.example/energy"] =
        CachedEntry{Timestamp::from_unix(k2023May17), FeedView{"Energy", std::nullopt, share_entries({solar, battery})},
                    std::nullopt, std::nullopt, std::nullopt};
    testing::write_text(dir / "lumenor" / "feeds_cache.json", to_json(cache));
  }

  testing::ProcessResult export_citations(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), "--export-citations");
    // Empty display variables leave the program no display to connect to, so the export has to
    // work without one.
    return testing::run_program(LUMENOR_BINARY, {"XDG_DATA_HOME=" + dir.path().string(), "DISPLAY=", "WAYLAND_DISPLAY="},
                                arguments);
  }

  std::string out(std::string_view name) const { return (dir / name).string(); }

  testing::TempDir dir;
};

TEST_F(CitationExportProgram, WritesTheCitationsOfAllTheStarredOrATopicsArticlesWithoutAWindow) {
  // No scope means all the articles; --starred leaves only b and --topic Solar only a, which the
  // absent lists check. "RIS" in capitals and "bibtex" in small letters are both accepted. The
  // rows share one output file, so each run must replace what the last one wrote.
  const struct {
    std::vector<std::string> scope;
    std::string format;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } table[] = {
      {{}, "bibtex", {"@article{lovelace2023solar,", "@article{curie2023battery,"}, {}},
      {{"--starred"}, "RIS", {"AU  - Curie, Marie\n", "JO  - Energy Letters\n"}, {"Lovelace"}},
      {{"--topic", "Solar"}, "csl-json", {"\"id\": \"lovelace2023solar\"", "\"container-title\": \"Energy Letters\""},
       {"Curie"}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.format);
    std::vector<std::string> arguments{row.format, out("out.txt")};
    arguments.insert(arguments.end(), row.scope.begin(), row.scope.end());
    const testing::ProcessResult result = export_citations(arguments);
    EXPECT_EQ(result.exit_status, 0) << result.standard_error;
    EXPECT_EQ(result.standard_error, "");
    const std::string text = testing::read_text(dir / "out.txt");
    for (const std::string& part : row.present) EXPECT_NE(text.find(part), std::string::npos) << text;
    for (const std::string& part : row.absent) EXPECT_EQ(text.find(part), std::string::npos) << text;
  }
}

TEST_F(CitationExportProgram, WrongUsageExitsWithTwoAndAFailureWithOne) {
  // Too few arguments, an unknown format, a topic option without its name, two scopes at once and
  // an unknown option: mistakes that can be seen from the arguments alone.
  const std::vector<std::vector<std::string>> usage = {
      {},
      {"bibtex"},
      {"endnote", out("x")},
      {"bibtex", out("x"), "--topic"},
      {"bibtex", out("x"), "--starred", "--topic", "Solar"},
      {"bibtex", out("x"), "--everything"},
  };
  for (const auto& arguments : usage) {
    SCOPED_TRACE(arguments.size());
    const testing::ProcessResult result = export_citations(arguments);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.standard_error.rfind("Usage: lumenor ", 0), 0u) << result.standard_error;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));

  // The command line is well formed here and only the data lacks the topic, hence exit code 1
  // instead of 2.
  const testing::ProcessResult unknown = export_citations({"bibtex", out("x"), "--topic", "Wind"});
  EXPECT_EQ(unknown.exit_status, 1);
  EXPECT_EQ(unknown.standard_error, "Citation export failed: no feed has a topic named \"Wind\"\n");
  const testing::ProcessResult unwritable = export_citations({"bibtex", out("missing/folder/x.bib")});
  EXPECT_EQ(unwritable.exit_status, 1);
  EXPECT_EQ(unwritable.standard_error.rfind("Citation export failed: could not write ", 0), 0u);
}

}  // namespace
}  // namespace lumenor

namespace lumenor {
namespace {

class PageHighlightsTest : public ::testing::Test, protected testing::AppFixture {
 protected:
  PageHighlightsTest() {
    EntryView both = article("a", "Solar batteries for cells", "", std::nullopt, std::nullopt);
    both.summary = "<p>Cheap <b>SOLAR</b> power; no lead.</p>";
    both.corpus = "solar batteries for cells cheap solar power; no lead.";
    EntryView one = article("b", "Batteries", "", std::nullopt, std::nullopt);
    one.summary = "";
    one.corpus = "batteries";
    add_feed("Letters", {both, one});
    // Article a holds "lead", so it matches by the first two terms only. For b "NOT lead" holds as
    // well, yet the line expected for it names just "batteries": a negated term is not shown as a
    // match.
    app.state.feeds[0].topics.push_back({"Energy", {"batteries OR solar OR NOT lead"}});
    app.state.selected_feed = 0;
  }
};

TEST_F(PageHighlightsTest, NameTheTopicsTermsThatMatchedAndMarkThemWithTheSearch) {
  const EntryList& list = app.filtered_sorted_entries(0);
  // A copy, so that the same two articles are looked at while the topic, search and list change
  // below.
  const EntryList page(list.begin(), list.end());
  EXPECT_TRUE(app.page_highlights(page)[0].title.empty()) << "no topic, no search: nothing to mark";

  app.list.selected_topic = "Energy";
  const std::vector<CardHighlights>& cards = app.page_highlights(page);
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].matched_line, "Energy: batteries, solar");
  // Spans are start and end offsets, the end not included: "Solar" takes 0 to 5 and "batteries" 6
  // to 15.
  EXPECT_EQ(cards[0].title, (std::vector<TextSpan>{{0, 5}, {6, 15}}));
  EXPECT_EQ(cards[0].summary, "Cheap SOLAR power; no lead.");
  // Offsets count in the summary with its tags removed, where SOLAR starts at 6; matching ignores
  // case.
  EXPECT_EQ(cards[0].summary_spans, (std::vector<TextSpan>{{6, 11}}));
  EXPECT_EQ(cards[1].matched_line, "Energy: batteries");

  // The search is trimmed and ignores case, and adds the span of "cells", 20 to 25, to the topic's
  // two.
  app.list.search_query = " Cells ";
  EXPECT_EQ(app.page_highlights(page)[0].title, (std::vector<TextSpan>{{0, 5}, {6, 15}, {20, 25}}));

  // A topic changed in the sidebar is worked out again.
  app.state.feeds[0].topics[0].keywords = {"lead"};
  // The keywords were changed directly, so the generation is raised by hand; without that,
  // highlights kept from the old keywords could be returned.
  ++app.articles.topic_generation;
  EXPECT_EQ(app.page_highlights(page)[0].matched_line, "Energy: lead");
  // The starred list applies no topic.
  app.list.show_starred = true;
  EXPECT_EQ(app.page_highlights(page)[0].matched_line, "");
}

}  // namespace
}  // namespace lumenor
