/*
 * Collects article metadata for the configured journals from Crossref, arXiv, IEEE and plain
 * feeds, and hands it to storage. One background thread, run(), does the harvesting: it serves
 * demands queued by harvest_now() first, and otherwise harvests the journals that are due while it
 * holds the lease in storage. Both paths go through harvest_alone() to harvest(), which builds the
 * request for the journal's source, sends it through the Fetcher, turns the answer into
 * HarvestedArticle values and records them with the journal's new state. The demand queue, the
 * latest demand and the stop and change flags are shared under mutex_, with wake_ signalling
 * changes to them. The mutex is released during storage and network work, so callers can still
 * queue demands, read progress or stop the thread.
 */
#include "companion/harvest.h"

#include <unistd.h>

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <set>

#include "models/paper_identity.h"
#include "text/html_text.h"
#include "companion/json_fields.h"
#include "companion/outbound.h"
#include "text/text_case.h"
#include "worker/connection_filter.h"
#include "text/utf8.h"
#include "worker/companion.h"
#include "worker/parsed_feed.h"

namespace lumenor::companion {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Counts redirects followed, not requests: get() sends up to six requests, apart from retries, and
// fails when the sixth is redirected as well.
constexpr int kMaxRedirects = 5;

// Each page is one request, so this also caps a harvest at 100 times the rows per page, however
// large max_results is.
constexpr int kCrossrefPages = 100;

// The DOI in a link, an identifier or a "doi:" text, when there is one.
std::optional<std::string> find_doi(std::string_view text) {
  // Only what follows the prefix is kept: "doi:10.1000/xyz" gives "10.1000/xyz". A text without
  // either prefix is tested as it stands, so a bare DOI is found too.
  for (std::string_view prefix : {"doi.org/", "doi:"}) {
    if (auto at = text.find(prefix); at != text.npos) {
      text = text.substr(at + prefix.size());
      break;
    }
  }
  // A DOI starts with "10." and has a slash between prefix and suffix; other links and identifiers
  // end here without one.
  if (!text.starts_with("10.") || text.find('/') == text.npos) return std::nullopt;
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// The part between "://" and the path, query or fragment. A port stays in, so two ports of one
// host count as separate hosts when send() spaces its requests.
std::string host_of(std::string_view url) {
  auto start = url.find("://");
  start = start == url.npos ? 0 : start + 3;
  auto end = url.find_first_of("/?#", start);
  return std::string(url.substr(start, end == url.npos ? url.npos : end - start));
}

// authenticate() writes the secret into the URL with this same encoding, and get() searches
// redirect targets for that form. The two have to stay in step, or a redirected secret would go
// unnoticed.
std::string query_value(std::string_view value) { return percent_encode_segment(value); }

// Month and day are clamped instead of refused, because sources often give only part of a date.
// The day stops at 28, which exists in every month: 31 May becomes 28 May. Only a year outside 1
// to 9999 means no date, which is how a missing year, read as 0, is reported.
std::optional<Timestamp> date_of(int year, int month, int day) {
  if (year < 1 || year > 9999) return std::nullopt;
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT00:00:00Z", year, std::clamp(month, 1, 12), std::clamp(day, 1, 28));
  return parse_rfc3339(text);
}

// Reads leading digits only, so "2024a" gives 2024. Text without a leading number, or with one too
// large for an int, leaves 0, which date_of() refuses as a year.
int number_of(std::string_view text) {
  int number = 0;
  std::from_chars(text.data(), text.data() + text.size(), number);
  return number;
}

// Takes either a plain string or the first element of a list, since sources deliver some fields in
// both shapes. An absent field or an empty list gives an empty string.
std::string first_string(const Json* list) {
  if (list == nullptr) return {};
  if (list->IsString()) return string_of(list);
  if (!list->IsArray() || list->Empty()) return {};
  return string_of(&(*list)[0]);
}

Outcome<rapidjson::Document> read_json(const std::string& body) {
  rapidjson::Document document = read_outside_json(body);
  if (document.HasParseError()) return Failure::of("the answer is not JSON");
  return document;
}

// Crossref's {"date-parts": [[2024, 5, 1]]}.
std::optional<Timestamp> crossref_date(const Json* date) {
  // Parts are taken only when they are JSON strings, so this depends on read_outside_json()
  // delivering numbers as text. A part that is missing or of another type keeps its default:
  // ["2024", "5"] becomes 1 May 2024, while an unread year stays 0 and yields no date.
  const Json* parts = member(date, "date-parts");
  if (parts == nullptr || !parts->IsArray() || parts->Empty() || !(*parts)[0].IsArray()) return std::nullopt;
  const Json& first = (*parts)[0];
  int fields[3] = {0, 1, 1};
  for (rapidjson::SizeType i = 0; i < std::min<rapidjson::SizeType>(first.Size(), 3); ++i) {
    if (first[i].IsString()) fields[i] = number_of(first[i].GetString());
  }
  return date_of(fields[0], fields[1], fields[2]);
}

// Expects an item with a DOI, which harvest() checks beforehand: both the key and the fallback
// link are made from it.
HarvestedArticle crossref_article(const Json& item, const std::string& journal, Timestamp now) {
  HarvestedArticle article;
  article.doi = string_of(member(&item, "DOI"));
  article.key = doi_key(article.doi);
  article.journal = journal;
  article.title = html_to_line(first_string(member(&item, "title")));
  if (const Json* authors = member(&item, "author"); authors != nullptr && authors->IsArray()) {
    for (const Json& author : authors->GetArray()) {
      std::string name = string_of(member(&author, "given"));
      std::string family = string_of(member(&author, "family"));
      // Joins given and family name with a blank only when both exist. An author with neither,
      // such as a group, is taken from "name", and one without any name is left out.
      if (!family.empty()) name += (name.empty() ? "" : " ") + family;
      if (name.empty()) name = string_of(member(&author, "name"));
      if (!name.empty()) article.authors.push_back(html_to_line(name));
    }
  }
  article.abstract = html_to_line(string_of(member(&item, "abstract")));
  article.link = string_of(member(&item, "URL"));
  if (article.link.empty()) article.link = "https://doi.org/" + article.doi;
  // The order is the preference: the first field that yields a usable date wins, so "created"
  // serves only when the four before it are absent or unreadable.
  for (const char* field : {"published", "published-online", "published-print", "issued", "created"}) {
    if ((article.published = crossref_date(member(&item, field)))) break;
  }
  article.changed_at = now;
  return article;
}

// IEEE's "1 May 2024", "May 2024", "Jan.-Feb. 2024" or "2024".
std::optional<Timestamp> ieee_date(std::string_view text, std::string_view year_text) {
  // Words are compared by their first three letters in lower case, so "May", "Sept" and
  // "September" all match without a list of spellings.
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  int year = number_of(year_text), month = 1, day = 1;
  bool month_seen = false;
  std::size_t start = 0;
  while (start < text.size()) {
    // Without a further separator the end is the text's length, so start moves past it and the
    // loop stops. Neighbouring separators, as in "Jan.-Feb.", give empty words that are skipped.
    std::size_t end = std::min(text.find_first_of(" .-,", start), text.size());
    std::string_view word = text.substr(start, end - start);
    start = end + 1;
    if (word.empty()) continue;
    // A four-digit word replaces the year from year_text, which therefore counts only when the
    // date text has none.
    if (word.size() == 4 && std::isdigit(static_cast<unsigned char>(word[0]))) {
      year = number_of(word);
    } else if (word.size() <= 2 && std::isdigit(static_cast<unsigned char>(word[0])) && !month_seen) {
      day = number_of(word);
    } else if (!month_seen && word.size() >= 3) {
      std::string lower = to_lowercase(word.substr(0, 3));
      for (int i = 0; i < 12; ++i) {
        if (lower == kMonths[i]) {
          month = i + 1;
          month_seen = true;
        }
      }
    }
  }
  return date_of(year, month, day);
}

// Expects a DOI or an article number, as harvest() checks; with neither, unrelated articles would
// share the key "ieee:".
HarvestedArticle ieee_article(const Json& item, const std::string& journal, Timestamp now) {
  HarvestedArticle article;
  article.doi = string_of(member(&item, "doi"));
  std::string number = string_of(member(&item, "article_number"));
  article.key = article.doi.empty() ? "ieee:" + number : doi_key(article.doi);
  article.journal = journal;
  article.title = html_to_line(string_of(member(&item, "title")));
  if (const Json* authors = member(member(&item, "authors"), "authors"); authors != nullptr && authors->IsArray()) {
    for (const Json& author : authors->GetArray()) {
      if (std::string name = string_of(member(&author, "full_name")); !name.empty()) article.authors.push_back(name);
    }
  }
  article.abstract = html_to_line(string_of(member(&item, "abstract")));
  article.link = string_of(member(&item, "html_url"));
  if (article.link.empty() && !article.doi.empty()) article.link = "https://doi.org/" + article.doi;
  article.published =
      ieee_date(string_of(member(&item, "publication_date")), string_of(member(&item, "publication_year")));
  article.changed_at = now;
  return article;
}

// An article from an item of a feed document (arXiv's Atom or any feed).
HarvestedArticle feed_article(const ParsedItem& item, const std::string& journal, bool from_arxiv, Timestamp now) {
  // The key decides which entries count as the same article, so it is built from the most stable
  // identifier available, in a fixed order of preference. Changing that order would give articles
  // already stored under one key a second one.
  HarvestedArticle article;
  article.journal = journal;
  article.title = html_to_line(item.title.value_or(""));
  for (const auto& author : item.authors) {
    if (std::string name = html_to_line(author); !name.empty()) article.authors.push_back(std::move(name));
  }
  article.abstract = html_to_line(item.summary.value_or(""));
  // The entry's own identity comes first; links are searched only until one yields a DOI, so a
  // later link cannot replace it.
  std::optional<std::string> doi = find_doi(item.identity);
  for (const auto& link : item.links) {
    if (!doi) doi = find_doi(link);
  }
  article.doi = doi.value_or("");
  // A feed may carry only an update time, which then stands in for the publication date.
  article.published = item.published ? item.published : item.updated;
  article.changed_at = now;
  std::string first_link = item.links.empty() ? item.identity : item.links.front();
  article.link = first_link;
  // The paper's identifiers in its id and links: an arXiv source's own
  // identifier first, otherwise the DOI.
  std::vector<std::string> keys = paper_keys_in(item.identity);
  // Keys from the identity stay ahead of those from links, so both first_key() and keys.front()
  // prefer the entry's own identifier over one it merely links to.
  for (const auto& link : item.links) {
    for (auto& key : paper_keys_in(link)) keys.push_back(std::move(key));
  }
  auto first_key = [&](std::string_view kind) {
    auto found = std::find_if(keys.begin(), keys.end(), [&](const std::string& key) { return key.starts_with(kind); });
    return found == keys.end() ? std::string() : *found;
  };
  std::string arxiv = first_key("arxiv:");
  // An arXiv entry keeps its arXiv key even when it also names a DOI; otherwise its key would
  // change once a DOI is added. The link is rebuilt from the key without its six-character
  // "arxiv:" prefix. In other feeds a DOI goes before an arXiv identifier.
  if (from_arxiv && !arxiv.empty()) {
    article.key = arxiv;
    article.link = "https://arxiv.org/abs/" + arxiv.substr(6);
  } else if (doi) {
    article.key = doi_key(*doi);
  } else if (!keys.empty()) {
    article.key = keys.front();
  } else {
    // Last resort for entries without a recognised identifier: the first link, or the identity
    // when there are no links. harvest() lets through only entries that have one of the two.
    article.key = "link:" + first_link;
  }
  return article;
}

// Whether an Atom answer ends with the end of its feed element: a cut-off
// one does not, though a forgiving reader takes its first entries.
bool ends_its_feed(std::string_view body) {
  while (!body.empty() && std::isspace(static_cast<unsigned char>(body.back()))) body.remove_suffix(1);
  std::size_t close = body.rfind("</");
  // After this test at least a ">" follows the last "</", so the subtraction below cannot wrap
  // around.
  if (close == body.npos || !body.ends_with(">")) return false;
  // Drops the two characters "</" and the final ">": "</feed>" has 7 characters, of which 4
  // remain, "feed". A namespace prefix is accepted, as in "</atom:feed>", while a document ending
  // in "</entry>" is taken as cut off.
  std::string_view name = body.substr(close + 2, body.size() - close - 3);
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.remove_suffix(1);
  return name == "feed" || name.ends_with(":feed");
}

// What an IEEE error object says: {"error": "..."}, {"message": "..."}, or
// a list of errors.
std::string ieee_error(const Json& answer) {
  for (const char* field : {"error", "message", "errors", "Error", "detail"}) {
    // A string or a list of strings is read directly; if that gives nothing, the field may be an
    // object with a "message" of its own. The text is cut to 300 bytes so that a whole error page
    // does not end up in the journal's state.
    std::string said = first_string(member(&answer, field));
    if (said.empty()) said = string_of(member(member(&answer, field), "message"));
    if (!said.empty()) return html_to_line(said.substr(0, 300));
  }
  return {};
}

// A message on one line: line breaks and tabs become blanks.
std::string one_line(std::string text) {
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
  return text;
}

// A function in the settings replaces the process environment entirely: when it has no value,
// getenv() is not asked. `found` tells an unset variable from an empty one.
std::string environment_value(const HarvestSettings& settings, const std::string& name, bool& found) {
  std::optional<std::string> value;
  if (settings.environment) {
    value = settings.environment(name);
  } else if (const char* raw = std::getenv(name.c_str())) {
    value = raw;
  }
  found = value.has_value();
  return value.value_or("");
}

}  // namespace

// DOIs are case-insensitive, so lower case lets the same paper from two sources, or in two
// spellings, get one key.
std::string doi_key(std::string_view doi) { return "doi:" + to_lowercase(doi); }

// A journal never attempted gets the default Timestamp instead of a wait. After failures the wait
// comes from kRetryDelays, the first failure using entry 0, but is never longer than the regular
// interval. Once there are more failures than entries, the regular interval applies again.
Timestamp next_harvest(const HarvestState& state, std::chrono::seconds every) {
  if (!state.last_attempt) return Timestamp{};
  auto wait = every;
  if (state.failures > 0 && static_cast<std::size_t>(state.failures) <= std::size(kRetryDelays)) {
    wait = std::min(wait, kRetryDelays[state.failures - 1]);
  }
  Timestamp next = *state.last_attempt;
  next.seconds += wait.count();
  return next;
}

// Sends the harvester's requests: one at a time, at most one per host within
// that host's interval, a 429 or 503 retried after its Retry-After, redirects
// followed here so that each hop is checked: its addresses, and whether the
// credential may go along.
class Harvester::Fetcher {
 public:
  // Keeps a reference to the settings, so these must outlive the Fetcher, but copies the HTTP
  // options. Options changed afterwards do not reach the client.
  Fetcher(const HarvestSettings& settings, std::function<void(std::chrono::milliseconds)> sleep)
      : settings_(settings), client_(without_redirects(settings.http)), sleep_(std::move(sleep)) {}

