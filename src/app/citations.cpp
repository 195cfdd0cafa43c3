/*
 * Turns articles into BibTeX, RIS or the JSON body of a Zotero save, and hands CSL-JSON to its own
 * writer. Each writer draws on the same helpers for authors, date, DOI and abstract, so the
 * formats agree on what an article says. Text is first brought onto one line and then escaped for
 * its format, and empty values are dropped by the field writers. BibTeX entries and Zotero items
 * also need keys, which are made for the whole list at once because uniqueness depends on the
 * articles before. Nothing is kept between calls.
 */
#include "app/citations.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <map>
#include <set>

#include "app/text_cleanup.h"
#include "models/json_io.h"
#include "models/paper_identity.h"
#include "text/text_case.h"
#include "text/utf8.h"

namespace lumenor {
namespace {

// Lower-case words that belong to the family name that follows them.
constexpr std::array<std::string_view, 24> kNameParticles = {
    "van", "von", "der", "den", "de", "la", "le", "du", "des", "del", "della", "di",
    "da", "dos", "das", "do", "ten", "ter", "zu", "bin", "ibn", "al", "el", "dei"};

// Title words a key skips for the first one that says something.
constexpr std::array<std::string_view, 22> kStopWords = {
    "a", "an", "the", "on", "of", "in", "for", "and", "to", "with", "at",
    "by", "from", "into", "via", "is", "are", "as", "toward", "towards", "or", "its"};

// Indexed by month minus one, so March, month 3, is at index 2.
constexpr std::array<std::string_view, 12> kBibtexMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                            "jul", "aug", "sep", "oct", "nov", "dec"};

// Every particle is ASCII, so ASCII case folding decides.
bool is_particle(std::string_view word) {
  for (std::string_view particle : kNameParticles) {
    if (equals_ignoring_ascii_case(word, particle)) return true;
  }
  return false;
}

// Lets ascii_fold skip Unicode normalization for plain text.
bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The words are views into `text`, so the caller must keep that text alive while it uses them.
// Splitting goes by decoded code points, so white space outside ASCII separates words too.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    while (start < text.size()) {
      // decode_utf8 moves `next` past one character; `start` follows only when that character was
      // white space, so it stops on the first byte of the word.
      std::size_t next = start;
      if (!is_white_space(decode_utf8(text, next))) break;
      start = next;
    }
    std::size_t end = start;
    while (end < text.size()) {
      std::size_t next = end;
      if (is_white_space(decode_utf8(text, next))) break;
      end = next;
    }
    // Trailing white space leaves start and end both at the end of the text, which would otherwise
    // add an empty word.
    if (end > start) words.push_back(text.substr(start, end - start));
    pos = end;
  }
  return words;
}

std::string join(std::span<const std::string_view> words) {
  std::string joined;
  for (std::string_view word : words) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return joined;
}

// White space runs (line breaks included) become one space, and the ends are trimmed.
std::string one_line(std::string_view text) {
  const std::vector<std::string_view> words = words_of(text);
  return join(words);
}

// ASCII letters and digits of the text in lower case, accents dropped
// ("Müller" gives "muller"); other characters are left out.
std::string ascii_fold(std::string_view text) {
  std::string folded;
  const auto keep = [&folded](char c) {
    if (c >= 'A' && c <= 'Z') folded += static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) folded += c;
  };
  if (is_ascii(text)) {
    for (char c : text) keep(c);
    return folded;
  }
  // Canonical decomposition splits "ü" into "u" and a combining mark. The mark's bytes lie outside
  // ASCII, so `keep` drops them and the base letter stays.
  UErrorCode error = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(error);
  std::string decomposed;
  if (U_SUCCESS(error)) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    nfd->normalize(unicode, error).toUTF8String(decomposed);
  }
  // If ICU fails, the text is folded as it stands: an accented letter is then lost whole, and
  // "Müller" gives "mller".
  if (U_FAILURE(error)) decomposed = std::string(text);
  for (char c : decomposed) keep(c);
  return folded;
}

// Tests code points, not bytes, so "Élan" counts as having a capital.
bool has_uppercase(std::string_view word) {
  for (std::size_t pos = 0; pos < word.size();) {
    if (u_isupper(static_cast<UChar32>(decode_utf8(word, pos)))) return true;
  }
  return false;
}

