/*
 * Checks that the application's saved state and its feed cache survive being written as JSON and
 * read back, and that bad input is refused with a useful message. Small builders make sample
 * records, some filled and some nearly empty, which the tests compare with exact expected text or
 * send through a write-and-read helper. For failures, a bad document becomes its error message,
 * which is then split into a cause and a line and column that tables of cases can check. Reading
 * from text reports a position, while reading an already parsed document must give the same cause
 * without one. The tests share constants and builders but no changing state, so their order does
 * not matter.
 */
#include "models/feed_cache_text.h"
#include "models/records.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

namespace lumenor {
namespace {

// For literals known to be valid: the parse result is unwrapped with no check of its own.
Timestamp at(std::string_view rfc3339) { return parse_rfc3339(rfc3339).value(); }

// Sets most fields away from their defaults, so a field lost in writing or reading shows up in a
// comparison. The refresh interval and the citation format keep their defaults, and the exact-text
// test expects them as 0 and BibTeX.
AppState full_state() {
  AppState state;
  // The second topic has no keywords and the second feed has no extra addresses or topics, so
  // empty lists are covered next to filled ones.
  state.feeds = {
      FeedConfig{"Nature", "https://nature.example/rss", {"https://nature.example/alt"},
                 {TopicRule{"AI", {"neural", "learning"}}, TopicRule{"Empty", {}}}},
      FeedConfig{"arXiv", "https://arxiv.example/cs", {}, {}},
  };
  state.selected_feed = 1;
  // Given out of order on purpose: the compact-form test expects "a" before "b" here and in the
  // notes, while the peer list further down must keep peer-2 first.
  state.read_ids = {"b", "a"};
  state.notes = {{"b", "second"}, {"a", "line\nbreak \"quoted\""}};
  state.starred_ids = {"a"};
  state.device_id = "dev-1";
  state.recent_peer_ids = {"peer-2", "peer-1"};
  state.dark_mode = false;
  state.color_theme = ColorTheme::Lavender;
  state.notion_assignee = "Ada Lovelace";
  // 1.25 and 312.5 are exact in binary, so the expected JSON can spell them without rounding.
  state.ui_scale = 1.25f;
  state.sidebar_width = 312.5f;
  return state;
}

// The list of authors is left empty, which is why the expected texts for this entry have no
// "authors" key.
EntryView full_entry() {
  return EntryView{"e1", "Deep nets", "https://nature.example/e1", "Summary", "Ada",
                   at("2024-02-28T08:30:00Z"), "cs", 0.75f, "ref-1"};
}

// Only the required fields set.
EntryView bare_entry() {
  // The summary and corpus are empty strings rather than absent values: they are written as "",
  // while the four missing options are written as null.
  return EntryView{"e2", "Plain", std::nullopt, "", "Bob", std::nullopt, "", std::nullopt, std::nullopt};
}

// The fetch time carries milliseconds and the etag includes its own quotation marks, so both the
// fraction and the escaping must survive.
CachedEntry full_cached() {
  return CachedEntry{at("2024-02-29T12:00:00.123Z"),
                     FeedView{"Nature", "https://nature.example", {full_entry(), bare_entry()}},
                     "\"abc\"",
                     "Thu, 29 Feb 2024 12:00:00 GMT",
                     3600};
}

FeedCache full_cache() { return FeedCache{{"https://nature.example/rss", full_cached()}}; }

// Text that tends to break writers: escapes, control bytes, an embedded NUL, non-ASCII.
constexpr char kAwkwardBytes[] = "tab\t quote\" back\\slash \x01 nul\0end caf\xc3\xa9 \xf0\x9f\xa6\x80";
// The length is passed because the array holds a NUL in the middle; built from the bare pointer,
// the string would end after "nul ". The minus one drops the terminator that the literal adds.
const std::string kAwkward(kAwkwardBytes, sizeof kAwkwardBytes - 1);

// Takes one value through four paths: two layouts, each read once from text and once from a parsed
// document. The value must come back equal on each path. A failed ASSERT leaves just this helper,
// so the calling test goes on to its next record.
template <class T>
void expect_round_trip(const T& value, const std::string& label) {
  for (Layout layout : {Layout::Pretty, Layout::Compact}) {
    SCOPED_TRACE(label + (layout == Layout::Pretty ? " (pretty)" : " (compact)"));
    const std::string text = to_json(value, layout);
    auto from_text = from_json<T>(text);
    ASSERT_TRUE(from_text) << from_text.failure().full() << "\n" << text;
    EXPECT_EQ(*from_text, value) << text;

    rapidjson::Document document;
    document.Parse(text.data(), text.size());
    ASSERT_FALSE(document.HasParseError()) << text;
    auto from_value = from_json_value<T>(document);
    ASSERT_TRUE(from_value) << from_value.failure().full();
    EXPECT_EQ(*from_value, value);
  }
}

// Reads text as a T; the error message, or nullopt when it was read.
using ErrorOf = std::function<std::optional<std::string>(std::string_view)>;

// Turns a read into its error message, so that reads of different record types share one signature
// and fit in ErrorOf.
template <class T>
std::optional<std::string> text_error(std::string_view text) {
  auto read = from_json<T>(text);
  if (read) return std::nullopt;
  return read.failure().full();
}

// The counterpart of text_error for a document that is parsed beforehand. If the parse itself
// fails, a fixed sentence is returned instead of nullopt, so a broken test document cannot pass
// for a successful read and will not match the expected cause.
template <class T>
std::optional<std::string> value_error(std::string_view text) {
  rapidjson::Document document;
  document.Parse(text.data(), text.size());
  if (document.HasParseError()) return "the test document is not JSON";
  auto read = from_json_value<T>(document);
  if (read) return std::nullopt;
  return read.failure().full();
}

// Lets a table row choose a record type at run time: the type is fixed inside the two functions,
// and the name is there for the failure trace.
struct Kind {
  const char* name;
  ErrorOf from_text;
  ErrorOf from_value;
};

template <class T>
Kind kind(const char* name) {
  return Kind{name, text_error<T>, value_error<T>};
}

// An error message taken apart. The cause has the position ending removed, so it can be compared
// with the message from a parsed document; line and column count from 1.
struct Position {
  std::string cause;
  int line = 0;
  int column = 0;
};

// Splits "cause at line L column C"; nullopt when there is no such ending.
std::optional<Position> split_position(const std::string& message) {
  // Searches from the end, because the cause may quote text from the document that contains the
  // same words.
  const std::size_t at = message.rfind(" at line ");
  if (at == std::string::npos) return std::nullopt;
  Position position{message.substr(0, at)};
  int consumed = 0;
  if (std::sscanf(message.c_str() + at, " at line %d column %d%n", &position.line, &position.column, &consumed) != 2 ||
      at + static_cast<std::size_t>(consumed) != message.size() || position.line < 1 || position.column < 1) {
    return std::nullopt;
  }
  return position;
}

TEST(AppStateJson, EmptyObjectReadsAsDefaults) {
  auto state = from_json<AppState>("{}");
  ASSERT_TRUE(state) << state.failure().full();
  // The defaults are spelled out one by one because the comparison with AppState{} at the end
  // would still hold if a default in the struct itself were changed.
  EXPECT_TRUE(state->feeds.empty());
  EXPECT_EQ(state->selected_feed, std::nullopt);
  EXPECT_TRUE(state->read_ids.empty());
  EXPECT_TRUE(state->notes.empty());
  EXPECT_TRUE(state->starred_ids.empty());
  EXPECT_EQ(state->device_id, "");
  EXPECT_TRUE(state->recent_peer_ids.empty());
  EXPECT_TRUE(state->dark_mode);
  EXPECT_EQ(state->color_theme, ColorTheme::Default);
  EXPECT_EQ(state->notion_assignee, std::nullopt);
  EXPECT_EQ(*state, AppState{});
}

TEST(AppStateJson, KeysPresentReplaceOnlyTheirOwnDefaults) {
  AppState light;
  light.dark_mode = false;
  EXPECT_EQ(from_json<AppState>(R"({"dark_mode": false})").value(), light);

  AppState picked;
  // Index 0 is a real selection and must stay distinct from no selection. In the same document, an
  // explicit null leaves the assignee absent.
  picked.selected_feed = 0;
  picked.color_theme = ColorTheme::Ocean;
  EXPECT_EQ(from_json<AppState>(R"({"selected_feed": 0, "color_theme": "Ocean", "notion_assignee": null})").value(),
            picked);
}

// Pins the exact text, so a renamed, moved or added key shows up here. Empty lists and maps stay
// on one line as [] and {}, and nothing follows the closing brace, not even a line break.
TEST(AppStateJson, DefaultsWritePrettyWithEveryKeyInOrderAndAbsentOptionsAsNull) {
  EXPECT_EQ(to_json(AppState{}, Layout::Pretty),
            "{\n"
            "  \"feeds\": [],\n"
            "  \"selected_feed\": null,\n"
            "  \"read_ids\": [],\n"
            "  \"notes\": {},\n"
            "  \"starred_ids\": [],\n"
            "  \"device_id\": \"\",\n"
            "  \"recent_peer_ids\": [],\n"
            "  \"dark_mode\": true,\n"
            "  \"color_theme\": \"Default\",\n"
            "  \"notion_assignee\": null,\n"
            "  \"auto_refresh_minutes\": 0,\n"
            "  \"ui_scale\": null,\n"
            "  \"sidebar_width\": null,\n"
            "  \"citation_format\": \"BibTeX\"\n"
            "}");
}

// The keywords sit four levels deep (feed, topics, topic, keywords) and are therefore indented by
// eight spaces, while an empty list stays on its key's line at any depth.
TEST(RecordJson, PrettyFormIndentsEachNestingLevelByTwoSpaces) {
  EXPECT_EQ(to_json(full_state().feeds[0], Layout::Pretty),
            "{\n"
            "  \"name\": \"Nature\",\n"
            "  \"url\": \"https://nature.example/rss\",\n"
            "  \"extra_urls\": [\n"
            "    \"https://nature.example/alt\"\n"
            "  ],\n"
            "  \"topics\": [\n"
            "    {\n"
            "      \"label\": \"AI\",\n"
            "      \"keywords\": [\n"
            "        \"neural\",\n"
            "        \"learning\"\n"
            "      ]\n"
            "    },\n"
            "    {\n"
            "      \"label\": \"Empty\",\n"
            "      \"keywords\": []\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(RecordJson, CompactFormWritesEveryKeyInDeclarationOrder) {
  // Sets come out sorted, the notes map as an object, the peer list in its own order.
  EXPECT_EQ(to_json(full_state(), Layout::Compact),
            R"({"feeds":[{"name":"Nature","url":"https://nature.example/rss","extra_urls":["https://nature.example/alt"],)"
            R"("topics":[{"label":"AI","keywords":["neural","learning"]},{"label":"Empty","keywords":[]}]},)"
            R"({"name":"arXiv","url":"https://arxiv.example/cs","extra_urls":[],"topics":[]}],)"
            R"("selected_feed":1,"read_ids":["a","b"],"notes":{"a":"line\nbreak \"quoted\"","b":"second"},)"
            R"("starred_ids":["a"],"device_id":"dev-1","recent_peer_ids":["peer-2","peer-1"],"dark_mode":false,)"
            R"("color_theme":"Lavender","notion_assignee":"Ada Lovelace","auto_refresh_minutes":0,"ui_scale":1.25,)"
            R"("sidebar_width":312.5,"citation_format":"BibTeX"})");