  Outcome<HttpResponse> get(HttpRequest request, std::chrono::milliseconds interval, std::string_view source,
                            const std::optional<Credential>& credential) {
    auto first = url_parts(request.url);
    if (!first) return Failure::of(std::string(source) + " address is not an http or https URL");
    // Later hops are compared with this first origin and not with the previous hop, because the
    // credential was meant for the configured address alone.
    const std::string origin = first->origin();
    std::string host = first->host;
    for (int hop = 0;; ++hop) {
      // Lives for one hop: send()'s retries to this host are checked by it too, and the next hop
      // gets a filter made for its own host.
      ScopedConnectionFilter only_public(address_check(host));
      auto sent = send(request, interval, source);
      if (!sent) return sent;
      auto location = find_header(sent->headers, "Location");
      if (!is_redirect(sent->status) || !location) {
        // 304 counts as success because feeds are requested conditionally. A redirect status
        // without a Location also arrives here, and is reported as a failure.
        if (sent->status == 304 || (sent->status >= 200 && sent->status < 300)) return sent;
        return Failure::of(std::string(source) + " answered " + status_with_reason(sent->status));
      }
      // Tested before following: hops 0 to 4 may each lead to another request, while a redirect at
      // hop 5 ends the call.
      if (hop == kMaxRedirects) return Failure::of(std::string(source) + " redirected too many times");
      auto next = resolve_url(request.url, std::string(*location));
      auto next_parts = next ? url_parts(*next) : std::nullopt;
      if (!next_parts) return Failure::of(std::string(source) + " redirected to an address that is not http or https");
      if (credential && next_parts->origin() != origin) {
        // A target that repeats the secret, plain or encoded, would carry it in its URL, where it
        // cannot be removed like a header, so the whole request fails.
        if (next->find(credential->secret) != std::string::npos ||
            next->find(query_value(credential->secret)) != std::string::npos) {
          return Failure::of(std::string(source) + " redirected the credential to another host");
        }
        // The header is dropped for good: a later hop back to the first origin goes without it. A
        // credential sent in the query has an empty header name and removes nothing here.
        std::erase_if(request.headers, [&](const auto& header) {
          return !credential->header.empty() && equals_ignoring_ascii_case(header.first, credential->header);
        });
      }
      request.url = std::move(*next);
      host = next_parts->host;
    }
  }

