/*
 * Carries out companion jobs as HTTP requests and packs what happened, success or failure, into
 * the matching answer value. Each address joins companion_origin, a fixed path and, where a name
 * or id belongs in it, percent_encode_segment. Pushes, additions, deletions and the user check go
 * through reply_of, which lets the status decide when a body broke off. sync_pull and
 * fetch_journals call the client themselves, since there a body that broke off must not pass for
 * an empty one. update_journal is built from delete_journal and add_journals, in that order.
 */
#include "worker/companion.h"
#include "text/utf8.h"

#include <variant>

#include "models/companion_json.h"
#include "models/json_io.h"

namespace lumenor {
namespace {

// "server returned 500: oops", or without a body "server returned 500".
Failure server_returned(long status, std::string_view reply) {
  std::string body = std::string(trim(reply));
  std::string message = "server returned " + std::to_string(status);
  if (!body.empty()) message += ": " + body;
  return Failure::of(std::move(message));
}

// Both ends count: 200 and 299 pass, 199 and 300 do not, so a redirect status that reaches the
// caller is a failure.
bool success(long status) { return status >= 200 && status <= 299; }


HttpRequest json_request(std::string method, std::string url, std::string body) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  return request;
}

// A transfer that broke off while its body was read still has a status.
struct Reply {
  long status = 0;
  std::string body;
};

// The status and body of an answer, or the client's message when nothing came back.
std::variant<Reply, Failure> reply_of(HttpClient& client, const HttpRequest& request) {
  auto result = client.perform(request);
  if (auto* failure = std::get_if<HttpFailure>(&result)) {
    if (failure->stage == HttpStage::Request) return Failure::of(failure->message);
    // The status did arrive: hand it on with an empty body, so callers judge a 500 that broke off
    // just as they judge a whole one.
    return Reply{failure->status, {}};
  }
  auto& response = std::get<HttpResponse>(result);
  return Reply{response.status, std::move(response.body)};
}

}  // namespace

// Callers append paths that start with "/", so every trailing slash has to go: "base//" becomes
// "base", and slashes alone become an empty text.
std::string companion_origin(std::string_view server) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  return std::string(server);
}

// 404 gives "404 Not Found"; a status missing from the table, such as 418, gives the bare number
// "418".
std::string status_with_reason(long status) {
  static const std::pair<long, const char*> kReasons[] = {
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {307, "Temporary Redirect"},
      {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {413, "Payload Too Large"},
      {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {422, "Unprocessable Entity"},
      {429, "Too Many Requests"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}};
  for (auto [code, reason] : kReasons) {
    if (code == status) return std::to_string(status) + " " + reason;
  }
  return std::to_string(status);
}

std::string percent_encode_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  // Works on bytes, so a character of several bytes becomes several escapes. The unsigned type
  // matters: a negative char would shift to a negative index into kHex.
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      // The high four bits come first: "/" is 0x2F, so 2 and then F give "%2F", which cannot split
      // the path.
      encoded += kHex[c >> 4];
      encoded += kHex[c & 0x0F];
    }
  }
  return encoded;
}

answer::SyncPushed sync_push(HttpClient& client, const job::SyncPush& request) {
  const std::string url = companion_origin(request.server) + "/sync/" + percent_encode_segment(request.device_id);
  // A reply that breaks off is judged by its status; its body counts as empty.
  auto reply = reply_of(client, json_request("POST", url, request.body));
  if (auto* failure = std::get_if<Failure>(&reply)) return {std::move(*failure).context("sync push request failed")};
  auto& answer = std::get<Reply>(reply);
  if (!success(answer.status)) return {server_returned(answer.status, answer.body)};
  return {Unit{}};
}

// The second field of the answer is true only for status 404, whether or not its body arrived
// whole, so that case can be told apart without reading the message. A 404 that broke off gives
// "server returned 404"; a 200 that broke off gives the read error instead.
answer::SyncPulled sync_pull(HttpClient& client, const job::SyncPull& request) {
  HttpRequest http;
  http.url = companion_origin(request.server) + "/sync/" + percent_encode_segment(request.peer_id);
  auto result = client.perform(http);
  if (auto* failure = std::get_if<HttpFailure>(&result)) {
    if (failure->stage == HttpStage::Request) {
      return {Failure::of(failure->message).context("sync pull request failed")};
    }
    // An error status says more than the body that broke off after it.
    if (!success(failure->status)) return {server_returned(failure->status, ""), failure->status == 404};
    return {Failure::of(failure->message).context("sync pull read body failed")};
  }
  const auto& response = std::get<HttpResponse>(result);
  if (!success(response.status)) return {server_returned(response.status, response.body), response.status == 404};
  return {response.body};
}

}  // namespace lumenor