// The family name without its leading particles, for the key.
std::string key_family(const std::vector<PersonName>& authors) {
  if (authors.empty()) return "anon";
  std::vector<std::string_view> words = words_of(authors.front().family);
  // The loop stops before the last word, so a name made only of particles still gives something.
  // "van der Berg" ends at index 2 and gives "berg"; "de la" gives "la".
  std::size_t first = 0;
  while (first + 1 < words.size() && is_particle(words[first])) ++first;
  std::string folded;
  for (std::size_t i = first; i < words.size(); ++i) folded += ascii_fold(words[i]);
  return folded.empty() ? "anon" : folded;
}

// Returns the first word that is not a stop word: "On the Growth of Films" gives "growth". A title
// of stop words alone falls back to its first usable word, and one with no ASCII letters or digits
// gives an empty string.
std::string key_title_word(std::string_view title) {
  std::string fallback;
  for (std::string_view word : words_of(title)) {
    // "Solid-State" gives "solidstate", "Über" gives "uber".
    const std::string folded = ascii_fold(word);
    if (folded.empty()) continue;
    if (fallback.empty()) fallback = folded;
    bool stop = false;
    for (std::string_view stop_word : kStopWords) stop = stop || folded == stop_word;
    if (!stop) return folded;
  }
  return fallback;
}

// Joins family name, year and title word without separators. An undated article simply has no
// year: "smithsolar" instead of "smith2024solar".
std::string key_base(const CslArticle& article) {
  std::string base = key_family(citation_authors(article.entry));
  if (const std::optional<CivilDate> date = citation_date(article.entry)) base += std::to_string(date->year);
  base += key_title_word(card_title(article.entry));
  return base;
}

std::string key_suffix(std::size_t n) {
  // 1 -> "a", 26 -> "z", 27 -> "aa", ...
  std::string suffix;
  // Counts in letters with no zero digit, hence the decrement before each remainder. For 28, n
  // becomes 27, which gives "b" and leaves 1; that becomes 0 and gives "a" in front, so the result
  // is "ab". Zero gives an empty suffix.
  while (n > 0) {
    --n;
    suffix.insert(suffix.begin(), static_cast<char>('a' + n % 26));
    n /= 26;
  }
  return suffix;
}

// The positions of `{` and `}` that have no partner in the text.
std::set<std::size_t> unmatched_braces(std::string_view text) {
  // Pairs braces with a stack of open positions. In "a}b{c}" the brace at 1 finds the stack empty
  // and is unmatched, while those at 3 and 5 pair up.
  std::set<std::size_t> unmatched;
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{') {
      open.push_back(i);
    } else if (text[i] == '}') {
      if (open.empty()) {
        unmatched.insert(i);
      } else {
        open.pop_back();
      }
    }
  }
  // Whatever is still open at the end never met its closing brace.
  unmatched.insert(open.begin(), open.end());
  return unmatched;
}

// Every word with a capital letter in braces, so that no style lower-cases it.
std::string protect_capitals(std::string_view escaped) {
  // Expects text that latex_escape has already handled. In the other order the braces added here
  // would be escaped as if they belonged to the title.
  std::string protected_text;
  for (std::string_view word : words_of(escaped)) {
    if (!protected_text.empty()) protected_text += ' ';
    if (has_uppercase(word)) {
      protected_text += '{';
      protected_text += word;
      protected_text += '}';
    } else {
      protected_text += word;
    }
  }
  return protected_text;
}

// A URL or DOI goes in verbatim; the three characters that would break the
// field's braces are percent-encoded, which leaves the address the same.
std::string verbatim_field(std::string_view text) {
  std::string out;
  for (char c : one_line(text)) {
    if (c == '{') {
      out += "%7B";
    } else if (c == '}') {
      out += "%7D";
    } else if (c == '\\') {
      out += "%5C";
    } else {
      out += c;
    }
  }
  return out;
}

std::string bibtex_name(const PersonName& name) {
  if (name.given.empty()) return latex_escape(name.family);
  return latex_escape(name.family) + ", " + latex_escape(name.given);
}

// The comma comes before each field, closing the key or the field before it, so any field can be
// left out without leaving a stray comma. The value must already be escaped, with balanced braces.
void bibtex_field(std::string& out, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  out += ",\n  ";
  out += key;
  out += " = {";
  out += value;
  out += '}';
}