 private:
  static HttpClientOptions without_redirects(HttpClientOptions options) {
    options.max_redirects = 0;
    return options;
  }

  static bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  }

  // Nothing for a host the operator allowed; otherwise only public addresses.
  ConnectionFilter address_check(const std::string& host) const {
    // An empty filter stands for no check. Otherwise the filter returns nothing to accept an
    // address, or the reason for refusing it.
    if (is_allowed_host(settings_.outbound, host)) return nullptr;
    return [host](const sockaddr& address) -> std::optional<std::string> {
      if (is_public_address(address)) return std::nullopt;
      return host + " is not a public address";
    };
  }

  // One request, retried after a 429 or 503 as its Retry-After asks.
  Outcome<HttpResponse> send(const HttpRequest& request, std::chrono::milliseconds interval, std::string_view source) {
    std::string host = host_of(request.url);
    for (int attempt = 1;; ++attempt) {
      pace(host, interval);
      auto result = client_.perform(request);
      // Noted after the request ends, failed or not, so the interval separates the end of one
      // request from the start of the next, however long it took.
      last_request_[host] = now();
      if (auto* failure = std::get_if<HttpFailure>(&result)) {
        return Failure::of(std::string(source) + " request failed: " + failure->message);
      }
      auto& response = std::get<HttpResponse>(result);
      // On the last attempt the 429 or 503 itself is returned, and get() turns it into a failure
      // that names the status.
      if ((response.status != 429 && response.status != 503) || attempt >= settings_.attempts) {
        return std::move(response);
      }
      auto wait = retry_after(response);
      // A wait beyond the limit fails at once instead of being shortened, since asking earlier
      // than the server wants would only be refused again. The journal is tried again at a later
      // harvest.
      if (wait > settings_.longest_wait) {
        return Failure::of(std::string(source) + " asked to wait " +
                           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) + " s");
      }
      sleep_(wait);
    }
  }

  SteadyClock::time_point now() const { return settings_.clock.now ? settings_.clock.now() : SteadyClock::now(); }

  // The first request to a host goes out at once. With an interval of 3 s and the last request
  // ended 1 s ago, this sleeps 2 s; an interval of 0 never sleeps.
  void pace(const std::string& host, std::chrono::milliseconds interval) {
    auto last = last_request_.find(host);
    if (last == last_request_.end()) return;
    auto next = last->second + interval;
    auto current = now();
    if (next > current) sleep_(std::chrono::duration_cast<std::chrono::milliseconds>(next - current));
  }

  // Seconds, or an HTTP date; a few seconds when the answer gives neither.
  std::chrono::milliseconds retry_after(const HttpResponse& response) const {
    auto header = find_header(response.headers, "Retry-After");
    if (!header) return std::chrono::seconds(5);
    long seconds = 0;
    auto [end, error] = std::from_chars(header->data(), header->data() + header->size(), seconds);
    // The whole header must be digits; a date such as "Wed, 01 May 2024 ..." falls through to
    // curl_getdate(), which returns -1 for text it cannot read. A date already past gives a wait
    // of 0.
    if (error == std::errc() && end == header->data() + header->size() && seconds >= 0) {
      return std::chrono::seconds(seconds);
    }
    time_t when = curl_getdate(std::string(*header).c_str(), nullptr);
    if (when < 0) return std::chrono::seconds(5);
    return std::chrono::seconds(std::max<time_t>(0, when - std::time(nullptr)));
  }

  const HarvestSettings& settings_;
  HttpClient client_;
  std::function<void(std::chrono::milliseconds)> sleep_;
  std::map<std::string, SteadyClock::time_point> last_request_;
};

