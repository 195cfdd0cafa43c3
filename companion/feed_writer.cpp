/*
 * Builds the Atom document by appending to one string, with no XML library, so text from articles
 * has to pass through xml_text before it is added. Each article gets an id derived from its key,
 * and that id decides both its identity for feed readers and whether it is a repeat. Elements that
 * may be missing from an article, such as the link and the summary, are left out when empty.
 */
#include "companion/feed_writer.h"

#include <set>

#include "text/utf8.h"

namespace lumenor::companion {
namespace {

// Text as XML character data: markup escaped, characters XML forbids dropped.
std::string xml_text(std::string_view raw) {
  std::string text(raw);
  make_valid_utf8(text);
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    // Compared as unsigned: where char is signed, the bytes of multi-byte UTF-8 characters would
    // be negative and dropped as control characters.
    if (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      // Needed because the link's address is placed inside a double-quoted attribute.
      case '"': escaped += "&quot;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

// Only the text is escaped; the name is written as given, so it must be a valid element name.
void element(std::string& out, std::string_view name, std::string_view text) {
  out.append("    <").append(name).append(">").append(xml_text(text)).append("</").append(name).append(">\n");
}

}  // namespace

std::string entry_id(const HarvestedArticle& article) {
  // The DOI as first stored keeps its letter case, which older feeds carried.
  if (article.key.starts_with("doi:")) return "https://doi.org/" + (article.doi.empty() ? article.key.substr(4) : article.doi);
  if (article.key.starts_with("arxiv:")) return "https://arxiv.org/abs/" + article.key.substr(6);
  if (article.key.starts_with("link:")) return article.key.substr(5);
  return article.link.empty() ? article.key : article.link;
}

std::string atom_feed(const std::string& title, const std::string& feed_id, const std::vector<HarvestedArticle>& articles,
                      const Timestamp& updated) {
  std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<feed xmlns=\"http://www.w3.org/2005/Atom\">\n";
  out += "  <title>" + xml_text(title) + "</title>\n";
  out += "  <id>" + xml_text(feed_id) + "</id>\n";
  out += "  <updated>" + to_rfc3339(updated) + "</updated>\n";
  out += "  <generator>lumenor-companion</generator>\n";
  std::set<std::string, std::less<>> ids;
  for (const auto& article : articles) {
    std::string id = entry_id(article);
    // The first article with an id wins, so the caller's order decides which one is kept.
    if (!ids.insert(id).second) continue;
    out += "  <entry>\n";
    element(out, "id", id);
    element(out, "title", article.title);
    if (!article.link.empty()) out += "    <link rel=\"alternate\" href=\"" + xml_text(article.link) + "\"/>\n";
    for (const auto& author : article.authors) out += "    <author><name>" + xml_text(author) + "</name></author>\n";
    // Without a publication date, both dates of the entry show when it last changed.
    Timestamp when = article.published.value_or(article.changed_at);
    element(out, "published", to_rfc3339(when));
    element(out, "updated", to_rfc3339(article.changed_at));
    if (!article.abstract.empty()) element(out, "summary", article.abstract);
    out += "    <source><title>" + xml_text(article.journal) + "</title></source>\n";
    out += "  </entry>\n";
  }
  out += "</feed>\n";
  return out;
}

}  // namespace lumenor::companion
