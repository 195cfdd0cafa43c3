#pragma once

// Citations of articles in BibTeX, RIS and CSL-JSON, built from what the
// reader holds: nothing is looked up, and a field the feed does not give is
// left out.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/csl_json.h"
#include "models/records.h"

namespace lumenor {

struct PersonName {
  std::string family;
  std::string given;  // empty for a single name
  bool operator==(const PersonName&) const = default;
};

// "Family, Given" at its first comma; otherwise the last word is the family
// name, together with the particles before it ("van", "de la"); a single
// word is a family name.
PersonName split_person_name(std::string_view name);

// Every author of the article, in order, split into names: the authors the
// feed listed one by one, else its author line split at ";" and " and ".
std::vector<PersonName> citation_authors(const EntryView& entry);

// The article's DOI, from its link or id; absent when it names none.
std::optional<std::string> citation_doi(const EntryView& entry);

// The calendar date of publication in UTC.
struct CivilDate {
  int year = 0;
  int month = 0;
  int day = 0;
};
std::optional<CivilDate> citation_date(const EntryView& entry);

// One key per article: the first author's family name, the year and the
// first significant word of the title, in ASCII lower case ("smith2024solar");
// a key taken earlier in the same list gets "a", "b", ... appended.
std::vector<std::string> citation_keys(std::span<const CslArticle> articles);

// The abstract as plain text: markup dropped, white space runs made one space.
std::string citation_abstract(const EntryView& entry);

std::string to_bibtex(std::span<const CslArticle> articles);
std::string to_ris(std::span<const CslArticle> articles);
std::string citations_text(CitationFormat format, std::span<const CslArticle> articles);

// The body of a Zotero connector saveItems request: the articles as
// journalArticle items (title, authors, date, DOI, URL, abstract, journal)
// with the user's note as a child note.
std::string zotero_save_items_body(std::span<const CslArticle> articles, std::string_view session_id);

// BibTeX field text: LaTeX's special characters escaped, non-ASCII kept.
std::string latex_escape(std::string_view text);

// The format's name as the command line takes it, case aside: "bibtex",
// "ris" or "csl-json".
std::optional<CitationFormat> citation_format_named(std::string_view name);

}  // namespace lumenor