// One request for a harvest, shared by the worker and all callers waiting for it, so it lives as
// long as any of them holds it. An empty short_name means all journals. Progress, reports and done
// are read and written under mutex_; done without reports means that no harvest was completed.
struct Harvester::Demand {
  std::string short_name;
  HarvestProgress progress;
  std::optional<std::vector<HarvestReport>> reports;
  bool done = false;
};

namespace {

// Adds the journal's credential to the request: what was sent, or why it cannot be.
Outcome<std::optional<Credential>> authenticate(const HarvestSettings& settings, const JournalConfig& journal,
                                                HttpRequest& request) {
  std::string type = journal.auth_type;
  std::string variable = journal.auth_env_var;
  std::string query_name = journal.auth_query_name;
  // IEEE needs a key for every request, so a journal set to "none" still gets one from the default
  // variable. An explicitly configured credential takes precedence.
  if (journal.source == "ieee" && type == "none") {
    type = "query";
    variable = kIeeeKeyVariable;
    query_name = "apikey";
  }
  // There are three outcomes: a failure, success without a credential, and success with one. An
  // empty optional therefore does not mean an error.
  if (type == "none" || type.empty()) return std::optional<Credential>();
  if (variable.empty()) return Failure::of("no environment variable is named for the credential");
  bool found = false;
  std::string secret = environment_value(settings, variable, found);
  if (!found || secret.empty()) return Failure::of("the environment variable " + variable + " is not set on the server");
  // The header name stays empty for a query credential, which tells get() that there is no header
  // to remove on a redirect.
  Credential credential{"", secret};
  if (type == "header") {
    if (journal.auth_header_name.empty()) return Failure::of("no header name is given for the credential");
    request.headers.emplace_back(journal.auth_header_name, secret);
    credential.header = journal.auth_header_name;
  } else if (type == "query") {
    if (query_name.empty()) return Failure::of("no query parameter name is given for the credential");
    // The URL may already have a query, as those built for arXiv and IEEE do; then the key is
    // appended with "&".
    request.url += (request.url.find('?') == std::string::npos ? "?" : "&") + query_value(query_name) + "=" +
                   query_value(secret);
  } else {
    return Failure::of("unknown auth_type " + type);
  }
  return std::optional<Credential>(std::move(credential));
}

// Trailing slashes go, because callers append a path or a query directly.
std::string base_or(const JournalConfig& journal, std::string_view fallback) {
  std::string base = journal.api_base.empty() ? std::string(fallback) : journal.api_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace

Harvester::Harvester(Storage& storage, HarvestSettings settings) : storage_(storage), settings_(std::move(settings)) {
  // Has to be set before the Fetcher is built, which copies the HTTP options; set later, stop()
  // could not cut off a running transfer.
  settings_.http.cancelled = [this] { return cancelled_.load(); };
  // Host, process and clock reading together tell apart two harvesters in one process as well as a
  // restarted process that got the same number. The zeroed buffer, one byte larger than the length
  // passed, keeps the host name terminated.
  if (settings_.lease_holder.empty()) {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    settings_.lease_holder = std::string(host) + ":" + std::to_string(getpid()) + ":" +
                             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  // The default sleep is wait(), which stop() interrupts, so a long Retry-After does not delay
  // shutdown. It locks mutex_, so nothing may fetch while holding that mutex.
  auto sleep = settings_.clock.sleep ? settings_.clock.sleep : [this](std::chrono::milliseconds span) { wait(span); };
  fetcher_ = std::make_unique<Fetcher>(settings_, std::move(sleep));
  // Started last, because run() uses the settings and the fetcher at once.
  thread_ = std::thread([this] { run(); });
}

// The lease is released only after the thread has ended; released earlier, it could be taken again
// by a hold_lease() still under way.
Harvester::~Harvester() {
  stop();
  thread_.join();
  storage_.release_harvest_lease(settings_.lease_holder);
}

void Harvester::stop() {
  {
    // Set under the mutex so that a thread which has just tested its wait condition, but does not
    // sleep yet, cannot miss the notification. cancelled_ is separate because transfers poll it
    // without the lock.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cancelled_ = true;
  wake_.notify_all();
}

bool Harvester::hold_lease() {
  auto held = storage_.hold_harvest_lease(settings_.lease_holder, settings_.lease_period);
  // A storage error counts as not holding the lease, so in doubt the schedule pauses instead of
  // running twice.
  return held && *held;
}

std::optional<HarvestReport> Harvester::harvest_alone(const JournalConfig& journal, bool only_when_due) {
  std::optional<HarvestReport> report;
  // The state is read again inside the exclusive section: another process may have harvested the
  // journal since it was found due. Then the report stays empty, which callers must expect when
  // only_when_due is true.
  auto done = storage_.harvest_exclusively(journal.short_name, [&] {
    if (only_when_due) {
      auto state = storage_.harvest_state(journal.short_name);
      if (!state || next_harvest(*state, settings_.every) > wall_now()) return;
    }
    report = harvest(journal);
  });
  if (!done) report = HarvestReport{journal.short_name, 0, false, one_line(done.failure().full())};
  return report;
}

OnDemandHarvest Harvester::harvest_now(const std::string& short_name, std::chrono::milliseconds within) {
  std::unique_lock lock(mutex_);
  if (stopping_) return {true, true, std::nullopt};
  // A demand for the same name that is waiting or still running is joined, so repeated calls do
  // not pile up harvests. Names are compared exactly: a demand for one journal does not join one
  // for all journals.
  auto same = std::find_if(demands_.begin(), demands_.end(), [&](const auto& waiting) { return waiting->short_name == short_name; });
  std::shared_ptr<Demand> demand = same == demands_.end() ? nullptr : *same;
  if (!demand && latest_ && !latest_->done && latest_->short_name == short_name) demand = latest_;
  if (!demand) {
    demand = std::make_shared<Demand>();
    demand->short_name = short_name;
    demand->progress.requested = short_name;
    demands_.push_back(demand);
    wake_.notify_all();
  }
  // The mutex is released while waiting. At the timeout the demand stays in the queue or goes on
  // running, and a later call with the same name can join it.
  wake_.wait_for(lock, within, [&] { return demand->done; });
  if (!demand->done) return {};
  return {true, false, demand->reports};
}

std::optional<HarvestProgress> Harvester::progress(std::size_t& waiting) {
  std::lock_guard lock(mutex_);
  // Counts queued demands only; the running one has already left the queue and is what latest_
  // shows. Scheduled harvests do not appear here.
  waiting = demands_.size();
  if (!latest_) return std::nullopt;
  return latest_->progress;
}

void Harvester::journals_changed() {
  {
    std::lock_guard lock(mutex_);
    changed_ = true;
  }
  wake_.notify_all();
}

void Harvester::wait(std::chrono::milliseconds span) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, span, [&] { return stopping_; });
}

Timestamp Harvester::wall_now() const { return settings_.clock.wall ? settings_.clock.wall() : Timestamp::now(); }

// `next` receives the earliest time among journals not yet due, and stays unset when there are
// none or the list cannot be read. Journals whose state cannot be read are passed over until the
// next round.
std::vector<JournalConfig> Harvester::due_journals(Timestamp now, std::optional<Timestamp>& next) {
  std::vector<JournalConfig> due;
  auto journals = storage_.journals();
  if (!journals) return due;
  for (auto& journal : *journals) {
    auto state = storage_.harvest_state(journal.short_name);
    if (!state) continue;
    Timestamp when = next_harvest(*state, settings_.every);
    if (when <= now) {
      due.push_back(std::move(journal));
    } else if (!next || when < *next) {
      next = when;
    }
  }
  return due;
}

void Harvester::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) break;
    if (!demands_.empty()) {
      auto demand = demands_.front();
      // Moved to latest_ in the same locked step, so harvest_now() finds the demand in one place
      // or the other and never queues a duplicate in between.
      demands_.erase(demands_.begin());
      latest_ = demand;
      lock.unlock();
      run_demand(*demand);
      lock.lock();
      demand->done = true;
      wake_.notify_all();
      continue;
    }
    if (settings_.every.count() > 0) {
      // Cleared before the journals are read: a change reported during the pass sets it again and
      // ends the wait below at once. Cleared afterwards, such a change would be lost until the
      // next check.
      changed_ = false;
      lock.unlock();
      std::optional<Timestamp> next;
      // Only the lease's holder harvests on the schedule; it renews the lease
      // before each journal and stops when it lost it.
      if (hold_lease()) {
        for (const auto& journal : due_journals(wall_now(), next)) {
          if (!hold_lease()) break;
          harvest_alone(journal, true);
          // Looked at after each journal, so that a demand or a stop waits for one journal at most
          // and not for the whole schedule. Journals left over are still due in the next round.
          std::lock_guard check(mutex_);
          if (stopping_ || !demands_.empty()) break;
        }
      }
      // Until the next journal is due, and no longer than the check interval,
      // so that a change of the clock is noticed, nor than a third of the
      // lease, so that it is renewed in time or taken over when free.
      auto span = std::min<std::chrono::milliseconds>(settings_.schedule_check, settings_.lease_period / 3);
      if (next) {
        // The extra second keeps the thread from waking just before the due time: with the journal
        // due at second 100 and the clock at 97, it waits up to 4 s. A time already past gives 0
        // through max().
        auto until = std::chrono::seconds(std::max<std::int64_t>(0, next->seconds - wall_now().seconds + 1));
        span = std::min<std::chrono::milliseconds>(span, until);
      }
      lock.lock();
      wake_.wait_for(lock, span, [&] { return stopping_ || changed_ || !demands_.empty(); });
    } else {
      // Without an interval there is no schedule, so no lease is needed and only a demand or
      // stop() wakes the thread.
      wake_.wait(lock, [&] { return stopping_ || !demands_.empty(); });
    }
  }
  // Whoever still waits for a harvest is told there is none.
  for (auto& demand : demands_) demand->done = true;
  wake_.notify_all();
}

