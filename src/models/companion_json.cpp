/*
 * Turns journal configurations and Notion push payloads into compact JSON, and journal
 * configurations back from it. Reading starts from a default record and overwrites a field as its
 * key comes, so key order is free and no key is required. The list forms reuse the single-record
 * reader and writer, so both agree on a journal's shape.
 */
#include "models/companion_json.h"

#include "models/json_io.h"

namespace lumenor {
namespace {

using json::Cursor;
using json::FieldSet;
using json::Token;

JournalConfig read_journal(Cursor& in) {
  JournalConfig journal;
  // A name's position here is the number claim returns, so this list, `texts` and the literals 5
  // and 10 must change together: "issn" is 4 and lands in texts[4]. A known key given twice fails
  // in claim.
  FieldSet fields{"name",     "short_name",   "source",           "api_base",        "issn",            "max_results",
                  "auth_type", "auth_env_var", "auth_header_name", "auth_query_name", "arxiv_categories"};
  // The null keeps "auth_type" at 6; field 5 is handled before the lookup, so it is not
  // dereferenced. Index 10 would lie past these ten pointers.
  std::string* texts[] = {&journal.name,      &journal.short_name,   &journal.source,
                          &journal.api_base,  &journal.issn,         nullptr,
                          &journal.auth_type, &journal.auth_env_var, &journal.auth_header_name,
                          &journal.auth_query_name};
  in.object("struct JournalConfig", [&](std::string_view key, const Token& at) {
    int field = fields.claim(in, key, at);
    // An unknown key gives -1; its value, nested or not, must still be consumed so the cursor
    // reaches the next key.
    if (field < 0) {
      in.skip_value();
    } else if (field == 5) {
      // Takes 0 to 4294967295; -1 is refused, and so is 50.0, which is tokenised as a double.
      journal.max_results = json::read_u32(in);
    } else if (field == 10) {
      // Only the category list may be null, meaning none.
      journal.arxiv_categories =
          json::read_optional<std::vector<std::string>>(in, json::read_string_list).value_or(std::vector<std::string>{});
    } else {
      *texts[field] = json::read_string(in);
    }
  });
  return journal;
}

std::vector<JournalConfig> read_journals(Cursor& in) {
  std::vector<JournalConfig> journals;
  in.array("a sequence", [&] { journals.push_back(read_journal(in)); });
  return journals;
}

template <class W>
void write_text_field(W& w, std::string_view key, const std::string& value) {
  json::write_key(w, key);
  json::write_string(w, value);
}

// Key names must match the list in read_journal: a misspelt one would be skipped on reading and
// leave the default without an error.
template <class W>
void write_journal(W& w, const JournalConfig& journal) {
  w.StartObject();
  auto text = [&](std::string_view key, const std::string& value) { write_text_field(w, key, value); };
  text("name", journal.name);
  text("short_name", journal.short_name);
  text("source", journal.source);
  text("api_base", journal.api_base);
  text("issn", journal.issn);
  json::write_key(w, "max_results");
  w.Uint(journal.max_results);
  text("auth_type", journal.auth_type);
  text("auth_env_var", journal.auth_env_var);
  text("auth_header_name", journal.auth_header_name);
  text("auth_query_name", journal.auth_query_name);
  json::write_key(w, "arxiv_categories");
  json::write_string_list(w, journal.arxiv_categories);
  w.EndObject();
}

}  // namespace

std::string to_json(const JournalConfig& journal) {
  return json::to_text<json::CompactWriter>(journal, [](auto& w, const JournalConfig& j) { write_journal(w, j); });
}

std::string to_json(const std::vector<JournalConfig>& journals) {
  return json::to_text<json::CompactWriter>(journals, [](auto& w, const std::vector<JournalConfig>& list) {
    w.StartArray();
    for (const auto& journal : list) write_journal(w, journal);
    w.EndArray();
  });
}

std::string to_json(const NotionPushPayload& payload) {
  return json::to_text<json::CompactWriter>(payload, [](auto& w, const NotionPushPayload& p) {
    w.StartObject();
    auto text = [&](std::string_view key, const std::string& value) { write_text_field(w, key, value); };
    // A present but empty value is still written, as "doi":""; nullopt alone drops the key.
    auto optional_text = [&](std::string_view key, const std::optional<std::string>& value) {
      if (value) text(key, *value);
    };
    text("guid", p.guid);
    text("title", p.title);
    text("url", p.url);
    text("feed_name", p.feed_name);
    text("abstract", p.abstract);
    json::write_key(w, "authors");
    json::write_string_list(w, p.authors);
    optional_text("published_at", p.published_at);
    optional_text("doi", p.doi);
    optional_text("assignee", p.assignee);
    w.EndObject();
  });
}

Outcome<JournalConfig> journal_from_json(std::string_view text) {
  return json::read_text<JournalConfig>(text, [](Cursor& in) { return json::read_whole(in, read_journal); });
}

Outcome<std::vector<JournalConfig>> journals_from_json(std::string_view text) {
  return json::read_text<std::vector<JournalConfig>>(text, [](Cursor& in) { return json::read_whole(in, read_journals); });
}

}  // namespace lumenor