void append_bibtex(std::string& out, const CslArticle& article, const std::string& key) {
  const EntryView& entry = article.entry;
  out += "@article{";
  out += key;
  std::string authors;
  for (const PersonName& name : citation_authors(entry)) {
    // BibTeX separates authors by the word "and", since a comma already divides family from given
    // name.
    if (!authors.empty()) authors += " and ";
    authors += bibtex_name(name);
  }
  bibtex_field(out, "author", authors);
  // The order matters: line breaks go first, then special characters are escaped, and the
  // protecting braces come last so they stay real braces.
  bibtex_field(out, "title", protect_capitals(latex_escape(one_line(card_title(entry)))));
  bibtex_field(out, "journal", latex_escape(one_line(article.journal)));
  if (const std::optional<CivilDate> date = citation_date(entry)) {
    bibtex_field(out, "year", std::to_string(date->year));
    // The month as BibTeX's own macro, which every style names in its language.
    out += ",\n  month = ";
    out += kBibtexMonths[static_cast<std::size_t>(date->month - 1)];
  }
  if (const std::optional<std::string> doi = citation_doi(entry)) bibtex_field(out, "doi", verbatim_field(*doi));
  if (entry.link) bibtex_field(out, "url", verbatim_field(*entry.link));
  out += "\n}\n";
}

// A record is read line by line, so the value must hold no line break; free text is passed through
// one_line first.
void ris_line(std::string& out, std::string_view tag, std::string_view value) {
  if (value.empty()) return;
  out += tag;
  out += "  - ";
  out += value;
  out += '\n';
}

void append_ris(std::string& out, const CslArticle& article) {
  const EntryView& entry = article.entry;
  ris_line(out, "TY", "JOUR");
  for (const PersonName& name : citation_authors(entry)) {
    ris_line(out, "AU", name.given.empty() ? name.family : name.family + ", " + name.given);
  }
  ris_line(out, "TI", one_line(card_title(entry)));
  ris_line(out, "JO", one_line(article.journal));
  if (const std::optional<CivilDate> date = citation_date(entry)) {
    char day[16];
    // Gives "2024/03/05/" for 5 March 2024. The last slash ends the day and leaves the optional
    // fourth part of a RIS date empty.
    std::snprintf(day, sizeof day, "%04d/%02d/%02d/", date->year, date->month, date->day);
    ris_line(out, "PY", std::to_string(date->year));
    ris_line(out, "DA", day);
  }
  if (const std::optional<std::string> doi = citation_doi(entry)) ris_line(out, "DO", one_line(*doi));
  if (entry.link) ris_line(out, "UR", one_line(*entry.link));
  ris_line(out, "AB", citation_abstract(entry));
  ris_line(out, "N1", one_line(article.note));
  // Closes the record. It is written directly because ris_line would skip a tag with an empty
  // value.
  out += "ER  - \n";
}

