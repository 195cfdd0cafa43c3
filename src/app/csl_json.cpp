#include "app/csl_json.h"

#include <algorithm>
#include <ctime>

#include "models/paper_identity.h"
#include "models/json_io.h"
#include "text/utf8.h"

namespace lumenor {
namespace {

void split_at(std::vector<std::string>& parts, std::string_view separator) {
  std::vector<std::string> split;
  for (const std::string& part : parts) {
    std::string_view rest = part;
    for (std::size_t at; (at = rest.find(separator)) != std::string_view::npos; rest.remove_prefix(at + separator.size())) {
      split.emplace_back(rest.substr(0, at));
    }
    split.emplace_back(rest);
  }
  parts = std::move(split);
}

template <class Writer>
void write_string(Writer& w, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  w.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
  w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

template <class Writer>
void write_item(Writer& w, const CslArticle& article, std::size_t index) {
  const EntryView& entry = article.entry;
  w.StartObject();
  write_string(w, "id", entry.id.empty() ? "item-" + std::to_string(index + 1) : entry.id);
  write_string(w, "type", "article-journal");
  write_string(w, "title", entry.title);
  const std::vector<std::string> names = entry.authors.empty() ? author_names(entry.author) : entry.authors;
  if (!names.empty()) {
    w.Key("author");
    w.StartArray();
    for (const std::string& name : names) {
      w.StartObject();
      write_string(w, "literal", name);
      w.EndObject();
    }
    w.EndArray();
  }
  if (entry.published) {
    const std::time_t seconds = static_cast<std::time_t>(entry.published->seconds);
    std::tm date{};
    if (gmtime_r(&seconds, &date) != nullptr) {
      w.Key("issued");
      w.StartObject();
      w.Key("date-parts");
      w.StartArray();
      w.StartArray();
      w.Int(date.tm_year + 1900);
      w.Int(date.tm_mon + 1);
      w.Int(date.tm_mday);
      w.EndArray();
      w.EndArray();
      w.EndObject();
    }
  }
  if (entry.link) write_string(w, "URL", *entry.link);
  for (const std::string& key : paper_keys(entry)) {
    if (key.starts_with("doi:")) {
      write_string(w, "DOI", std::string_view(key).substr(4));
      break;
    }
  }
  write_string(w, "abstract", entry.summary);
  write_string(w, "note", article.note);
  w.EndObject();
}

}  // namespace

std::vector<std::string> author_names(std::string_view authors) {
  std::vector<std::string> parts{std::string(authors)};
  split_at(parts, ";");
  split_at(parts, " and ");
  if (parts.size() == 1 && std::count(authors.begin(), authors.end(), ',') >= 2) split_at(parts, ",");
  std::vector<std::string> names;
  for (const std::string& part : parts) {
    std::string_view name = trim(part);
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

std::string to_csl_json(const std::vector<CslArticle>& articles) {
  return json::to_text<json::PrettyWriter>(articles, [](auto& w, const std::vector<CslArticle>& all) {
    w.StartArray();
    for (std::size_t i = 0; i < all.size(); ++i) write_item(w, all[i], i);
    w.EndArray();
  });
}

}  // namespace lumenor