  // The feed's address is the key of the outer object. The fetch time keeps its .123, but the
  // whole-second publishing time gets no fraction. The second entry's absent options appear as
  // null, and neither entry has an "authors" key because both lists are empty.
  EXPECT_EQ(to_json(full_cache(), Layout::Compact),
            R"({"https://nature.example/rss":{"fetched_at":"2024-02-29T12:00:00.123Z",)"
            R"("view":{"title":"Nature","home":"https://nature.example","entries":[)"
            R"({"id":"e1","title":"Deep nets","link":"https://nature.example/e1","summary":"Summary","author":"Ada",)"
            R"("published":"2024-02-28T08:30:00Z","corpus":"cs","confidence_score":0.75,"ref_id":"ref-1"},)"
            R"({"id":"e2","title":"Plain","link":null,"summary":"","author":"Bob","published":null,"corpus":"",)"
            R"("confidence_score":null,"ref_id":null}]},)"
            R"("etag":"\"abc\"","last_modified":"Thu, 29 Feb 2024 12:00:00 GMT","max_age_secs":3600}})");
}

TEST(RecordJson, WrittenRecordsReadBackEqual) {
  AppState awkward = full_state();
  awkward.device_id = kAwkward;
  awkward.notes.emplace(kAwkward, kAwkward);
  // The largest 64-bit value, 18446744073709551615, has no exact double, so a path that passes
  // through floating point or a signed integer would not give it back.
  awkward.selected_feed = std::numeric_limits<std::uint64_t>::max();

  FeedCache cache = full_cache();
  CachedEntry extreme = full_cached();
  // The smallest non-zero fraction here and the largest one below make a writer that drops or
  // rounds digits fail. The second time also has a negative second count, so times before 1970 are
  // covered.
  extreme.fetched_at = Timestamp::from_unix(1'709'208'000, 1);
  // Entries in a view are reached through a pointer-like element, as the at(0)-> used in other
  // tests shows, so the entry is copied out, changed and put back whole.
  EntryView first = extreme.view.entries[0];
  first.published = Timestamp::from_unix(-1, 999'999'999);
  first.summary = kAwkward;
  extreme.view.entries[0] = std::move(first);
  extreme.max_age_secs = std::numeric_limits<std::uint64_t>::max();
  extreme.etag = std::nullopt;
  // The same difficult bytes serve as a map key, since keys need the same escaping as values.
  cache.emplace(kAwkward, extreme);

  expect_round_trip(AppState{}, "default state");
  expect_round_trip(full_state(), "full state");
  expect_round_trip(awkward, "awkward state");
  expect_round_trip(FeedCache{}, "empty cache");
  expect_round_trip(cache, "cache");
  expect_round_trip(extreme, "cached entry");
  expect_round_trip(extreme.view, "feed view");
  expect_round_trip(FeedView{"", std::nullopt, {}}, "empty feed view");
  expect_round_trip(full_entry(), "full entry");
  expect_round_trip(bare_entry(), "bare entry");
  expect_round_trip(full_state().feeds[0], "feed config");
  expect_round_trip(full_state().feeds[0].topics[0], "topic rule");
  // Relies on the name table following the order of the enumerators from 0, because the index is
  // cast straight to a theme.
  for (std::size_t i = 0; i < std::size(kColorThemeNames); ++i) {
    expect_round_trip(static_cast<ColorTheme>(i), std::string(kColorThemeNames[i]));
  }
}

// Plain string bytes are scanned several at a time and moved down after an
// escape: escapes and control bytes at every offset of a long plain run.
TEST(RecordJson, StringsDecodeAndFailAlikeAtEveryOffset) {
  // The run before the escape and the run after it total 23 bytes for each offset: 0 and 23 at the
  // start, 19 and 4 at the end. The escape thus moves through the text one byte at a time.
  for (std::size_t offset = 0; offset < 20; ++offset) {
    SCOPED_TRACE(offset);
    const std::string before(offset, 'a');
    const std::string after(23 - offset, 'z');
    // Three escapes in a row shrink to a quote, a two-byte é and a backslash, so the run after
    // them has to move down. A later \n moves the second copy of that run further still.
    const std::string text = R"({"device_id": ")" + before + R"(\"\u00e9\\)" + after + R"(\n)" + after + "\"}";
    auto read = from_json<AppState>(text);
    ASSERT_TRUE(read) << read.failure().full();
    EXPECT_EQ(read.value().device_id, before + "\"\xc3\xa9\\" + after + "\n" + after);

    const std::string control = R"({"device_id": ")" + before + "\x1f" + after + "\"}";
    auto position = split_position(text_error<AppState>(control).value_or(""));
    ASSERT_TRUE(position.has_value());
    // The text up to and including the opening quote is 15 characters, so the string's first
    // character is at column 16. With three letters in front, the control byte is at column 19.
    EXPECT_EQ(position->column, static_cast<int>(16 + offset));
  }
}