// The note as Zotero keeps notes: HTML, one paragraph per line.
std::string note_html(std::string_view note) {
  std::string html;
  std::string_view rest = trim(note);
  while (!rest.empty()) {
    // The minimum turns "not found" into the end of the text, so the last line needs no line
    // break. "a\nb" gives two paragraphs, and an empty line between others gives an empty one.
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    html += "<p>";
    for (char c : rest.substr(0, end)) {
      switch (c) {
        case '&': html += "&amp;"; break;
        case '<': html += "&lt;"; break;
        case '>': html += "&gt;"; break;
        case '"': html += "&quot;"; break;
        default: html += c;
      }
    }
    html += "</p>";
    // Steps over the line and its break, capped at what is left, because remove_prefix must not go
    // past the end.
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return html;
}

template <class Writer>
void zotero_field(Writer& w, std::string_view key, std::string_view value) {
  json::write_field_unless_empty(w, key, value);
}

// Writes one journalArticle object. Fields without a value are left out, but the arrays for
// creators, tags, attachments and notes are written even when they are empty.
template <class Writer>
void zotero_item(Writer& w, const CslArticle& article, const std::string& key) {
  const EntryView& entry = article.entry;
  w.StartObject();
  zotero_field(w, "itemType", "journalArticle");
  zotero_field(w, "id", key);
  zotero_field(w, "title", one_line(card_title(entry)));
  w.Key("creators");
  w.StartArray();
  for (const PersonName& name : citation_authors(entry)) {
    w.StartObject();
    zotero_field(w, "creatorType", "author");
    if (name.given.empty()) {
      // A single name is one field, not a family name missing its given one.
      zotero_field(w, "lastName", name.family);
      w.Key("fieldMode");
      w.Int(1);
    } else {
      zotero_field(w, "firstName", name.given);
      zotero_field(w, "lastName", name.family);
    }
    w.EndObject();
  }
  w.EndArray();
  if (const std::optional<CivilDate> date = citation_date(entry)) {
    char text[16];
    // Year, month and day padded with zeros, as in "2024-03-05".
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", date->year, date->month, date->day);
    zotero_field(w, "date", text);
  }
  if (const std::optional<std::string> doi = citation_doi(entry)) zotero_field(w, "DOI", *doi);
  if (entry.link) zotero_field(w, "url", *entry.link);
  zotero_field(w, "abstractNote", citation_abstract(entry));
  zotero_field(w, "publicationTitle", one_line(article.journal));
  w.Key("tags");
  w.StartArray();
  w.EndArray();
  w.Key("attachments");
  w.StartArray();
  w.EndArray();
  w.Key("notes");
  w.StartArray();
  // A note that is empty or only white space gives no HTML and so leaves the array empty.
  if (const std::string note = note_html(article.note); !note.empty()) {
    w.StartObject();
    zotero_field(w, "note", note);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

}  // namespace

PersonName split_person_name(std::string_view name) {
  const std::string_view whole = trim(name);
  // A comma settles the order at once, and only the first one counts: "Smith, Jr., Jane" gives the
  // family name "Smith" and the given name "Jr., Jane".
  if (const std::size_t comma = whole.find(','); comma != std::string_view::npos) {
    return {one_line(whole.substr(0, comma)), one_line(whole.substr(comma + 1))};
  }
  const std::vector<std::string_view> words = words_of(whole);
  // An empty name comes back with both parts empty; citation_authors uses that to drop it.
  if (words.size() <= 1) return {std::string(whole), {}};
  std::size_t family = words.size() - 1;
  // The first word is never tried as a particle, so it stays a given name, and the last belongs to
  // the family name anyway. "Maria de la Cruz" stops at index 1 and splits into "Maria" and "de la
  // Cruz"; "Van Morrison" has no middle word and gives the family name "Morrison".
  for (std::size_t i = 1; i + 1 < words.size(); ++i) {
    if (is_particle(words[i])) {
      family = i;
      break;
    }
  }
  return {join(std::span(words).subspan(family)), join(std::span(words).first(family))};
}

std::vector<PersonName> citation_authors(const EntryView& entry) {
  // Every author the feed named one by one, else the author line split.
  const std::vector<std::string> listed = entry.authors.empty() ? author_names(entry.author) : entry.authors;
  std::vector<PersonName> names;
  for (const std::string& name : listed) {
    PersonName person = split_person_name(name);
    // Skips blank names, such as a list entry of white space or a lone comma, which would
    // otherwise show up as empty authors.
    if (!person.family.empty() || !person.given.empty()) names.push_back(std::move(person));
  }
  return names;
}

std::optional<std::string> citation_doi(const EntryView& entry) {
  for (const std::string& key : paper_keys(entry)) {
    // Takes the first key with this prefix and cuts off its four characters: "doi:10.1000/x" gives
    // "10.1000/x".
    if (key.starts_with("doi:")) return key.substr(4);
  }
  return std::nullopt;
}

std::optional<CivilDate> citation_date(const EntryView& entry) {
  if (!entry.published) return std::nullopt;
  const auto seconds = static_cast<std::time_t>(entry.published->seconds);
  std::tm date{};
  // gmtime_r writes into the caller's own struct, so no static buffer is shared between threads.
  // It fails when the year does not fit, and the article then counts as undated.
  if (gmtime_r(&seconds, &date) == nullptr) return std::nullopt;
  // The C struct counts years from 1900 and months from 0; after this, month runs from 1 to 12,
  // which the month table relies on.
  return CivilDate{date.tm_year + 1900, date.tm_mon + 1, date.tm_mday};
}

std::vector<std::string> citation_keys(std::span<const CslArticle> articles) {
  std::vector<std::string> keys;
  keys.reserve(articles.size());
  std::set<std::string, std::less<>> taken;
  // The next suffix to try per base, so many articles of one base stay linear.
  std::map<std::string, std::size_t, std::less<>> next_suffix;
  for (const CslArticle& article : articles) {
    const std::string base = key_base(article);
    // Zero means the base is new and is used bare. Three articles with the base "smith2024solar"
    // get that key, then the same with "a", then with "b".
    std::size_t& n = next_suffix[base];
    std::string key = n == 0 ? base : base + key_suffix(n);
    while (taken.contains(key)) key = base + key_suffix(++n);
    // The loop above also catches a clash between different bases: if "lisolar" has already
    // produced "lisolara", an article whose own base is "lisolara" becomes "lisolaraa". This step
    // then moves on to the next untried suffix.
    ++n;
    taken.insert(key);
    keys.push_back(std::move(key));
  }
  return keys;
}

std::string citation_abstract(const EntryView& entry) { return one_line(strip_html(entry.summary)); }

std::string latex_escape(std::string_view text) {
  // The positions refer to the original text, which the loop below walks byte by byte. Because
  // output goes to a separate string, inserted backslashes and braces are never escaped again.
  const std::set<std::size_t> unmatched = unmatched_braces(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      // The empty braces end the command name, so a letter that follows is not read as part of it
      // and a following space is kept.
      case '\\': out += "\\textbackslash{}"; break;
      case '^': out += "\\textasciicircum{}"; break;
      case '~': out += "\\textasciitilde{}"; break;
      case '%': case '&': case '$': case '#': case '_':
        out += '\\';
        out += c;
        break;
      // BibTeX counts every brace, escaped or not: a lone one is written as
      // a command so the field stays balanced.
      case '{': out += unmatched.contains(i) ? "\\textbraceleft{}" : "\\{"; break;
      case '}': out += unmatched.contains(i) ? "\\textbraceright{}" : "\\}"; break;
      default: out += c;
    }
  }
  return out;
}

std::string to_bibtex(std::span<const CslArticle> articles) {
  // Keys are made for the full list before writing, and keys[i] belongs to articles[i].
  const std::vector<std::string> keys = citation_keys(articles);
  std::string out;
  for (std::size_t i = 0; i < articles.size(); ++i) {
    if (i > 0) out += '\n';
    append_bibtex(out, articles[i], keys[i]);
  }
  return out;
}

std::string to_ris(std::span<const CslArticle> articles) {
  std::string out;
  for (std::size_t i = 0; i < articles.size(); ++i) {
    // Each record ends with a line break, so one more leaves an empty line between records and
    // none after the last.
    if (i > 0) out += '\n';
    append_ris(out, articles[i]);
  }
  return out;
}

std::string citations_text(CitationFormat format, std::span<const CslArticle> articles) {
  switch (format) {
    case CitationFormat::BibTeX: return to_bibtex(articles);
    case CitationFormat::Ris: return to_ris(articles);
    case CitationFormat::CslJson: return to_csl_json(articles) + "\n";
  }
  // Reached only by a value outside the enumeration, which gives empty text.
  return {};
}

std::string zotero_save_items_body(std::span<const CslArticle> articles, std::string_view session_id) {
  // The keys become the item ids, so they must be unique within the request.
  const std::vector<std::string> keys = citation_keys(articles);
  return json::to_text<json::CompactWriter>(articles, [&](auto& w, std::span<const CslArticle> all) {
    w.StartObject();
    zotero_field(w, "sessionID", session_id);
    // The page the items come from; the first article's, as a connector sends its tab's.
    w.Key("uri");
    // Written with write_string because zotero_field would leave out an empty value; the "uri"
    // member is present even when there is no article or no link.
    json::write_string(w, !all.empty() && all.front().entry.link ? *all.front().entry.link : std::string());
    w.Key("items");
    w.StartArray();
    for (std::size_t i = 0; i < all.size(); ++i) zotero_item(w, all[i], keys[i]);
    w.EndArray();
    w.EndObject();
  });
}

// An unknown name gives no value, with no default format chosen here.
std::optional<CitationFormat> citation_format_named(std::string_view name) {
  if (equals_ignoring_ascii_case(name, "bibtex")) return CitationFormat::BibTeX;
  if (equals_ignoring_ascii_case(name, "ris")) return CitationFormat::Ris;
  if (equals_ignoring_ascii_case(name, "csl-json") || equals_ignoring_ascii_case(name, "csljson")) {
    return CitationFormat::CslJson;
  }
  return std::nullopt;
}

}  // namespace lumenor
