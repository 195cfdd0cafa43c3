/*
 * Turns a push body into a Notion page and looks up workspace users by name, with blocking HTTP
 * requests whose outcome comes back as a status and a sentence for the companion's client.
 * Requests are built by notion_request and sent by send, which folds transport failures and error
 * answers into a NotionReply, so callers pass that reply on or continue with a good response. No
 * state is kept between calls. Status 404 is reserved for a user who was not found, and page
 * creation relies on this to go on without an assignee.
 */
#include "companion/notion.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <charconv>

#include "companion/json_fields.h"
#include "text/utf8.h"
#include "worker/companion.h"

namespace lumenor::companion {
namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// Notion takes at most 2000 characters in one text object and 100 objects in one property.
constexpr std::size_t kTextPiece = 2000;
// The pieces are cut in bytes, which are never fewer than the characters they encode, so the
// limits hold for any script. One property carries at most 100 * 2000 = 200,000 bytes.
constexpr std::size_t kTextPieces = 100;
// Bounds a lookup to 20 pages of 100 users, so an endless chain of cursors cannot keep a request
// going.
constexpr int kUserPages = 20;

// Cuts after at most `bytes` bytes without splitting a UTF-8 sequence.
std::size_t cut_point(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text.size();
  // text[cut] is the first byte left out. If it continues a sequence, the cut moves back to the
  // lead byte: with a limit of 2000 and a three-byte character starting at 1999, the cut becomes
  // 1999 and the character goes into the next piece.
  std::size_t cut = bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

// Writes one text property. Empty text gives an empty array, so the property is still sent.
void rich_text(Writer& w, const char* property, std::string_view text) {
  w.Key(property);
  w.StartObject();
  w.Key("rich_text");
  w.StartArray();
  // 4500 ASCII bytes become pieces of 2000, 2000 and 500; what is left after the hundredth piece
  // is dropped.
  for (std::size_t piece = 0; !text.empty() && piece < kTextPieces; ++piece) {
    std::size_t cut = cut_point(text, kTextPiece);
    w.StartObject();
    w.Key("text");
    w.StartObject();
    w.Key("content");
    w.String(text.data(), static_cast<rapidjson::SizeType>(cut));
    w.EndObject();
    w.EndObject();
    text.remove_prefix(cut);
  }
  w.EndArray();
  w.EndObject();
}

HttpRequest notion_request(const NotionSettings& settings, std::string method, const std::string& path) {
  HttpRequest request;
  request.method = std::move(method);
  std::string base = settings.api_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  request.url = base + path;
  request.headers = {{"Authorization", "Bearer " + settings.token},
                     {"Notion-Version", std::string(kNotionVersion)},
                     {"Content-Type", "application/json"}};
  return request;
}

// Notion's error answers as the companion's: the reason in a sentence.
NotionReply notion_failure(const HttpResponse& response) {
  // A body that is not JSON leaves the document null, so the message reads as empty and the
  // sentences below do without it.
  auto error = read_outside_json(response.body);
  std::string message = string_of(member(&error, "message"));
  switch (response.status) {
    case 401: return {502, "Notion refused the server's integration token"};
    case 403: return {502, "the integration may not do this in Notion" + (message.empty() ? "" : ": " + message)};
    // Notion's own 404 becomes 502, because create_notion_page takes a 404 to mean that only the
    // assignee is unknown.
    case 404: return {502, "Notion database not found, or not shared with the integration"};
    case 429: {
      std::string wait(find_header(response.headers, "Retry-After").value_or(""));
      return {503, "Notion is rate limiting the server" + (wait.empty() ? "" : "; try again in " + wait + " s")};
    }
    case 400:
    case 409: return {502, "Notion rejected the request" + (message.empty() ? "" : ": " + message)};
    default: return {502, "Notion answered " + status_with_reason(response.status)};
  }
}

// Sends one request; a transport failure or error answer as a reply.
std::variant<HttpResponse, NotionReply> send(const NotionSettings& settings, const HttpRequest& request) {
  HttpClient client(settings.http);
  auto result = client.perform(request);
  if (auto* failure = std::get_if<HttpFailure>(&result)) return NotionReply{502, "Notion could not be reached: " + failure->message};
  auto& response = std::get<HttpResponse>(result);
  if (response.status < 200 || response.status > 299) return notion_failure(response);
  return std::move(response);
}

// The id of the workspace user with exactly this name, or the reply that says why there is none.
std::variant<std::string, NotionReply> user_id(const NotionSettings& settings, const std::string& name) {
  std::string cursor;
  for (int page = 0; page < kUserPages; ++page) {
    std::string path = "/v1/users?page_size=100";
    if (!cursor.empty()) path += "&start_cursor=" + percent_encode_segment(cursor);
    auto sent = send(settings, notion_request(settings, "GET", path));
    if (auto* reply = std::get_if<NotionReply>(&sent)) return *reply;
    auto list = read_outside_json(std::get<HttpResponse>(sent).body);
    const Json* results = member(&list, "results");
    if (results == nullptr || !results->IsArray()) return NotionReply{502, "Notion answered the user list without results"};
    for (const Json& user : results->GetArray()) {
      // The comparison is exact, case included, and the first match wins.
      if (string_of(member(&user, "name")) == name) return string_of(member(&user, "id"));
    }
    const Json* more = member(&list, "has_more");
    cursor = string_of(member(&list, "next_cursor"));
    // An empty cursor must end the loop even if more pages are announced, since the next request
    // would fetch the first page again.
    if (more == nullptr || !more->IsBool() || !more->GetBool() || cursor.empty()) break;
  }
  // Also reached when the page limit runs out before the name turns up.
  return NotionReply{404, "no Notion user named " + name};
}

}  // namespace

NotionReply find_notion_user(const NotionSettings& settings, const std::string& name) {
  auto found = user_id(settings, name);
  if (auto* reply = std::get_if<NotionReply>(&found)) return *reply;
  return {200, name};
}

NotionReply create_notion_page(const NotionSettings& settings, const std::string& push_body) {
  auto push = read_outside_json(push_body);
  std::string assignee = string_of(member(&push, "assignee"));
  std::string assignee_id;
  if (!assignee.empty()) {
    auto found = user_id(settings, assignee);
    if (auto* reply = std::get_if<NotionReply>(&found)) {
      // An unknown assignee does not stop the push; the page is created without one. Other
      // failures return here, before anything is created.
      if (reply->status != 404) return *reply;
    } else {
      assignee_id = std::get<std::string>(found);
    }
  }

  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  w.StartObject();
  w.Key("parent");
  w.StartObject();
  w.Key("database_id");
  w.String(settings.database_id.c_str());
  w.EndObject();
  w.Key("properties");
  w.StartObject();
  std::string title = string_of(member(&push, "title"));
  w.Key("Title");
  w.StartObject();
  w.Key("title");
  w.StartArray();
  w.StartObject();
  w.Key("text");
  w.StartObject();
  w.Key("content");
  // The title is a single text object, so it is cut to one piece instead of being split as
  // rich_text does.
  w.String(title.data(), static_cast<rapidjson::SizeType>(cut_point(title, kTextPiece)));
  w.EndObject();
  w.EndObject();
  w.EndArray();
  w.EndObject();
  std::string authors;
  if (const Json* list = member(&push, "authors"); list != nullptr && list->IsArray()) {
    for (const Json& author : list->GetArray()) {
      // Entries that are not text are skipped; the rest become one string such as "A, B".
      if (!author.IsString()) continue;
      if (!authors.empty()) authors += ", ";
      authors += author.GetString();
    }
  }
  rich_text(w, "Authors", authors);
  rich_text(w, "DOI", string_of(member(&push, "doi")));
  rich_text(w, "Source", string_of(member(&push, "feed_name")));
  rich_text(w, "Abstract", string_of(member(&push, "abstract")));
  rich_text(w, "Note", string_of(member(&push, "note")));
  // Link and Published are left out when empty, unlike the text properties, which have an empty
  // form.
  if (std::string link = string_of(member(&push, "url")); !link.empty()) {
    w.Key("Link");
    w.StartObject();
    w.Key("url");
    w.String(link.c_str());
    w.EndObject();
  }
  if (std::string published = string_of(member(&push, "published_at")); !published.empty()) {
    w.Key("Published");
    w.StartObject();
    w.Key("date");
    w.StartObject();
    w.Key("start");
    w.String(published.c_str());
    w.EndObject();
    w.EndObject();
  }
  if (const Json* confidence = member(&push, "confidence"); confidence != nullptr && confidence->IsString()) {
    // Numbers were read as their text; only a plain number goes on.
    double value = 0;
    std::string_view text(confidence->GetString(), confidence->GetStringLength());
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc() && end == text.data() + text.size()) {
      w.Key("Confidence");
      w.StartObject();
      w.Key("number");
      // The text itself is written, unquoted, and the parsed double serves only the check, so 0.10
      // is not rewritten as 0.1.
      w.RawValue(text.data(), text.size(), rapidjson::kNumberType);
      w.EndObject();
    }
  }
  if (!assignee_id.empty()) {
    w.Key("Assignee");
    w.StartObject();
    w.Key("people");
    w.StartArray();
    w.StartObject();
    w.Key("id");
    w.String(assignee_id.c_str());
    w.EndObject();
    w.EndArray();
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();

  HttpRequest request = notion_request(settings, "POST", "/v1/pages");
  request.body = std::string(buffer.GetString(), buffer.GetSize());
  auto sent = send(settings, request);
  if (auto* reply = std::get_if<NotionReply>(&sent)) return *reply;
  // The reply names the full title, even where the page received a shortened one.
  return {200, "Sent to Notion: " + title};
}

}  // namespace lumenor::companion
