/*
 * Turns the shared records into JSON and back, with a few helpers that sort, name and share them.
 * Reading goes from the outside in: a record's reader pulls tokens from one Cursor, calls the
 * readers of the records nested in it, and checks its required keys once the object has ended.
 * Writing mirrors this with write overloads that are templates over the writer type, so one body
 * serves compact text, pretty text and a stream into a file. A key needs the same spelling in a
 * record's reader and in its write, or saved values no longer load.
 */
#include "models/records.h"

#include <algorithm>

#include <rapidjson/filewritestream.h>

#include "models/feed_cache_text.h"
#include "models/json_io.h"

namespace lumenor {

using json::Cursor;
using json::FieldSet;
using json::Token;

// The result has at least one element, since the main url goes in even when empty. A URL listed
// twice appears twice.
std::vector<std::string> feed_urls(const FeedConfig& feed) {
  std::vector<std::string> urls;
  urls.reserve(1 + feed.extra_urls.size());
  urls.push_back(feed.url);
  urls.insert(urls.end(), feed.extra_urls.begin(), feed.extra_urls.end());
  return urls;
}

void sort_newest_first(std::vector<EntryRef>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const EntryRef& a, const EntryRef& b) {
    // Two dated entries compare by time. Otherwise the answer is true only for dated against
    // undated, so two undated entries are equal in both directions, as a strict weak order
    // demands, and stable_sort leaves them in their old order.
    if (a->published && b->published) return *a->published > *b->published;
    return a->published.has_value() && !b->published.has_value();
  });
}

// With no list and an empty author the result is empty, not a list holding one blank name.
std::vector<std::string> every_author(const EntryView& entry) {
  if (!entry.authors.empty()) return entry.authors;
  if (entry.author.empty()) return {};
  return {entry.author};
}

// Each article is moved into its shared copy, so a caller that moves its vector in pays for no
// string copies.
std::vector<EntryRef> share_entries(std::vector<EntryView> entries) {
  std::vector<EntryRef> shared;
  shared.reserve(entries.size());
  for (EntryView& entry : entries) shared.emplace_back(std::move(entry));
  return shared;
}

// The enumerator's number is the index into the name table. Enum and table in records.h must
// therefore keep the same order, and a value outside the enum would read past the table's end.
std::string_view name_of(ColorTheme theme) { return kColorThemeNames[static_cast<std::size_t>(theme)]; }
std::string_view name_of(CitationFormat format) { return kCitationFormatNames[static_cast<std::size_t>(format)]; }