void Harvester::run_demand(Demand& demand) {
  Timestamp started = wall_now();
  auto journals = storage_.journals();
  std::vector<JournalConfig> chosen;
  if (journals) {
    for (auto& journal : *journals) {
      if (demand.short_name.empty() || journal.short_name == demand.short_name) chosen.push_back(std::move(journal));
    }
  }
  {
    std::lock_guard lock(mutex_);
    demand.progress.running = true;
    demand.progress.started = started;
    for (const auto& journal : chosen) demand.progress.journals.push_back(journal.short_name);
  }
  for (const auto& journal : chosen) {
    if (cancelled_) break;
    // Dereferenced without a test because, with only_when_due false, the exclusive work does not
    // return early: the report comes from harvest() or from the failure to run it. The lock is
    // taken only afterwards, so progress stays readable during the harvest.
    HarvestReport report = *harvest_alone(journal, false);
    std::lock_guard lock(mutex_);
    demand.progress.reports.push_back(std::move(report));
  }
  Timestamp finished = wall_now();
  std::lock_guard lock(mutex_);
  demand.progress.running = false;
  demand.progress.finished = finished;
  // Reports stay unset when the journal is unknown, the list could not be read or the harvest was
  // stopped. A demand for all journals with none configured counts as found and gives an empty
  // list.
  bool found = journals && (demand.short_name.empty() || !chosen.empty());
  if (found && !cancelled_) demand.reports = demand.progress.reports;
}

