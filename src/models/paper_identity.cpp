/*
 * Finds the arXiv identifiers and DOIs written in an article's id and link, and groups the
 * articles that share one into papers. Text is put in lower case before it is scanned, so the
 * scanners test for lower-case letters alone and two spellings of one identifier give the same
 * key. The keys feed a union-find: build_paper_index gives each distinct id a group, joins two
 * groups when a key turns up again, and turns groups into numbered papers only after the last
 * join.
 */
#include "models/paper_identity.h"

#include <algorithm>
#include <array>
#include <optional>

#include "text/utf8.h"

namespace lumenor {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_letter(char c) { return c >= 'a' && c <= 'z'; }

std::string ascii_lowercase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::size_t count_digits(std::string_view text, std::size_t pos) {
  std::size_t end = pos;
  while (end < text.size() && is_digit(text[end])) ++end;
  return end - pos;
}

// A new-style identifier (2401.12345, 0704.0001) or an old-style one
// (hep-th/9901001, math.gt/0309136) at text[pos], without its version.
std::optional<std::string> arxiv_id_at(std::string_view text, std::size_t pos) {
  // The dot must come right after four digits: 2401.12345v2 passes with five digits behind the dot
  // and gives 2401.12345. Six digits there are refused, not cut to five.
  if (count_digits(text, pos) == 4 && pos + 4 < text.size() && text[pos + 4] == '.') {
    const std::size_t number = count_digits(text, pos + 5);
    if (number == 4 || number == 5) return std::string(text.substr(pos, 5 + number));
    return std::nullopt;
  }
  std::size_t end = pos;
  while (end < text.size() && (is_lower_letter(text[end]) || text[end] == '-')) ++end;
  if (end == pos) return std::nullopt;
  if (end + 1 < text.size() && text[end] == '.' && is_lower_letter(text[end + 1])) {
    end += 2;
    while (end < text.size() && is_lower_letter(text[end])) ++end;
  }
  // An old-style number has exactly seven digits. In hep-th/9901001v1, read from 0, end is 6, so
  // the result is the first 14 characters and v1 is left behind.
  if (end >= text.size() || text[end] != '/' || count_digits(text, end + 1) != 7) return std::nullopt;
  return std::string(text.substr(pos, end + 8 - pos));
}

// Where an arXiv identifier is written: its pages, its OAI records, the
// "arXiv:" prefix, and the DOIs arXiv registers for its papers.
constexpr std::array<std::string_view, 5> kArxivMarkers = {"arxiv.org/abs/", "arxiv.org/pdf/", "oai:arxiv.org:",
                                                           "10.48550/arxiv.", "arxiv:"};

// Markers are tried in array order, so an earlier marker with a valid identifier wins even if
// another stands nearer the start of the text. A marker followed by anything else does not stop
// the search.
std::optional<std::string> arxiv_key(std::string_view lower) {
  for (std::string_view marker : kArxivMarkers) {
    for (std::size_t at = lower.find(marker); at != std::string_view::npos; at = lower.find(marker, at + 1)) {
      if (auto id = arxiv_id_at(lower, at + marker.size())) return "arxiv:" + *id;
    }
  }
  return std::nullopt;
}

bool ends_doi(char c) {
  return c == '?' || c == '#' || c == '"' || c == '<' || c == '>' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// "10." and a registrant code of digits (dotted sub-codes allowed), "/", then a
// suffix running to the end of the path, found at the start of the text or
// after a separator, as in doi.org links, publisher paths and "doi:" ids.
std::optional<std::string> doi_key(std::string_view lower) {
  for (std::size_t at = lower.find("10."); at != std::string_view::npos; at = lower.find("10.", at + 1)) {
    // Keeps out a "10." that is the tail of a longer number, as in 110.1234/x.
    if (at > 0 && lower[at - 1] != '/' && lower[at - 1] != ':' && lower[at - 1] != '=' && !ends_doi(lower[at - 1])) {
      continue;
    }
    std::size_t end = at + 3;
    if (count_digits(lower, end) < 4) continue;
    while (end < lower.size() && (is_digit(lower[end]) || lower[end] == '.')) ++end;
    if (end >= lower.size() || lower[end] != '/') continue;
    std::size_t suffix_end = end + 1;
    while (suffix_end < lower.size() && !ends_doi(lower[suffix_end])) ++suffix_end;
    std::string_view doi = lower.substr(at, suffix_end - at);
    while (doi.ends_with('/')) doi.remove_suffix(1);
    // Skips a DOI without a suffix: 10.1234/ has lost its slash above and is 7 characters long,
    // while the prefix with its slash counts 8.
    if (doi.size() <= end - at + 1) continue;
    return "doi:" + std::string(doi);
  }
  return std::nullopt;
}

}  // namespace

// Gives at most one key of each kind, the arXiv key first.
std::vector<std::string> paper_keys_in(std::string_view text) {
  const std::string lower = ascii_lowercase(trim(text));
  std::vector<std::string> keys;
  auto arxiv = arxiv_key(lower);
  if (arxiv) keys.push_back(std::move(*arxiv));
  // arXiv's own DOIs already gave the arXiv key.
  if (auto doi = doi_key(lower); doi && !doi->starts_with("doi:10.48550/")) keys.push_back(std::move(*doi));
  return keys;
}

std::vector<std::string> paper_keys(const EntryView& entry) {
  std::vector<std::string> keys = paper_keys_in(entry.id);
  if (entry.link) {
    for (std::string& key : paper_keys_in(*entry.link)) {
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
    }
  }
  return keys;
}

namespace {

// Disjoint sets over paper numbers, merged when a copy links two of them.
struct Groups {
  std::vector<std::size_t> parent;
  std::size_t add() {
    parent.push_back(parent.size());
    return parent.size() - 1;
  }
  // Points each visited group at its grandparent on the way up, which shortens later walks. No
  // root changes by this, so join may call it twice in one assignment.
  std::size_t root(std::size_t group) {
    while (parent[group] != group) group = parent[group] = parent[parent[group]];
    return group;
  }
  void join(std::size_t a, std::size_t b) { parent[root(a)] = root(b); }
};

}  // namespace

PaperIndex build_paper_index(const std::map<FeedIndex, FeedView>& feed_views) {
  Groups groups;
  std::unordered_map<std::string, std::size_t> group_of_id;
  std::unordered_map<std::string, std::size_t> group_of_key;
  // The pointers go to keys inside group_of_id; an unordered_map leaves its elements in place when
  // it rehashes, and none is erased here.
  std::vector<std::pair<const std::string*, FeedIndex>> order;  // first sight of each (id, feed)
  for (const auto& [feed, view] : feed_views) {
    for (const EntryView& entry : view.entries) {
      auto [id_group, new_id] = group_of_id.try_emplace(entry.id, 0);
      if (new_id) id_group->second = groups.add();
      order.emplace_back(&id_group->first, feed);
      // A repeated id keeps its group and the keys read from its first copy; its feed has already
      // been noted above.
      if (!new_id) continue;
      for (std::string& key : paper_keys(entry)) {
        auto [key_group, new_key] = group_of_key.try_emplace(std::move(key), id_group->second);
        // Say A has DOI X (group 0), B has arXiv key Y (group 1) and C has both (group 2). Joining
        // on Y puts 2 under 1, joining on X puts 1 under 0, and all three are one paper.
        if (!new_key) groups.join(id_group->second, key_group->second);
      }
    }
  }

  // Roots are final only from here on. Each new root takes the next paper number, so papers are
  // numbered by their first article.
  PaperIndex index;
  std::unordered_map<std::size_t, std::size_t> paper_of_root;
  for (const auto& [id, feed] : order) {
    const std::size_t root = groups.root(group_of_id.at(*id));
    auto [paper, added] = paper_of_root.try_emplace(root, index.papers.size());
    if (added) index.papers.emplace_back();
    PaperIndex::Paper& record = index.papers[paper->second];
    if (index.paper_of.try_emplace(*id, paper->second).second) record.ids.push_back(*id);
    if (std::find(record.feeds.begin(), record.feeds.end(), feed) == record.feeds.end()) record.feeds.push_back(feed);
  }
  for (auto& paper : index.papers) std::sort(paper.feeds.begin(), paper.feeds.end());
  return index;
}

}  // namespace lumenor