TEST(RecordJson, OmittedOrNullOptionalFieldsTakeTheirDefaults) {
  EXPECT_EQ(from_json<FeedConfig>(R"({"name": "n", "url": "u"})").value(), (FeedConfig{"n", "u", {}, {}}));
  EXPECT_EQ(from_json<TopicRule>(R"({"label": "l"})").value(), (TopicRule{"l", {}}));
  EXPECT_EQ(from_json<FeedView>(R"({"title": "t", "entries": []})").value(), (FeedView{"t", std::nullopt, {}}));
  EXPECT_EQ(from_json<FeedView>(R"({"title": "t", "home": null, "entries": []})").value(),
            (FeedView{"t", std::nullopt, {}}));

  // The corpus is missing from both texts below and reads as an empty string. Null is given just
  // to the four optional fields; for a required string it is a type error, as the error table
  // shows for a topic's label.
  const EntryView bare = bare_entry();
  EXPECT_EQ(from_json<EntryView>(R"({"id": "e2", "title": "Plain", "summary": "", "author": "Bob"})").value(), bare);
  EXPECT_EQ(from_json<EntryView>(R"({"id": "e2", "title": "Plain", "summary": "", "author": "Bob", "link": null,
                                     "published": null, "confidence_score": null, "ref_id": null})")
                .value(),
            bare);

  // The expected record for both forms: leaving out the etag, modification date and age must read
  // the same as writing null for them.
  const CachedEntry cached{at("2024-02-29T12:00:00Z"), FeedView{"t", std::nullopt, {}}, std::nullopt, std::nullopt,
                           std::nullopt};
  EXPECT_EQ(
      from_json<CachedEntry>(R"({"fetched_at": "2024-02-29T12:00:00Z", "view": {"title": "t", "entries": []}})").value(),
      cached);
  EXPECT_EQ(from_json<CachedEntry>(R"({"fetched_at": "2024-02-29T12:00:00Z", "view": {"title": "t", "entries": []},
                                       "etag": null, "last_modified": null, "max_age_secs": null})")
                .value(),
            cached);
}