namespace {

// ---- reading ----

ColorTheme read_theme(Cursor& in) {
  const Token& token = in.next();
  if (token.kind != json::TokenKind::String) in.invalid_type(token, "enum ColorTheme");
  std::string_view name = in.text(token);
  for (std::size_t i = 0; i < std::size(kColorThemeNames); ++i) {
    // The match is exact: "Ocean" stands at index 1 and gives ColorTheme::Ocean, while "ocean"
    // matches nothing and ends in the error below.
    if (kColorThemeNames[i] == name) return static_cast<ColorTheme>(i);
  }
  // Builds the list of names for the message, "one of" before the first and a comma before each
  // later one: one of `Default`, `Ocean`, and so on to `Lavender`.
  std::string expected;
  for (auto known : kColorThemeNames) {
    expected += expected.empty() ? "one of `" : ", `";
    expected += known;
    expected += '`';
  }
  // This call must leave by an exception, because the function has no value to return after it.
  in.fail("unknown variant `" + std::string(name) + "`, expected " + expected, token);
}

// A name this version does not know (a later one's format) reads as the
// default rather than rejecting the whole state.
CitationFormat read_citation_format(Cursor& in) {
  const std::string name = json::read_string(in);
  for (std::size_t i = 0; i < std::size(kCitationFormatNames); ++i) {
    if (kCitationFormatNames[i] == name) return static_cast<CitationFormat>(i);
  }
  // "RIS" is found at index 1 and gives Ris, but "ris" ends up here. The state then holds BibTeX,
  // and that is the name the next save writes.
  return CitationFormat::BibTeX;
}

std::optional<std::string> read_optional_string(Cursor& in) { return json::read_optional<std::string>(in, json::read_string); }

// The object readers share this pattern. FieldSet lists the known keys, claim turns a key into its
// place in that list, and the case numbers are those places. A name inserted in the middle shifts
// the cases and require calls after it, so a new key is easiest to add at the end. The value of an
// unlisted key must still be skipped, or the cursor would not stand at the next key.
TopicRule read_topic(Cursor& in) {
  TopicRule topic;
  FieldSet fields{"label", "keywords"};
  in.object("struct TopicRule", [&](std::string_view key, const Token& at) {
    switch (fields.claim(in, key, at)) {
      case 0: topic.label = json::read_string(in); break;
      case 1: topic.keywords = json::read_string_list(in); break;
      default: in.skip_value();
    }
  });
  // Can be checked only after the whole object has been read, since keys may come in any order.
  // Missing keywords leave an empty list.
  fields.require(0, in.last_offset());
  return topic;
}

FeedConfig read_feed_config(Cursor& in) {
  FeedConfig feed;
  FieldSet fields{"name", "url", "extra_urls", "topics"};
  in.object("struct FeedConfig", [&](std::string_view key, const Token& at) {
    switch (fields.claim(in, key, at)) {
      case 0: feed.name = json::read_string(in); break;
      case 1: feed.url = json::read_string(in); break;
      case 2: feed.extra_urls = json::read_string_list(in); break;
      case 3: in.array("a sequence", [&] { feed.topics.push_back(read_topic(in)); }); break;
      default: in.skip_value();
    }
  });
  // A feed must have its name and url. Without extra_urls or topics it still loads, with empty
  // lists.
  fields.require(0, in.last_offset());
  fields.require(1, in.last_offset());
  return feed;
}

// An id that comes twice is kept once, and the set sorts the ids whatever their order in the text.
IdSet read_id_set(Cursor& in) {
  IdSet ids;
  in.array("a sequence", [&] { ids.insert(json::read_string(in)); });
  return ids;
}

NoteMap read_notes(Cursor& in) {
  NoteMap notes;
  // If a key comes twice, the later note replaces the earlier. The handler gets the key as a view,
  // so the map needs its own copy.
  in.object("a map", [&](std::string_view key, const Token&) { notes.insert_or_assign(std::string(key), json::read_string(in)); });
  return notes;
}

// No key is required here. An absent one keeps the default from AppState's declaration, so {}
// reads as a state with no feeds, dark_mode true and auto_refresh_minutes 0, and a state saved
// before a setting existed still loads. A new field therefore needs a sensible default in the
// struct.
AppState read_app_state(Cursor& in) {
  AppState state;
  FieldSet fields{"feeds", "selected_feed", "read_ids", "notes", "starred_ids",
                  "device_id", "recent_peer_ids", "dark_mode", "color_theme", "notion_assignee",
                  "auto_refresh_minutes", "ui_scale", "sidebar_width", "citation_format"};
  in.object("struct AppState", [&](std::string_view key, const Token& at) {
    switch (fields.claim(in, key, at)) {
      case 0: in.array("a sequence", [&] { state.feeds.push_back(read_feed_config(in)); }); break;
      case 1: state.selected_feed = json::read_optional<std::uint64_t>(in, json::read_u64); break;
      case 2: state.read_ids = read_id_set(in); break;
      case 3: state.notes = read_notes(in); break;
      case 4: state.starred_ids = read_id_set(in); break;
      case 5: state.device_id = json::read_string(in); break;
      case 6: state.recent_peer_ids = json::read_string_list(in); break;
      case 7: state.dark_mode = json::read_bool(in); break;
      // An unknown theme name fails the read of the whole state, unlike an unknown citation_format
      // below.
      case 8: state.color_theme = read_theme(in); break;
      case 9: state.notion_assignee = read_optional_string(in); break;
      case 10: state.auto_refresh_minutes = json::read_u64(in); break;
      case 11: state.ui_scale = json::read_optional<float>(in, json::read_f32); break;
      case 12: state.sidebar_width = json::read_optional<float>(in, json::read_f32); break;
      case 13: state.citation_format = read_citation_format(in); break;
      default: in.skip_value();
    }
  });
  return state;
}

EntryView read_entry(Cursor& in) {
  EntryView entry;
  FieldSet fields{"id",     "title",  "link",  "summary", "author", "published", "corpus", "confidence_score",
                  "ref_id", "authors"};
  in.object("struct EntryView", [&](std::string_view key, const Token& at) {
    switch (fields.claim(in, key, at)) {
      case 0: entry.id = json::read_string(in); break;
      case 1: entry.title = json::read_string(in); break;
      case 2: entry.link = read_optional_string(in); break;
      case 3: entry.summary = json::read_string(in); break;
      case 4: entry.author = json::read_string(in); break;
      case 5: entry.published = json::read_optional<Timestamp>(in, json::read_timestamp); break;
      case 6: entry.corpus = json::read_string(in); break;
      case 7: entry.confidence_score = json::read_optional<float>(in, json::read_f32); break;
      case 8: entry.ref_id = read_optional_string(in); break;
      case 9: entry.authors = json::read_string_list(in); break;
      default: in.skip_value();
    }
  });
  // These are id, title, summary and author. If other keys are missing, corpus and authors stay
  // empty and the optional fields stay absent.
  for (std::size_t required : {0, 1, 3, 4}) fields.require(required, in.last_offset());
  return entry;
}

FeedView read_feed_view(Cursor& in) {
  FeedView view;
  FieldSet fields{"title", "home", "entries"};
  in.object("struct FeedView", [&](std::string_view key, const Token& at) {
    switch (fields.claim(in, key, at)) {
      case 0: view.title = json::read_string(in); break;
      case 1: view.home = read_optional_string(in); break;
      // read_entry returns a plain EntryView, and push_back converts it to an EntryRef, which
      // moves the article behind its shared pointer.
      case 2: in.array("a sequence", [&] { view.entries.push_back(read_entry(in)); }); break;
      default: in.skip_value();
    }
  });
  fields.require(0, in.last_offset());
  // Because entries is required, a feed without articles must be written with an empty array, as
  // its write does.
  fields.require(2, in.last_offset());
  return view;
}

CachedEntry read_cached_entry(Cursor& in) {
  CachedEntry cached;
  FieldSet fields{"fetched_at", "view", "etag", "last_modified", "max_age_secs"};
  in.object("struct CachedEntry", [&](std::string_view key, const Token& at) {
    switch (fields.claim(in, key, at)) {
      case 0: cached.fetched_at = json::read_timestamp(in); break;
      case 1: cached.view = read_feed_view(in); break;
      case 2: cached.etag = read_optional_string(in); break;
      case 3: cached.last_modified = read_optional_string(in); break;
      case 4: cached.max_age_secs = json::read_optional<std::uint64_t>(in, json::read_u64); break;
      default: in.skip_value();
    }
  });
  // Only the fetch time and the view are required; a record without etag, last_modified or
  // max_age_secs still loads.
  fields.require(0, in.last_offset());
  fields.require(1, in.last_offset());
  return cached;
}

FeedCache read_feed_cache(Cursor& in) {
  FeedCache cache;
  in.object("a map", [&](std::string_view key, const Token&) {
    cache.insert_or_assign(std::string(key), read_cached_entry(in));
    // Comes after the insertion on purpose: by now the map owns the key and the entry owns its
    // strings, so nothing here still needs the text already read.
    in.release_read();
  });
  return cache;
}

SyncPayload read_sync_payload(Cursor& in) {
  SyncPayload payload;
  FieldSet fields{"state", "feed_cache", "user", "last_updated", "updated_by"};
  in.object("struct SyncPayload", [&](std::string_view key, const Token& at) {
    switch (fields.claim(in, key, at)) {
      case 0: payload.state = read_app_state(in); break;
      case 1: payload.feed_cache = read_feed_cache(in); break;
      case 2: payload.user = read_optional_string(in); break;
      case 3: payload.last_updated = read_optional_string(in); break;
      case 4: payload.updated_by = read_optional_string(in); break;
      default: in.skip_value();
    }
  });
  // The other three keys may be missing, which matches the write for SyncPayload, where an absent
  // value leaves out its key.
  fields.require(0, in.last_offset());
  fields.require(1, in.last_offset());
  return payload;
}

// Maps a record type to its reader, so that from_json and from_json_value can pick it at compile
// time. The general template has no body: a type without a specialization below fails to compile
// instead of failing at run time.
template <class T>
struct Reader;
template <> struct Reader<AppState> { static constexpr auto read = read_app_state; };
template <> struct Reader<FeedConfig> { static constexpr auto read = read_feed_config; };
template <> struct Reader<TopicRule> { static constexpr auto read = read_topic; };
template <> struct Reader<ColorTheme> { static constexpr auto read = read_theme; };
template <> struct Reader<FeedView> { static constexpr auto read = read_feed_view; };
template <> struct Reader<EntryView> { static constexpr auto read = read_entry; };
template <> struct Reader<CachedEntry> { static constexpr auto read = read_cached_entry; };
template <> struct Reader<FeedCache> { static constexpr auto read = read_feed_cache; };
template <> struct Reader<SyncPayload> { static constexpr auto read = read_sync_payload; };

// ---- writing ----

template <class W>
void write_optional_string(W& w, const std::optional<std::string>& value) {
  json::write_optional(w, value, [](W& out, const std::string& text) { json::write_string(out, text); });
}

// Argument-dependent lookup does not search this unnamed namespace, so a write overload has to be
// declared above the templates that call it. That is why the innermost records come first and
// SyncPayload last.
template <class W>
void write(W& w, ColorTheme theme) {
  json::write_string(w, name_of(theme));
}

template <class W>
void write(W& w, const TopicRule& topic) {
  w.StartObject();
  json::write_key(w, "label");
  json::write_string(w, topic.label);
  json::write_key(w, "keywords");
  json::write_string_list(w, topic.keywords);
  w.EndObject();
}

template <class W>
void write(W& w, const FeedConfig& feed) {
  w.StartObject();
  json::write_key(w, "name");
  json::write_string(w, feed.name);
  json::write_key(w, "url");
  json::write_string(w, feed.url);
  json::write_key(w, "extra_urls");
  json::write_string_list(w, feed.extra_urls);
  json::write_key(w, "topics");
  w.StartArray();
  for (const auto& topic : feed.topics) write(w, topic);
  w.EndArray();
  w.EndObject();
}

// Goes through the set in sorted order, so equal states give equal text however their ids were
// added.
template <class W>
void write_id_set(W& w, const IdSet& ids) {
  w.StartArray();
  for (const auto& id : ids) json::write_string(w, id);
  w.EndArray();
}

// Keys go out in the order in which read_app_state lists them, though the reader accepts any
// order. Theme and citation format are written by name, which keeps saved files independent of the
// enumerators' numbers.
template <class W>
void write(W& w, const AppState& state) {
  w.StartObject();
  json::write_key(w, "feeds");
  w.StartArray();
  for (const auto& feed : state.feeds) write(w, feed);
  w.EndArray();
  json::write_key(w, "selected_feed");
  json::write_optional(w, state.selected_feed, [](W& out, std::uint64_t index) { out.Uint64(index); });
  json::write_key(w, "read_ids");
  write_id_set(w, state.read_ids);
  json::write_key(w, "notes");
  // The notes become one object with article ids as its keys, the shape read_notes takes. Map keys
  // are unique, so no key is written twice.
  w.StartObject();
  for (const auto& [id, note] : state.notes) {
    json::write_key(w, id);
    json::write_string(w, note);
  }
  w.EndObject();
  json::write_key(w, "starred_ids");
  write_id_set(w, state.starred_ids);
  json::write_key(w, "device_id");
  json::write_string(w, state.device_id);
  json::write_key(w, "recent_peer_ids");
  json::write_string_list(w, state.recent_peer_ids);
  json::write_key(w, "dark_mode");
  w.Bool(state.dark_mode);
  json::write_key(w, "color_theme");
  write(w, state.color_theme);
  json::write_key(w, "notion_assignee");
  write_optional_string(w, state.notion_assignee);
  json::write_key(w, "auto_refresh_minutes");
  w.Uint64(state.auto_refresh_minutes);
  json::write_key(w, "ui_scale");
  json::write_optional(w, state.ui_scale, json::write_f32<W>);
  json::write_key(w, "sidebar_width");
  json::write_optional(w, state.sidebar_width, json::write_f32<W>);
  json::write_key(w, "citation_format");
  json::write_string(w, name_of(state.citation_format));
  w.EndObject();
}

template <class W>
void write(W& w, const EntryView& entry) {
  w.StartObject();
  json::write_key(w, "id");
  json::write_string(w, entry.id);
  json::write_key(w, "title");
  json::write_string(w, entry.title);
  // The key is written even when the link is absent, and the same holds for published,
  // confidence_score and ref_id; authors is the one key this record leaves out.
  json::write_key(w, "link");
  write_optional_string(w, entry.link);
  json::write_key(w, "summary");
  json::write_string(w, entry.summary);
  json::write_key(w, "author");
  json::write_string(w, entry.author);
  json::write_key(w, "published");
  json::write_optional(w, entry.published, json::write_timestamp<W>);
  json::write_key(w, "corpus");
  json::write_string(w, entry.corpus);
  json::write_key(w, "confidence_score");
  json::write_optional(w, entry.confidence_score, json::write_f32<W>);
  json::write_key(w, "ref_id");
  write_optional_string(w, entry.ref_id);
  // Older readers and peers skip the list; written only when there is one.
  if (!entry.authors.empty()) {
    json::write_key(w, "authors");
    json::write_string_list(w, entry.authors);
  }
  w.EndObject();
}

template <class W>
void write(W& w, const FeedView& view) {
  w.StartObject();
  json::write_key(w, "title");
  json::write_string(w, view.title);
  json::write_key(w, "home");
  write_optional_string(w, view.home);
  json::write_key(w, "entries");
  w.StartArray();
  // Writes the article itself, so sharing leaves no trace in the JSON: an article held by two
  // views is written in full in both, and reading it back makes two separate copies.
  for (const EntryRef& entry : view.entries) write(w, *entry);
  w.EndArray();
  w.EndObject();
}

template <class W>
void write(W& w, const CachedEntry& cached) {
  w.StartObject();
  json::write_key(w, "fetched_at");
  json::write_timestamp(w, cached.fetched_at);
  json::write_key(w, "view");
  write(w, cached.view);
  json::write_key(w, "etag");
  write_optional_string(w, cached.etag);
  json::write_key(w, "last_modified");
  write_optional_string(w, cached.last_modified);
  json::write_key(w, "max_age_secs");
  json::write_optional(w, cached.max_age_secs, [](W& out, std::uint64_t secs) { out.Uint64(secs); });
  w.EndObject();
}

// Entries come out sorted by URL, the order of the map, so the same cache gives the same text.
template <class W>
void write(W& w, const FeedCache& cache) {
  w.StartObject();
  for (const auto& [url, cached] : cache) {
    json::write_key(w, url);
    write(w, cached);
  }
  w.EndObject();
}

// Absent optional keys are left out of this document, not written as null.
template <class W>
void write(W& w, const SyncPayload& payload) {
  w.StartObject();
  json::write_key(w, "state");
  write(w, payload.state);
  json::write_key(w, "feed_cache");
  write(w, payload.feed_cache);
  // Writes key and value together or neither, since a key without a value would break the object.
  auto optional_key = [&](std::string_view key, const std::optional<std::string>& value) {
    if (!value) return;
    json::write_key(w, key);
    json::write_string(w, *value);
  };
  optional_key("user", payload.user);
  optional_key("last_updated", payload.last_updated);
  optional_key("updated_by", payload.updated_by);
  w.EndObject();
}

// The layouts are two writer types, so the choice at run time is between two instantiations of the
// same write code. The generic lambda is needed because an overload set such as write cannot
// itself be passed as an argument.
template <class T>
std::string text_of(const T& value, Layout layout) {
  auto write_fn = [](auto& w, const T& v) { write(w, v); };
  return layout == Layout::Pretty ? json::to_text<json::PrettyWriter>(value, write_fn)
                                  : json::to_text<json::CompactWriter>(value, write_fn);
}

// Sends the JSON to the file in pieces through a 64 KiB buffer (1 << 16 is 65536 bytes), so the
// whole text is never held in memory. The buffer lies on the stack, which a caller on a thread
// with a small stack has to allow for.
template <class T>
bool stream_pretty(std::FILE* out, const T& value) {
  char buffer[1 << 16];
  rapidjson::FileWriteStream stream(out, buffer, sizeof buffer);
  rapidjson::PrettyWriter<rapidjson::FileWriteStream> writer(stream);
  // Must precede the first write, so that the whole text gets the same indentation.
  json::set_pretty(writer);
  write(writer, value);
  // Hands the last, partly filled buffer to fwrite. FileWriteStream does not report a short write,
  // so the file's error flag is the only sign of one. The flag also stays set from earlier errors
  // on the same file, and data may still wait in the stdio buffer, so the caller has to check its
  // own fflush or fclose as well.
  stream.Flush();
  return std::ferror(out) == 0;
}

}  // namespace

