#include "worker/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <variant>

namespace lumenor {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// What one transfer collects from libcurl's callbacks.
struct Transfer {
  const HttpClient::WantBody* want_body = nullptr;
  std::size_t max_body = 0;
  long status = 0;
  HttpHeaders headers;
  bool head_complete = false;  // the final response's head has arrived
  bool body_asked = false;
  bool body_refused = false;   // want_body said no
  bool body_too_large = false;
  std::string body;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response head: an interim one, a redirect, or the final one.
    transfer->headers.clear();
    transfer->head_complete = false;
    std::size_t space = line.find(' ');
    transfer->status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
    return line.size();
  }
  std::string_view content = trim(line);
  if (content.empty()) {
    // Interim answers and redirects that libcurl goes on to follow are not final.
    long status = transfer->status;
    bool interim = status >= 100 && status < 200;
    bool followed = (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
                    find_header(transfer->headers, "Location").has_value();
    transfer->head_complete = !interim && !followed;
    return line.size();
  }
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    transfer->headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t bytes = size * count;
  if (!transfer->body_asked) {
    transfer->body_asked = true;
    if (transfer->want_body != nullptr && *transfer->want_body && !(*transfer->want_body)(transfer->status)) {
      transfer->body_refused = true;
    }
  }
  if (transfer->body_refused) return CURL_WRITEFUNC_ERROR;
  if (transfer->body.size() + bytes > transfer->max_body) {
    transfer->body_too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  transfer->body.append(data, bytes);
  return bytes;
}

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

struct HttpClient::Handle {
  CURL* curl = nullptr;
  ~Handle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

void http_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

HttpClient::HttpClient(HttpClientOptions options) : handle_(std::make_unique<Handle>()), options_(options) {
  http_global_init();
  handle_->curl = curl_easy_init();
}

HttpClient::~HttpClient() = default;

std::variant<HttpResponse, HttpFailure> HttpClient::perform(const HttpRequest& request, const WantBody& want_body) {
  CURL* curl = handle_->curl;
  if (curl == nullptr) return HttpFailure{HttpStage::Request, "the HTTP client could not be created"};
  curl_easy_reset(curl);

  Transfer transfer;
  transfer.want_body = &want_body;
  transfer.max_body = options_.max_body_bytes;

  std::unique_ptr<curl_slist, SlistFree> header_list;
  for (const auto& [name, value] : request.headers) {
    // A value that could end the header line early is not sent.
    if (value.find_first_of("\r\n", 0) != std::string::npos || value.find('\0') != std::string::npos) continue;
    std::string line = name + ": " + value;
    curl_slist* extended = curl_slist_append(header_list.get(), line.c_str());
    if (extended == nullptr) return HttpFailure{HttpStage::Request, "out of memory"};
    header_list.release();
    header_list.reset(extended);
  }

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, options_.max_redirects);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");  // every encoding libcurl can decode
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, options_.low_speed_bytes_per_second);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.low_speed_time.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.get());
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
  }

  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  CURLcode code = curl_easy_perform(curl);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);

  if (code != CURLE_OK && !transfer.body_refused) {
    std::string message = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    if (transfer.body_too_large) {
      message = "the body is larger than " + std::to_string(options_.max_body_bytes) + " bytes";
    }
    if (!transfer.head_complete) return HttpFailure{HttpStage::Request, std::move(message)};
    return HttpFailure{HttpStage::Body, std::move(message), transfer.status};
  }
  if (!transfer.head_complete) return HttpFailure{HttpStage::Request, "the server sent no response head"};

  HttpResponse response;
  response.status = transfer.status;
  response.headers = std::move(transfer.headers);
  response.body_read = !transfer.body_refused;
  if (response.body_read) response.body = std::move(transfer.body);
  return response;
}

}  // namespace lumenor
