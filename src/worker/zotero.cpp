/*
 * Turns a save request into two HTTP exchanges with the local connector: a ping that must answer
 * 200, then a POST of the body the caller has already built, which must answer 201. Both go
 * through one client and one status check. The answer starts out as a success holding the entry
 * ids, and a failing step overwrites its result with a message, so the ids come back whatever
 * happens.
 */
#include "worker/zotero.h"

#include <string>

#include "worker/http_client.h"

namespace lumenor {
namespace {

HttpRequest connector_request(std::uint16_t port, std::string_view endpoint, std::string body) {
  HttpRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/connector/" + std::string(endpoint);
  request.headers = {{"Content-Type", "application/json"}, {"X-Zotero-Connector-API-Version", "3"}};
  request.body = std::move(body);
  return request;
}

HttpClientOptions connector_options() {
  HttpClientOptions options;
  options.max_redirects = 0;
  options.connect_timeout = kZoteroConnectTimeout;
  options.total_deadline = kZoteroDeadline;
  options.low_speed_time = kZoteroDeadline;
  options.max_body_bytes = std::size_t{1} << 20;
  return options;
}

bool succeeded(const HttpClient::Result& result, long expected) {
  const auto* response = std::get_if<HttpResponse>(&result);
  return response != nullptr && response->status == expected;
}

}  // namespace

answer::ZoteroSaved save_to_zotero(const job::SaveToZotero& request) {
  answer::ZoteroSaved saved{request.entry_ids, Unit{}, false};
  // A client of its own: the connector's short deadlines, and nothing shared
  // with the feed or companion transfers.
  HttpClient client(connector_options());
  const HttpClient::Result ping = client.perform(connector_request(request.port, "ping", "{}"));
  // A status other than 200 counts as not running too, so the items are not posted to a server
  // that answers the ping with an error.
  if (!succeeded(ping, 200)) {
    saved.not_running = true;
    saved.result = Failure::of("Zotero is not running");
    return saved;
  }
  const HttpClient::Result posted = client.perform(connector_request(request.port, "saveItems", request.body));
  if (succeeded(posted, 201)) return saved;
  if (const auto* response = std::get_if<HttpResponse>(&posted)) {
    saved.result = Failure::of("Zotero did not save the items (HTTP " + std::to_string(response->status) + ")");
  } else {
    saved.result = Failure::of("Zotero did not answer: " + std::get<HttpFailure>(posted).message);
  }
  return saved;
}

}  // namespace lumenor