// The write templates are visible only inside this file, and these overloads open them to the rest
// of the program. A new record needs one here besides its write.
std::string to_json(const AppState& value, Layout layout) { return text_of(value, layout); }
std::string to_json(const FeedConfig& value, Layout layout) { return text_of(value, layout); }
std::string to_json(const TopicRule& value, Layout layout) { return text_of(value, layout); }
std::string to_json(ColorTheme value, Layout layout) { return text_of(value, layout); }
std::string to_json(const FeedView& value, Layout layout) { return text_of(value, layout); }
std::string to_json(const EntryView& value, Layout layout) { return text_of(value, layout); }
std::string to_json(const CachedEntry& value, Layout layout) { return text_of(value, layout); }
std::string to_json(const FeedCache& value, Layout layout) { return text_of(value, layout); }
std::string to_json(const SyncPayload& value, Layout layout) { return text_of(value, layout); }

bool write_pretty(std::FILE* out, const AppState& value) { return stream_pretty(out, value); }
bool write_pretty(std::FILE* out, const FeedCache& value) { return stream_pretty(out, value); }

// Reads one complete value of type T from text; from_json_value does the same from a parsed value.
// Both run the same Reader, so a record obeys the same rules about required keys and defaults on
// either path.
template <class T>
Outcome<T> from_json(std::string_view text) {
  return json::read_text<T>(text, [](Cursor& in) { return json::read_whole<T>(in, Reader<T>::read); });
}