// Many feeds of long articles: start-up reading gives back each feed's part
// of its buffers once read, which must not touch what is still to be read.
FeedCache large_cache() {
  FeedCache cache;
  for (int feed = 0; feed < 40; ++feed) {
    CachedEntry cached = full_cached();
    for (int i = 0; i < 12; ++i) {
      EntryView entry = full_entry();
      entry.id = "f" + std::to_string(feed) + "e" + std::to_string(i);
      // The lengths differ from entry to entry, from 1000 to 2067 leading letters, so records do
      // not line up at regular distances. Over 40 feeds these summaries come to more than a
      // megabyte, with escapes in the middle of each long run.
      entry.summary = std::string(1000 + 97 * i, 'x') + kAwkward + std::string(700, 'y');
      cached.view.entries.push_back(std::move(entry));
    }
    cache.emplace("https://feed" + std::to_string(feed) + ".example/rss", std::move(cached));
  }
  return cache;
}

TEST(FeedCacheText, StartUpReadingAcceptsExactlyWhatTheRecordReaderAccepts) {
  const std::string good = to_json(full_cache());
  const std::string large = to_json(large_cache());
  // Intact caches of two sizes, cut-off ones, one with a NUL and one with a stray 0xff byte
  // inside, then a missing field, a bad time, a repeated key and a wrong outermost type. The rows
  // state no verdict of their own, because the strict reader supplies it.
  const std::string cases[] = {
      good,
      large,
      to_json(large_cache(), Layout::Compact),
      large.substr(0, large.size() - 2),
      std::string(good).insert(good.size() / 2, 1, '\0'),
      std::string(good).insert(good.find("Summary"), "\xff"),
      "{}",
      good.substr(0, good.size() / 2),
      R"({"u": {"fetched_at": "2024-01-01T00:00:00Z", "view": {"title": "t", "entries": []}}})",
      R"({"u": {"fetched_at": "2024-01-01T00:00:00Z", "view": {"title": "t"}}})",
      R"({"u": {"fetched_at": "yesterday", "view": {"title": "t", "entries": []}}})",
      R"({"u": {"fetched_at": "2024-01-01T00:00:00Z", "fetched_at": "2024-01-01T00:00:00Z",
               "view": {"title": "t", "entries": []}}})",
      R"([1, 2])",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 80));
    auto strict = from_json<FeedCache>(text);
    auto startup = read_feed_cache_text(text);
    // Both readers must agree on acceptance, and on the value when they accept. The strict
    // reader's message is not compared.
    ASSERT_EQ(startup.has_value(), strict.ok());
    if (startup) {
      EXPECT_EQ(*startup, *strict);
    }
  }
}

TEST(RecordJson, UnknownKeysAreIgnoredAtEveryLevel) {
  // Unknown keys come first, in the middle and last, and one holds nested lists and objects.
  // Skipping must consume exactly that value, or the known key after it would be misread.
  auto state = from_json<AppState>(R"({
    "added_later": {"nested": [1, 2.5, "three", null, true, {"deeper": []}]},
    "feeds": [{"name": "arXiv", "url": "https://arxiv.example/cs", "colour": "red",
               "topics": [{"label": "AI", "weight": 3}]}],
    "dark_mode": false,
    "zz": null
  })");
  ASSERT_TRUE(state) << state.failure().full();
  // What remains once the unknown keys are gone. The topic also came without keywords, so it has
  // an empty list.
  AppState expected;
  expected.feeds = {FeedConfig{"arXiv", "https://arxiv.example/cs", {}, {TopicRule{"AI", {}}}}};
  expected.dark_mode = false;
  EXPECT_EQ(*state, expected);

  auto cache = from_json<FeedCache>(R"({"https://a.example": {
    "fetched_at": "2024-02-29T12:00:00Z", "hits": 4,
    "view": {"title": "t", "language": "en",
             "entries": [{"id": "e2", "title": "Plain", "summary": "", "author": "Bob", "score_v2": [0.5]}]}
  }})");
  ASSERT_TRUE(cache) << cache.failure().full();
  EXPECT_EQ(*cache, (FeedCache{{"https://a.example", CachedEntry{at("2024-02-29T12:00:00Z"),
                                                                 FeedView{"t", std::nullopt, {bare_entry()}},
                                                                 std::nullopt, std::nullopt, std::nullopt}}}));
}