namespace lumenor {

// The entry id goes back with success and failure alike, so the receiver can match the answer to
// its entry.
answer::NotionPushed push_to_notion(HttpClient& client, std::string_view server, const job::PushToNotion& request) {
  auto reply = reply_of(client, json_request("POST", companion_origin(server) + "/notion/push", to_json(request.payload)));
  if (auto* failure = std::get_if<Failure>(&reply)) {
    return {request.entry_id, std::move(*failure).context("request failed")};
  }
  auto& answer = std::get<Reply>(reply);
  if (!success(answer.status)) {
    return {request.entry_id, Failure::of("server returned " + status_with_reason(answer.status) + ": " + answer.body)};
  }
  return {request.entry_id, std::string(trim(answer.body))};
}

// The name goes back with either result exactly as it was given; only the address holds its
// encoded form.
answer::NotionUserChecked check_notion_user(HttpClient& client, std::string_view server,
                                            const job::CheckNotionUser& request) {
  HttpRequest http;
  http.url = companion_origin(server) + "/notion/user/" + percent_encode_segment(request.name);
  auto reply = reply_of(client, http);
  if (auto* failure = std::get_if<Failure>(&reply)) {
    return {std::move(*failure).context("request failed"), request.name};
  }
  auto& answer = std::get<Reply>(reply);
  if (!success(answer.status)) return {Failure::of("user not found: " + answer.body), request.name};
  return {std::string(trim(answer.body)), request.name};
}

answer::JournalsFetched fetch_journals(HttpClient& client, std::string_view server) {
  HttpRequest http;
  http.url = companion_origin(server) + "/config/journals";
  auto result = client.perform(http);
  if (auto* failure = std::get_if<HttpFailure>(&result)) {
    if (failure->stage == HttpStage::Request) {
      return {Failure::of(failure->message).context("fetch journals request failed")};
    }
    if (failure->status >= 400 && failure->status <= 599) {
      return {Failure::of("status " + std::to_string(failure->status)).context("fetch journals non-200 response")};
    }
    return {Failure::of(failure->message).context("fetch journals read body failed")};
  }
  auto& response = std::get<HttpResponse>(result);
  // Only 400 to 599 stops here; any other status goes on to the parser, whose failure message then
  // quotes the body.
  if (response.status >= 400 && response.status <= 599) {
    return {Failure::of("status " + std::to_string(response.status)).context("fetch journals non-200 response")};
  }
  auto journals = journals_from_json(response.body);
  if (!journals) return {std::move(journals).failure().context("fetch journals parse failed. Body: " + response.body)};
  return {std::move(journals).value()};
}

answer::JournalsAdded add_journals(HttpClient& client, std::string_view server,
                                   const std::vector<JournalConfig>& journals) {
  auto reply = reply_of(client, json_request("POST", companion_origin(server) + "/config/journals", to_json(journals)));
  if (auto* failure = std::get_if<Failure>(&reply)) return {std::move(*failure)};
  auto& answer = std::get<Reply>(reply);
  // Must come before the general status test, which would otherwise report 409 as "Server error
  // 409 Conflict".
  if (answer.status == 409) return {Failure::of("Conflict \u2014 short_name already exists: " + answer.body)};
  if (!success(answer.status)) {
    return {Failure::of("Server error " + status_with_reason(answer.status) + ": " + answer.body)};
  }
  // A 2xx status is not enough: a body that does not parse as JSON makes the answer a failure.
  auto tape = json::parse(answer.body);
  if (!tape) return {std::move(tape).failure()};
  // Counts that are missing or not whole non-negative numbers read as 0.
  std::uint64_t added = 0, total = 0;
  json::Cursor in(*tape);
  if (in.peek().kind == json::TokenKind::BeginObject) {
    in.object("an object", [&](std::string_view key, const json::Token&) {
      const json::Token& value = in.peek();
      // Read before skip_value moves the cursor on. For {"added":2,"total":"9"} the counts are 2
      // and 0, since the quoted "9" is no Uint token.
      std::uint64_t count = value.kind == json::TokenKind::Uint ? value.unsigned_integer : 0;
      if (key == "added") added = count;
      if (key == "total") total = count;
      // Each value has to be consumed, those of unknown keys included, or the cursor would not
      // stand at the next key.
      in.skip_value();
    });
  }
  return {std::pair(added, total)};
}

answer::JournalDeleted delete_journal(HttpClient& client, std::string_view server, const std::string& short_name) {
  HttpRequest http;
  http.method = "DELETE";
  http.url = companion_origin(server) + "/config/journals/" + percent_encode_segment(short_name);
  auto reply = reply_of(client, http);
  if (auto* failure = std::get_if<Failure>(&reply)) return {std::move(*failure)};
  auto& answer = std::get<Reply>(reply);
  if (!success(answer.status)) {
    return {Failure::of("Server error " + status_with_reason(answer.status) + ": " + answer.body)};
  }
  return {short_name};
}

// An edit is two requests: the entry under old_short_name is deleted, then the new configuration
// is added. Deleting first lets an edit keep its short name, which add_journals would otherwise
// report as a conflict. If the deletion fails, nothing is added and its failure is the answer.
answer::JournalUpdated update_journal(HttpClient& client, std::string_view server, const job::UpdateJournal& request) {
  auto deleted = delete_journal(client, server, request.old_short_name);
  if (!deleted.result.ok()) return {std::move(deleted.result).failure()};
  auto added = add_journals(client, server, {request.config});
  if (!added.result.ok()) {
    // Put the configuration that was deleted back, so a failed edit loses nothing.
    if (request.original) add_journals(client, server, {*request.original});
    return {std::move(added.result).failure()};
  }
  return {request.config.short_name};
}

}  // namespace lumenor