template <class T>
Outcome<T> from_json_value(const rapidjson::Value& value) {
  return json::read_value<T>(value, [](Cursor& in) { return json::read_whole<T>(in, Reader<T>::read); });
}

// Takes the text by value because the parser works in that buffer; a caller should move the string
// in to avoid a copy. Malformed JSON and a record that does not fit both give nullopt, without the
// reason, while an empty object gives an empty cache. The returned cache owns its strings and does
// not depend on the text.
std::optional<FeedCache> read_feed_cache_text(std::string text) {
  auto tape = json::parse_in_place(std::move(text));
  if (!tape) return std::nullopt;
  try {
    // The cursor refers to the tape, which therefore has to outlive it. This kind of cursor goes
    // with the release_read call that read_feed_cache makes after each entry.
    Cursor cursor = Cursor::consuming(*tape);
    return json::read_whole<FeedCache>(cursor, Reader<FeedCache>::read);
  } catch (const json::ReadError&) {
    return std::nullopt;
  }
}

// The bodies of both templates are in this file, so other files can link only against the types
// instantiated here. The list has to match the Reader specializations: a type with a Reader but no
// line here compiles elsewhere and then fails at link time.
#define LUMENOR_INSTANTIATE_READERS(T)                   \
  template Outcome<T> from_json<T>(std::string_view);    \
  template Outcome<T> from_json_value<T>(const rapidjson::Value&);
LUMENOR_INSTANTIATE_READERS(AppState)
LUMENOR_INSTANTIATE_READERS(FeedConfig)
LUMENOR_INSTANTIATE_READERS(TopicRule)
LUMENOR_INSTANTIATE_READERS(ColorTheme)
LUMENOR_INSTANTIATE_READERS(FeedView)
LUMENOR_INSTANTIATE_READERS(EntryView)
LUMENOR_INSTANTIATE_READERS(CachedEntry)
LUMENOR_INSTANTIATE_READERS(FeedCache)
LUMENOR_INSTANTIATE_READERS(SyncPayload)
#undef LUMENOR_INSTANTIATE_READERS

}  // namespace lumenor