TEST(RecordJson, TimestampsReadWithAnyOffsetAndWriteAsUtc) {
  auto cached = from_json<CachedEntry>(
      R"({"fetched_at": "2024-03-01T01:00:00.5+02:00", "view": {"title": "t", "entries": [
            {"id": "1", "title": "t", "summary": "s", "author": "a", "published": "2024-02-29t18:30:00-05:30"}]}})");
  ASSERT_TRUE(cached) << cached.failure().full();
  // 01:00:00.5 at two hours ahead of UTC is 23:00:00.5 on the day before, here the leap day. The
  // publishing time goes the other way: 18:30 plus 5:30 is midnight on 1 March. It is also written
  // with a lower-case t, which must be accepted.
  EXPECT_EQ(cached->fetched_at, at("2024-02-29T23:00:00.5Z"));
  EXPECT_EQ(cached->view.entries.at(0)->published, at("2024-03-01T00:00:00Z"));
  const std::string text = to_json(*cached, Layout::Compact);
  // Half a second is written with three digits as .500, while the whole second checked next has no
  // fraction at all.
  EXPECT_NE(text.find(R"("fetched_at":"2024-02-29T23:00:00.500Z")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("published":"2024-03-01T00:00:00Z")"), std::string::npos) << text;
}

TEST(RecordJson, ReadErrorsNameTheirCauseAndTheOffendingToken) {
  const Kind app = kind<AppState>("AppState");
  const Kind feed = kind<FeedConfig>("FeedConfig");
  const Kind topic = kind<TopicRule>("TopicRule");
  const Kind view = kind<FeedView>("FeedView");
  const Kind entry = kind<EntryView>("EntryView");
  const Kind cached = kind<CachedEntry>("CachedEntry");
  const Kind cache = kind<FeedCache>("FeedCache");

  // The offending token is marked «like this»; the marks are not part of the
  // document. A message names its cause (the row gives how it starts), then
  // a line and column inside that token.
  struct Case {
    Kind kind;
    std::string marked;
    // An empty cause matches the start of any message, so such a row checks the position and the
    // agreement of the two readers, but not the wording.
    std::string cause;
  };
  const std::string theme_error =
      "unknown variant `ocean`, expected one of `Default`, `Ocean`, `Sunset`, `Forest`, `Rose`, `Lavender`";
  // A missing field is marked at the closing brace, since before that point the key could still
  // follow. A repeated key is marked at its second occurrence, and a wrong type or value at the
  // value itself.
  const std::vector<Case> cases = {
      {feed, "{\n  \"name\": \"Nature\"\n«}»", "missing field `url`"},
      {feed, R"({"url": "u"«}»)", "missing field `name`"},
      {topic, R"({"keywords": ["x"]«}»)", "missing field `label`"},
      {view, R"({"title": "t", "home": null«}»)", "missing field `entries`"},
      {view, R"({"entries": []«}»)", "missing field `title`"},
      {entry, R"({"id": "1", "title": "t", "summary": "s"«}»)", "missing field `author`"},
      {cached, R"({"view": {"title": "t", "entries": []}«}»)", "missing field `fetched_at`"},
      {cached, R"({"fetched_at": "2024-02-29T12:00:00Z"«}»)", "missing field `view`"},
      {cache,
       "{\"https://a.example\": {\"fetched_at\": \"2024-02-29T12:00:00Z\", \"view\": {\"title\": \"t\", \"entries\": [\n"
       "  {\"id\": \"1\", \"title\": \"t\", \"summary\": \"s\"«}»\n"
       "]}}}",
       "missing field `author`"},
      {app, "{\n  \"dark_mode\": true,\n  «\"dark_mode\"»: false\n}", "duplicate field `dark_mode`"},
      {view, R"({"title": "t", "entries": [{"id": "1", «"id"»: "2", "title": "t", "summary": "s", "author": "a"}]})",
       "duplicate field `id`"},
      {app, "{\n  \"dark_mode\": false,\n  \"color_theme\": «\"ocean\"»\n}", theme_error},
      {app, R"({"feeds": «{»}})", "invalid type: "},
      {app, R"({"device_id": «7»})", "invalid type: "},
      {app, R"({"dark_mode": «"yes"»})", "invalid type: "},
      {app, R"({"read_ids": [«1»]})", "invalid type: "},
      // Decodes to bytes that are not UTF-8, so it could never be written back.
      {app, R"({"device_id": «"\udc00"»})", ""},
      {topic, R"({"label": «null»})", "invalid type: "},
      {entry, R"({"id": "1", "title": "t", "summary": "s", "author": "a", "confidence_score": «"high"»})",
       "invalid type: "},
      {entry, R"({"id": "1", "title": "t", "summary": "s", "author": "a", "published": «"2024-02-30T00:00:00Z"»})", ""},
      {entry, R"({"id": "1", "title": "t", "summary": "s", "author": "a", "published": «"2024-02-29T12:00:00"»})", ""},
      {cached, R"({"fetched_at": "2024-02-29T12:00:00Z", "view": {"title": "t", "entries": []}, "max_age_secs": «-1»})",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind.name) + " " + c.marked);
    const std::size_t open = c.marked.find("«");
    const std::size_t close = c.marked.find("»");
    ASSERT_NE(close, std::string::npos);
    std::string text = c.marked;
    // The closing mark is removed first, because that leaves the opening mark's offset unchanged.
    text.erase(close, std::string_view("»").size());
    text.erase(open, std::string_view("«").size());
    const std::size_t first = open;                                     // first byte of the token
    // The offset of the closing mark was taken while the opening mark was still in the text, so
    // that mark's size is subtracted, then one more to reach the last byte. For «7» after 14
    // bytes, the closing mark is at 17, and 17 - 2 - 1 = 14: a token of one byte, with first equal
    // to last.
    const std::size_t last = close - std::string_view("«").size() - 1;  // its last byte
    const std::size_t newline = text.rfind('\n', first);
    const std::size_t line_start = newline == std::string::npos ? 0 : newline + 1;
    const int line = 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(first), '\n'));

    auto message = c.kind.from_text(text);
    ASSERT_TRUE(message.has_value()) << "read without error";
    auto position = split_position(*message);
    ASSERT_TRUE(position.has_value()) << *message;
    EXPECT_EQ(position->cause.rfind(c.cause, 0), 0u) << *message;
    EXPECT_EQ(position->line, line) << *message;
    // Any column inside the token is accepted, so a reader may point at its first byte, its last
    // or one between.
    EXPECT_GE(position->column, static_cast<int>(first - line_start) + 1) << *message;
    EXPECT_LE(position->column, static_cast<int>(last - line_start) + 1) << *message;

    // The same document already parsed: the same cause, with no position.
    EXPECT_EQ(c.kind.from_value(text), position->cause);
  }
}