HarvestReport Harvester::harvest(const JournalConfig& journal) {
  HarvestReport report;
  report.short_name = journal.short_name;
  auto previous = storage_.harvest_state(journal.short_name);
  // An unreadable state is treated as a first harvest: no validators and no date filter, so more
  // is fetched than needed but nothing is left out.
  HarvestState state = previous ? *previous : HarvestState{};
  Timestamp now = wall_now();
  // The time is taken before any request and also becomes last_success. What Crossref indexes
  // while this harvest runs thus still falls within the next one's date filter.
  state.last_attempt = now;

  // Starts as the failure for a source that none of the branches below handles.
  Outcome<SourceBatch> batch = Failure::of("unknown source " + journal.source);
  // Takes the request by value because authenticate() adds the credential to it. It runs for every
  // page, so each Crossref page carries its own.
  auto fetch = [&](HttpRequest request, std::chrono::milliseconds interval) -> Outcome<HttpResponse> {
    auto credential = authenticate(settings_, journal, request);
    if (!credential) return credential.failure();
    return fetcher_->get(std::move(request), interval, journal.source, *credential);
  };

  if (auto refused = journal_refusal(journal, settings_.outbound)) {
    batch = Failure::of(*refused);
  } else if (journal.source == "crossref") {
    batch = [&]() -> Outcome<SourceBatch> {
      if (journal.issn.empty()) return Failure::of("a crossref journal needs an ISSN");
      SourceBatch found;
      std::string cursor = "*";
      std::size_t wanted = journal.max_results;
      // Pages of works without a DOI bring nothing; a bound keeps that from going on.
      for (int page = 0; page < kCrossrefPages && found.articles.size() < wanted; ++page) {
        // Asks for no more than is still missing: with 250 wanted and 100 rows per page, the pages
        // ask for 100, 100 and 50. A setting of 0 is raised to 1.
        std::size_t rows = std::min(wanted - found.articles.size(), std::max<std::size_t>(1, settings_.crossref_rows_per_page));
        HttpRequest request;
        request.url = base_or(journal, kCrossrefApi) + "/journals/" + percent_encode_segment(journal.issn) +
                      "/works?sort=published&order=desc&rows=" + std::to_string(rows) + "&cursor=" + query_value(cursor);
        // After a first success only works indexed since that day are asked for. The filter has
        // whole days, so works from that day may come again.
        if (state.last_success) request.url += "&filter=from-index-date:" + format_date(*state.last_success);
        if (!settings_.mailto.empty()) request.url += "&mailto=" + query_value(settings_.mailto);
        std::string agent = std::string(kUserAgent) + " (lumenor-companion";
        if (!settings_.mailto.empty()) agent += "; mailto:" + settings_.mailto;
        request.headers.emplace_back("User-Agent", agent + ")");
        auto response = fetch(std::move(request), std::chrono::milliseconds(0));
        if (!response) return response.failure();
        auto document = read_json(response->body);
        if (!document) return std::move(document).failure().context("crossref");
        const Json* message = member(&document.value(), "message");
        const Json* items = member(message, "items");
        if (items == nullptr || !items->IsArray()) return Failure::of("crossref answered without items");
        for (const Json& item : items->GetArray()) {
          if (found.articles.size() >= wanted) break;
          if (!string_of(member(&item, "DOI")).empty()) found.articles.push_back(crossref_article(item, journal.short_name, now));
        }
        std::string next = string_of(member(message, "next-cursor"));
        // An empty page, a missing cursor or one that repeats means there is nothing further;
        // asking again would bring the same page.
        if (items->Empty() || next.empty() || next == cursor) break;
        cursor = next;
      }
      return found;
    }();
  } else if (journal.source == "arxiv") {
    batch = [&]() -> Outcome<SourceBatch> {
      if (journal.arxiv_categories.empty()) return Failure::of("an arxiv journal needs categories");
      std::string query;
      for (const auto& category : journal.arxiv_categories) query += (query.empty() ? "cat:" : " OR cat:") + category;
      HttpRequest request;
      request.url = base_or(journal, kArxivApi) + "?search_query=" + query_value(query) +
                    "&sortBy=submittedDate&sortOrder=descending&start=0&max_results=" +
                    std::to_string(journal.max_results);
      // The only source with an interval of its own; the others pass 0 and are held back only by
      // Retry-After.
      auto response = fetch(std::move(request), settings_.arxiv_interval);
      if (!response) return response.failure();
      // Checked before parsing, since a shortened feed could still read and pass for a complete
      // result.
      if (!ends_its_feed(response->body)) return Failure::of("arxiv answered with a cut-off document");
      auto feed = read_feed(response->body);
      if (!feed) return Failure::of("arxiv answered with no readable feed: " + feed.failure().full());
      // arXiv reports a bad query as a feed of one entry about the error.
      for (const auto& item : feed->items) {
        if (item.identity.find("arxiv.org/api/errors") != std::string::npos) {
          return Failure::of("arxiv answered with an error: " + html_to_line(item.summary.value_or(item.title.value_or(""))));
        }
      }
      SourceBatch found;
      for (const auto& item : feed->items) {
        if (found.articles.size() >= journal.max_results) break;
        if (!item.identity.empty()) found.articles.push_back(feed_article(item, journal.short_name, true, now));
      }
      return found;
    }();
  } else if (journal.source == "rss") {
    batch = [&]() -> Outcome<SourceBatch> {
      HttpRequest request;
      request.url = journal.api_base;
      // Validators from the last full answer let the server reply 304 without a body. They are
      // sent only when the state has them.
      if (!state.etag.empty()) request.headers.emplace_back("If-None-Match", state.etag);
      if (!state.last_modified.empty()) request.headers.emplace_back("If-Modified-Since", state.last_modified);
      auto response = fetch(std::move(request), std::chrono::milliseconds(0));
      if (!response) return response.failure();
      SourceBatch found;
      found.etag = std::string(find_header(response->headers, "ETag").value_or(""));
      found.last_modified = std::string(find_header(response->headers, "Last-Modified").value_or(""));
      // Returned before parsing because a 304 has no body. The empty article list then means
      // unchanged, not that the feed is empty.
      if (response->status == 304) {
        found.not_modified = true;
        return found;
      }
      // Relative links resolve against the feed's own address.
      auto feed = read_feed(response->body, journal.api_base);
      if (!feed) return Failure::of("the feed does not read: " + feed.failure().full());
      for (const auto& item : feed->items) {
        if (found.articles.size() >= journal.max_results) break;
        if (!item.identity.empty() || !item.links.empty()) {
          found.articles.push_back(feed_article(item, journal.short_name, false, now));
        }
      }
      return found;
    }();
  } else if (journal.source == "ieee") {
    batch = [&]() -> Outcome<SourceBatch> {
      if (journal.issn.empty()) return Failure::of("an ieee journal needs an ISSN");
      HttpRequest request;
      // At most 200 records are requested, whatever max_results says, and there is no second page.
      request.url = base_or(journal, kIeeeApi) + "?format=json&issn=" + query_value(journal.issn) +
                    "&max_records=" + std::to_string(std::min<std::uint32_t>(journal.max_results, 200)) +
                    "&sort_field=publication_year&sort_order=desc";
      auto response = fetch(std::move(request), std::chrono::milliseconds(0));
      if (!response) return response.failure();
      auto document = read_json(response->body);
      if (!document) return std::move(document).failure().context("ieee");
      const Json* items = member(&document.value(), "articles");
      SourceBatch found;
      if (items == nullptr) {
        // Without articles, the answer is an empty result only when it says so.
        if (string_of(member(&document.value(), "total_records")) == "0") return found;
        std::string said = ieee_error(document.value());
        if (said.empty()) return Failure::of("ieee answered without a list of articles");
        return Failure::of("ieee answered with an error: " + said);
      }
      if (!items->IsArray()) return Failure::of("ieee answered without a list of articles");
      for (const Json& item : items->GetArray()) {
        if (found.articles.size() >= journal.max_results) break;
        if (!string_of(member(&item, "doi")).empty() || !string_of(member(&item, "article_number")).empty()) {
          found.articles.push_back(ieee_article(item, journal.short_name, now));
        }
      }
      return found;
    }();
  }

  // Only a failed batch is discarded here; one that was complete before the stop is still stored
  // below. Nothing is recorded, so stopping does not count as a failure or as an attempt.
  if (!batch && cancelled_) {
    // Cut off by stopping: the journal keeps its state and is tried at the next start.
    report.error = "stopped";
    if (settings_.reported) settings_.reported(report);
    return report;
  }
  if (!batch) {
    report.error = one_line(batch.failure().full());
    state.last_error = report.error;
    // The counter makes next_harvest() choose a retry delay. last_success and the validators stay
    // as they were, so the next try asks from the same point.
    ++state.failures;
    storage_.record_harvest(journal.short_name, {}, state);
    if (settings_.reported) settings_.reported(report);
    return report;
  }
  // Counts what the source delivered, whether or not storage already had it.
  report.articles = batch->articles.size();
  report.not_modified = batch->not_modified;
  state.last_success = now;
  state.last_error.clear();
  state.failures = 0;
  // After a 304 the old validators are kept. After a full answer both are replaced, even by empty
  // ones, so that a validator from an older version of the feed is not sent with the next request.
  if (!batch->not_modified && journal.source == "rss") {
    state.etag = batch->etag;
    state.last_modified = batch->last_modified;
  }
  if (auto stored = storage_.record_harvest(journal.short_name, batch->articles, state); !stored) {
    report.error = "storage failed: " + stored.failure().full();
  }
  if (settings_.reported) settings_.reported(report);
  return report;
}

}  // namespace lumenor::companion
