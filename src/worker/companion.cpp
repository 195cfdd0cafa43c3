#include "worker/companion.h"
#include "worker/utf8.h"

#include <variant>

namespace lumenor {
namespace {

std::string without_trailing_slashes(std::string server) {
  while (!server.empty() && server.back() == '/') server.pop_back();
  return server;
}

// "server returned 500: oops", or without a body "server returned 500".
Failure server_returned(const HttpResponse& response) {
  std::string body = std::string(trim(response.body));
  std::string message = "server returned " + std::to_string(response.status);
  if (!body.empty()) message += ": " + body;
  return Failure::of(std::move(message));
}

bool success(long status) { return status >= 200 && status <= 299; }

}  // namespace

std::string percent_encode_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 0x0F];
    }
  }
  return encoded;
}

answer::SyncPushed sync_push(HttpClient& client, const job::SyncPush& request) {
  HttpRequest http;
  http.method = "POST";
  http.url = without_trailing_slashes(request.server) + "/sync/" + percent_encode_segment(request.device_id);
  http.headers.emplace_back("Content-Type", "application/json");
  http.body = request.body;
  auto result = client.perform(http);
  if (auto* failure = std::get_if<HttpFailure>(&result)) {
    // A reply that breaks off after a success status still counts as pushed.
    if (failure->stage == HttpStage::Request) {
      return {Failure::of(failure->message).context("sync push request failed")};
    }
    return {Unit{}};
  }
  const auto& response = std::get<HttpResponse>(result);
  if (!success(response.status)) return {server_returned(response)};
  return {Unit{}};
}

answer::SyncPulled sync_pull(HttpClient& client, const job::SyncPull& request) {
  HttpRequest http;
  http.url = without_trailing_slashes(request.server) + "/sync/" + percent_encode_segment(request.peer_id);
  auto result = client.perform(http);
  if (auto* failure = std::get_if<HttpFailure>(&result)) {
    if (failure->stage == HttpStage::Request) {
      return {Failure::of(failure->message).context("sync pull request failed")};
    }
    return {Failure::of(failure->message).context("sync pull read body failed")};
  }
  const auto& response = std::get<HttpResponse>(result);
  if (!success(response.status)) return {server_returned(response)};
  return {response.body};
}

}  // namespace lumenor