TEST(ColorThemeJson, OnlyTheExactVariantNamesAreAccepted) {
  const std::vector<std::pair<std::string, ColorTheme>> names = {
      {"Default", ColorTheme::Default}, {"Ocean", ColorTheme::Ocean}, {"Sunset", ColorTheme::Sunset},
      {"Forest", ColorTheme::Forest},   {"Rose", ColorTheme::Rose},   {"Lavender", ColorTheme::Lavender},
  };
  // Each name is written, read alone and read as a field of the state, so the same spelling is
  // proven in all three places.
  for (const auto& [name, theme] : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(to_json(theme, Layout::Compact), "\"" + name + "\"");
    EXPECT_EQ(from_json<ColorTheme>("\"" + name + "\"").value(), theme);
    EXPECT_EQ(from_json<AppState>(R"({"color_theme": ")" + name + "\"}").value().color_theme, theme);
  }

  // Wrong case, a trailing space, an empty string and an unlisted name. The message must quote the
  // text exactly as given; the comparison stops after "column ", so the column itself stays open.
  for (std::string wrong : {"ocean", "OCEAN", "Ocean ", "", "Teal"}) {
    SCOPED_TRACE("\"" + wrong + "\"");
    auto read = from_json<ColorTheme>("\"" + wrong + "\"");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.failure().full().rfind("unknown variant `" + wrong +
                                              "`, expected one of `Default`, `Ocean`, `Sunset`, `Forest`, `Rose`, "
                                              "`Lavender` at line 1 column ",
                                          0),
              0u)
        << read.failure().full();
  }
  // A theme is read from a string: neither a number nor a bare null stands for one.
  EXPECT_FALSE(from_json<ColorTheme>("3"));
  EXPECT_FALSE(from_json<ColorTheme>("null"));
}

