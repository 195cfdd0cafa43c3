/*
 * Turns articles into one CSL-JSON array and splits author lines into names. The citation keys are
 * made for the whole list first and matched to the articles by index, then each item is written
 * field by field through the shared JSON writer. Fields without a value are skipped, so a reader
 * finds no empty strings, author lists or dates.
 */
#include "app/csl_json.h"

#include <algorithm>

#include "app/citations.h"
#include "app/text_cleanup.h"
#include "models/json_io.h"
#include "text/utf8.h"

namespace lumenor {
namespace {

// Splits each part further, so calls with different separators build on one another. Empty pieces
// are kept: "a;;b" gives "a", "" and "b". The separator must not be empty, as it would be found at
// the same place forever.
void split_at(std::vector<std::string>& parts, std::string_view separator) {
  std::vector<std::string> split;
  for (const std::string& part : parts) {
    std::string_view rest = part;
    for (std::size_t at; (at = rest.find(separator)) != std::string_view::npos; rest.remove_prefix(at + separator.size())) {
      split.emplace_back(rest.substr(0, at));
    }
    split.emplace_back(rest);
  }
  // Replaced only after the loop, because `rest` views the old strings.
  parts = std::move(split);
}

template <class Writer>
void write_string(Writer& w, std::string_view key, std::string_view value) {
  json::write_field_unless_empty(w, key, value);
}

template <class Writer>
void write_authors(Writer& w, const EntryView& entry) {
  const std::vector<PersonName> names = citation_authors(entry);
  // Leaves before the key is written, so an article without authors has no "author" field at all.
  if (names.empty()) return;
  w.Key("author");
  w.StartArray();
  for (const PersonName& name : names) {
    w.StartObject();
    write_string(w, "family", name.family);
    write_string(w, "given", name.given);
    w.EndObject();
  }
  w.EndArray();
}

template <class Writer>
void write_issued(Writer& w, const EntryView& entry) {
  const std::optional<CivilDate> date = citation_date(entry);
  if (!date) return;
  w.Key("issued");
  w.StartObject();
  w.Key("date-parts");
  // The format wants a list of dates, each a list of numbers, hence two arrays: 5 March 2024
  // becomes [[2024, 3, 5]].
  w.StartArray();
  w.StartArray();
  w.Int(date->year);
  w.Int(date->month);
  w.Int(date->day);
  w.EndArray();
  w.EndArray();
  w.EndObject();
}

template <class Writer>
void write_item(Writer& w, const CslArticle& article, const std::string& key) {
  const EntryView& entry = article.entry;
  w.StartObject();
  write_string(w, "id", key);
  write_string(w, "type", "article-journal");
  write_string(w, "title", card_title(entry));
  write_authors(w, entry);
  write_string(w, "container-title", article.journal);
  write_issued(w, entry);
  if (entry.link) write_string(w, "URL", *entry.link);
  if (const std::optional<std::string> doi = citation_doi(entry)) write_string(w, "DOI", *doi);
  write_string(w, "abstract", citation_abstract(entry));
  write_string(w, "note", trim(article.note));
  w.EndObject();
}

}  // namespace

std::vector<std::string> author_names(std::string_view authors) {
  std::vector<std::string> parts{std::string(authors)};
  split_at(parts, ";");
  split_at(parts, " and ");
  // One comma may just part family and given name, so "Smith, John" stays whole, while "A. Lee, B.
  // Kim, C. Roy" has two and gives three names. Once another separator has split the line, as in
  // "Smith, J.; Lee, K.", its commas are left alone.
  if (parts.size() == 1 && std::count(authors.begin(), authors.end(), ',') >= 2) split_at(parts, ",");
  std::vector<std::string> names;
  for (const std::string& part : parts) {
    std::string_view name = trim(part);
    // Drops the empty pieces that a trailing or doubled separator leaves.
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

std::string to_csl_json(const std::vector<CslArticle>& articles) { return to_csl_json(std::span(articles)); }

std::string to_csl_json(std::span<const CslArticle> articles) {
  const std::vector<std::string> keys = citation_keys(articles);
  return json::to_text<json::PrettyWriter>(articles, [&](auto& w, std::span<const CslArticle> all) {
    w.StartArray();
    for (std::size_t i = 0; i < all.size(); ++i) write_item(w, all[i], keys[i]);
    w.EndArray();
  });
}

}  // namespace lumenor