TEST(RecordJson, MalformedTextIsAnErrorWithAPositionNeverACrash) {
  // Nothing closes these 100,000 levels. A reader that called itself once per level could run out
  // of stack before it found the error.
  std::string deep_arrays(100'000, '[');
  std::string deep_objects;
  for (int i = 0; i < 100'000; ++i) deep_objects += R"({"a":)";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"blank", " \n "},
      {"unclosed object", "{"},
      {"truncated", R"({"feeds": [{"name": "n", "url": "u)"},
      {"bad literal", R"({"dark_mode": tru})"},
      {"trailing comma", R"({"dark_mode": true,})"},
      {"second document", R"({"dark_mode": true} {})"},
      {"single quotes", R"({'dark_mode': true})"},
      {"NaN literal", R"({"x": NaN})"},
      {"raw control byte in string", "{\"device_id\": \"a\x01z\"}"},
      {"invalid UTF-8 byte", "{\"device_id\": \"\xff\"}"},
      {"invalid UTF-8 in key", "{\"\xc3\x28\": 1}"},
      {"overlong UTF-8", "{\"device_id\": \"\xc0\xaf\"}"},
      {"truncated UTF-8", "{\"device_id\": \"\xe2\x82\"}"},
      {"UTF-8 lead byte as the last byte", "{\"device_id\": \"\xf0"},
      {"encoded surrogate", "{\"device_id\": \"\xed\xa0\x80\"}"},
      {"lone high surrogate escape", R"({"device_id": "\ud800"})"},
      {"embedded NUL", std::string("{}\0", 3)},
      {"100000 [", deep_arrays},
      {"100000 {", deep_objects},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    // The two readers meet the same text differently: a key like "x" is unknown to the state and
    // skipped, but names a feed in the cache. For a row such as the trailing comma, the cache
    // reader already stops at the value true, so the state reader is the one that gets as far as
    // the comma.
    for (const auto& read : {ErrorOf(text_error<AppState>), ErrorOf(text_error<FeedCache>)}) {
      auto message = read(text);
      ASSERT_TRUE(message.has_value()) << "read without error";
      EXPECT_TRUE(split_position(*message).has_value()) << *message;
    }
  }

  // Lines and columns count from 1; the stray comma is on line 3, column 13.
  auto syntax = split_position(text_error<AppState>("{\n  \"dark_mode\": true,\n  \"notes\": {,}\n}").value());
  ASSERT_TRUE(syntax.has_value());
  EXPECT_EQ(syntax->line, 3);
  EXPECT_EQ(syntax->column, 13);
}

// A number in each record that carries one, read from the text alone.
struct NumberReads {
  Outcome<AppState> state_flag;      // "dark_mode": always the wrong type
  Outcome<AppState> state_index;     // "selected_feed": u64
  Outcome<FeedCache> cache_score;    // "confidence_score": f32
  Outcome<SyncPayload> sync_max_age; // "max_age_secs" of a pulled cache: u64
};

// Puts the same digits into four documents as text, so that the readers see the number as written
// and not a value already converted by the compiler.
NumberReads read_number(const std::string& number) {
  const std::string entry = R"({"id": "1", "title": "t", "summary": "s", "author": "a", "confidence_score": )" +
                            number + "}";
  const std::string cache = R"({"u": {"fetched_at": "2024-02-29T12:00:00Z", "view": {"title": "t", "entries": [)" +
                            entry + "]}}}";
  const std::string pulled_cache =
      R"({"u": {"fetched_at": "2024-02-29T12:00:00Z", "view": {"title": "t", "entries": []}, "max_age_secs": )" +
      number + "}}";
  return {from_json<AppState>("{\n  \"dark_mode\": " + number + "\n}"),
          from_json<AppState>(R"({"selected_feed": )" + number + "}"), from_json<FeedCache>(cache),
          from_json<SyncPayload>(R"({"state": {}, "feed_cache": )" + pulled_cache + "}")};
}

// Requires a failed read whose message starts with the given cause and ends in a position. An
// empty cause accepts any wording.
template <class T>
void expect_positioned_error(const Outcome<T>& read, const std::string& cause) {
  ASSERT_FALSE(read) << "read without error";
  auto position = split_position(read.failure().full());
  ASSERT_TRUE(position.has_value()) << read.failure().full();
  EXPECT_EQ(position->cause.rfind(cause, 0), 0u) << read.failure().full();
}

TEST(RecordJson, NumbersAreReadExactlyOrRefusedWithAPositionNeverACrash) {
  // A 1 and 132 threes, about 1.3e132. With the exponent e236 used below it reaches about 1.3e368,
  // beyond the largest double of about 1.8e308.
  const std::string digits133 = std::string(1, '1') + std::string(132, '3');
  struct Case {
    std::string number;
    std::optional<std::uint64_t> as_u64;  // nullopt: a positioned error
    std::optional<float> as_f32;
  };
  // An integer field takes plain digits up to 18446744073709551615; one more is refused, and so is
  // 0e38 although it equals zero. For the score, a value too small for a float but not for a
  // double, such as 4.9e-324, becomes 0, while 1e-400 lies below every non-zero double and is
  // refused. At the top, 3.4028235e+38 is the largest float and 3.5e38 is refused.
  const std::vector<Case> cases = {
      {"18844444.00004444441e-343", std::nullopt, std::nullopt},  // underflows every double
      {"0e38", std::nullopt, 0.0f},
      {"184467440737095516157", std::nullopt, 1.8446744e20f},
      {digits133 + "e236", std::nullopt, std::nullopt},
      {"1e-400", std::nullopt, std::nullopt},
      {"1e400", std::nullopt, std::nullopt},
      {"-1", std::nullopt, -1.0f},
      {"0", 0, 0.0f},
      {"18446744073709551615", 18446744073709551615u, 1.8446744e19f},
      {"18446744073709551616", std::nullopt, 1.8446744e19f},
      {"0.1", std::nullopt, 0.1f},
      {"3.4028235e+38", std::nullopt, 3.4028235e38f},
      {"3.5e38", std::nullopt, std::nullopt},  // beyond every float
      {"4.9e-324", std::nullopt, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number.substr(0, 40));
    NumberReads read = read_number(c.number);
    expect_positioned_error(read.state_flag, "");
    EXPECT_EQ(split_position(read.state_flag.failure().full())->line, 2);
    // The same integer rule is checked in two places, the state's own index and the age inside a
    // cache nested in a sync payload, so the two cannot drift apart.
    if (c.as_u64) {
      ASSERT_TRUE(read.state_index) << read.state_index.failure().full();
      EXPECT_EQ(read.state_index->selected_feed, c.as_u64);
      ASSERT_TRUE(read.sync_max_age) << read.sync_max_age.failure().full();
      EXPECT_EQ(read.sync_max_age->feed_cache.at("u").max_age_secs, c.as_u64);
    } else {
      expect_positioned_error(read.state_index, "");
      expect_positioned_error(read.sync_max_age, "");
    }
    if (c.as_f32) {
      ASSERT_TRUE(read.cache_score) << read.cache_score.failure().full();
      EXPECT_EQ(read.cache_score->at("u").view.entries.at(0)->confidence_score, c.as_f32);
    } else {
      expect_positioned_error(read.cache_score, "");
    }
  }
  // The table leaves the wording open; this fixes it for a number too small to represent.
  expect_positioned_error(read_number("1e-400").cache_score, "number out of range");
}

TEST(RecordJson, DeeplyNestedValuesAreSkippedOrRejectedWithoutRecursion) {
  // Balanced, and so valid JSON: the depth alone must not cause a failure. Under an unknown key it
  // is skipped, and dark_mode after it must still be read.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  auto state = from_json<AppState>(R"({"later": )" + deep + R"(, "dark_mode": false})");
  ASSERT_TRUE(state) << state.failure().full();
  EXPECT_FALSE(state->dark_mode);

  // The same value where a feed is expected has the wrong type at its first bracket, and the
  // message must say so.
  auto misplaced = from_json<AppState>(R"({"feeds": [)" + deep + "]}");
  ASSERT_FALSE(misplaced);
  EXPECT_EQ(misplaced.failure().full().rfind("invalid type: ", 0), 0u) << misplaced.failure().full();
}

// Cuts the number out of the written entry, from after the key to the next comma. That comma is
// there because ref_id follows the score in the written order:
// "confidence_score":0.1,"ref_id":null gives 0.1.
std::string written_score(float score) {
  EntryView entry = bare_entry();
  entry.confidence_score = score;
  const std::string text = to_json(entry, Layout::Compact);
  const std::string key = R"("confidence_score":)";
  const std::size_t start = text.find(key) + key.size();
  return text.substr(start, text.find(',', start) - start);
}

TEST(EntryViewJson, EveryAuthorIsWrittenAfterTheOtherKeysAndOnlyWhenThereIsOne) {
  EntryView entry;
  entry.id = "i";
  entry.author = "Ann";
  // The second name contains a comma, so it comes back whole only if the list is stored as a list
  // and not joined into one line.
  entry.authors = {"Ann", "Bob, C."};
  const std::string json = to_json(entry, Layout::Compact);
  EXPECT_EQ(json, R"({"id":"i","title":"","link":null,"summary":"","author":"Ann","published":null,"corpus":"",)"
                  R"("confidence_score":null,"ref_id":null,"authors":["Ann","Bob, C."]})");
  EXPECT_EQ(from_json<EntryView>(json).value(), entry);
  entry.authors.clear();
  // With the list empty the key is left out entirely, unlike the optional fields, which are
  // written as null.
  EXPECT_EQ(to_json(entry, Layout::Compact).find("authors"), std::string::npos);
  // A record written before authors were kept shows its author line.
  EXPECT_EQ(every_author(entry), std::vector<std::string>{"Ann"});
  // With neither a list nor an author line, the result must be an empty list and not a list
  // holding one empty name.
  entry.author.clear();
  EXPECT_TRUE(every_author(entry).empty());
}

// The shortest digits that still identify the float: 0.1f gives 0.1, not the longer digits of its
// double value. Whole numbers keep a .0, 16777216 gets no exponent, and negative zero keeps its
// sign.
TEST(EntryViewJson, ConfidenceScoreIsWrittenInShortestExactForm) {
  const std::vector<std::pair<float, std::string>> cases = {
      {0.1f, "0.1"},  {0.3f, "0.3"},   {1.0f, "1.0"},          {0.0f, "0.0"},  {-0.0f, "-0.0"},
      {-2.5f, "-2.5"}, {0.75f, "0.75"}, {16777216.0f, "16777216.0"}, {123456.79f, "123456.79"},
  };
  for (const auto& [score, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(written_score(score), text);
  }
}

TEST(EntryViewJson, AnyFiniteConfidenceScoreReadsBackBitForBit) {
  std::vector<float> scores = {std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest(),
                               std::numeric_limits<float>::min(), std::numeric_limits<float>::denorm_min(),
                               -0.0f, 0.1f, 1e-7f, 3e38f};
  // Plus a fixed sample of bit patterns across the whole range.
  std::mt19937 random(20240229);
  // A fixed seed gives the same sample on each run. Patterns that stand for infinity or NaN are
  // thrown away, so the loop runs until 20,000 finite scores are collected, including the limits
  // listed above.
  while (scores.size() < 20'000) {
    const float score = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
    if (std::isfinite(score)) scores.push_back(score);
  }
  int mismatches = 0;
  for (float score : scores) {
    EntryView entry = bare_entry();
    entry.confidence_score = score;
    const std::string text = to_json(entry, Layout::Compact);
    auto back = from_json<EntryView>(text);
    ASSERT_TRUE(back) << back.failure().full() << "\n" << text;
    ASSERT_TRUE(back->confidence_score.has_value()) << text;
    // Compares bits because == treats 0.0 and -0.0 as equal. The counter goes up on each mismatch,
    // but just the first five are printed, so a broad failure does not flood the log.
    if (std::bit_cast<std::uint32_t>(*back->confidence_score) != std::bit_cast<std::uint32_t>(score) &&
        ++mismatches <= 5) {
      ADD_FAILURE() << "wrote " << written_score(score) << ", read back a different float";
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// JSON has no spelling for infinity or NaN, so the score is given up and the rest of the entry
// must stay intact.
TEST(EntryViewJson, NonFiniteConfidenceScoreIsWrittenAsNullAndReadsBackAbsent) {
  for (float score : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                      -std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(score);
    EntryView entry = full_entry();
    entry.confidence_score = score;
    EXPECT_EQ(written_score(score), "null");
    auto back = from_json<EntryView>(to_json(entry, Layout::Pretty));
    ASSERT_TRUE(back) << back.failure().full();
    // The expected entry has its score removed before the comparison: null reads back as absent,
    // and a NaN would not even equal itself.
    entry.confidence_score = std::nullopt;
    EXPECT_EQ(*back, entry);
  }
}

TEST(RecordJson, StreamingToAFileWritesThePrettyFormAndReportsFailure) {
  // Writes to a temporary file and returns its content. ASSERT macros cannot be used in a function
  // that returns a value, so a missing file yields a placeholder text that makes the caller's
  // comparison fail with a readable reason.
  auto streamed = [](const auto& value) {
    std::FILE* file = std::tmpfile();
    if (file == nullptr) return std::string("(no temporary file)");
    EXPECT_TRUE(write_pretty(file, value));
    // A stream that was just written must be repositioned before it is read; this also sends
    // buffered output to the file.
    std::rewind(file);
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
    std::fclose(file);
    return text;
  };
  EXPECT_EQ(streamed(full_state()), to_json(full_state(), Layout::Pretty));
  EXPECT_EQ(streamed(full_cache()), to_json(full_cache(), Layout::Pretty));

  // A stream opened for reading refuses writes, which gives a dependable failure without filling a
  // disk. The writer must report it through its result.
  std::FILE* read_only = std::fopen("/dev/null", "r");
  ASSERT_NE(read_only, nullptr);
  EXPECT_FALSE(write_pretty(read_only, full_state()));
  std::fclose(read_only);
}

}  // namespace
}  // namespace lumenor

namespace lumenor {
namespace {

TEST(AppStateJson, TheCitationFormatReadsBackAndAnUnknownOneIsTheDefault) {
  // Goes through the default layout of to_json and compares the one field that changes.
  for (CitationFormat format : {CitationFormat::BibTeX, CitationFormat::Ris, CitationFormat::CslJson}) {
    AppState state;
    state.citation_format = format;
    auto read = from_json<AppState>(to_json(state));
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->citation_format, format);
  }
  // A later version's format name leaves the rest of the state readable.
  auto later = from_json<AppState>(R"({"dark_mode": false, "citation_format": "MODS"})");
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later->citation_format, CitationFormat::BibTeX);
  EXPECT_FALSE(later->dark_mode);
  // Tolerance covers unknown names and not wrong types: a number here fails the whole read. An
  // unknown color theme differs again, since that name is an error.
  EXPECT_FALSE(from_json<AppState>(R"({"citation_format": 3})").ok());
}

}  // namespace
}  // namespace lumenor
