#include "worker/http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <variant>

#include "text/text_case.h"
#include "worker/connection_filter.h"

namespace lumenor {
namespace {

// Line endings are cut only at the back, where libcurl leaves them on header lines. The blank line
// that ends a head thus becomes empty.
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
  bool follows_redirects = true;
  long status = 0;
  HttpHeaders headers;
  bool head_complete = false;  // the final response's head has arrived
  bool body_asked = false;
  bool body_refused = false;   // want_body said no
  bool body_too_large = false;
  std::string body;
  ConnectionFilter filter;
  std::string address_refused;  // why the last address was not connected to
  std::function<bool()> cancelled;
};

thread_local ConnectionFilter thread_filter;

curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* transfer = static_cast<Transfer*>(user);
  if (auto refused = transfer->filter(address->addr)) {
    transfer->address_refused = std::move(*refused);
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Called by libcurl once per header line. Returning any other count than the one received would
// abort the transfer, so even lines that are ignored report their full length.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response head: an interim one, a redirect, or the final one.
    transfer->headers.clear();
    transfer->head_complete = false;
    std::size_t space = line.find(' ');
    // In "HTTP/1.1 200 OK" the space is at position 8, and the three characters from 9 on give
    // 200. A line without a space gives 0.
    transfer->status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
    return line.size();
  }
  std::string_view content = trim(line);
  if (content.empty()) {
    // Interim answers and redirects that libcurl goes on to follow are not final.
    long status = transfer->status;
    bool interim = status >= 100 && status < 200;
    // A 302 with a Location is passed over while redirects are followed. Without a Location, or
    // with max_redirects at 0, it is the final answer.
    bool followed = transfer->follows_redirects && (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
                    find_header(transfer->headers, "Location").has_value();
    transfer->head_complete = !interim && !followed;
    return line.size();
  }
  // Splits at the first colon only, so "X: 10:20" gives the value "10:20". A line without a colon
  // is ignored.
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    transfer->headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return line.size();
}

// Bodies up to this size grow by doubling.
constexpr std::size_t kSmallBodyBytes = std::size_t{1} << 20;

// Grows `body` to hold `needed` bytes, never past `cap`. A body past
// kSmallBodyBytes moves once into room for the whole cap, which is only
// address space until written: doubling on would hold the old and the new
// buffer at once, about twice the body, near the cap. std::string may round a
// reserve up to twice its old capacity, so the bytes move to a fresh string
// reserved at exactly the new size.
void reserve_within_cap(std::string& body, std::size_t needed, std::size_t cap) {
  if (needed <= body.capacity()) return;
  std::string grown;
  grown.reserve(needed > kSmallBodyBytes ? cap : std::min(cap, std::max(needed, 2 * body.capacity())));
  grown.append(body);
  body.swap(grown);
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t bytes = size * count;
  // want_body is asked once, at the first piece of the body, and the answer holds for the rest. A
  // response without a body never asks, so it counts as read and empty.
  if (!transfer->body_asked) {
    transfer->body_asked = true;
    if (transfer->want_body != nullptr && *transfer->want_body && !(*transfer->want_body)(transfer->status)) {
      transfer->body_refused = true;
    }
  }
  // This return value makes libcurl stop with a write error. The flag is what lets finish tell a
  // declined body from a real failure.
  if (transfer->body_refused) return CURL_WRITEFUNC_ERROR;
  // Counts bytes after libcurl has decoded them, so a small compressed reply cannot grow past the
  // limit. A body of exactly max_body bytes is accepted.
  if (transfer->body.size() + bytes > transfer->max_body) {
    transfer->body_too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  reserve_within_cap(transfer->body, transfer->body.size() + bytes, transfer->max_body);
  transfer->body.append(data, bytes);
  return bytes;
}

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct EasyFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using EasyHandle = std::unique_ptr<CURL, EasyFree>;

struct MultiFree {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiFree>;

// One request on one easy handle: what its callbacks fill, and what must
// outlive the transfer.
struct Exchange {
  // libcurl gets raw pointers to this struct's members, so it must stay at one address from
  // prepare until the transfer has ended.
  Transfer transfer;
  std::unique_ptr<curl_slist, SlistFree> header_list;
  // Starts out empty, which finish reads as "libcurl gave no details".
  char error_text[CURL_ERROR_SIZE] = {};
};

bool is_within_origin(std::string_view url, std::string_view origin) {
  return !origin.empty() && url.starts_with(origin) &&
         (url.size() == origin.size() || std::string_view("/?#").find(url[origin.size()]) != std::string_view::npos);
}

bool append_header(Exchange& exchange, const std::string& line) {
  curl_slist* extended = curl_slist_append(exchange.header_list.get(), line.c_str());
  if (extended == nullptr) return false;
  exchange.header_list.release();
  exchange.header_list.reset(extended);
  return true;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->cancelled() ? 1 : 0;
}

// Sets the program's fixed, safe options and the request on a handle.
std::optional<HttpFailure> prepare(CURL* curl, const HttpRequest& request, const HttpClient::WantBody& want_body,
                                   const HttpClientOptions& options, Exchange& exchange) {
  exchange.transfer.want_body = &want_body;
  exchange.transfer.max_body = options.max_body_bytes;
  exchange.transfer.follows_redirects = options.max_redirects > 0;
  for (const auto& [name, value] : request.headers) {
    // A value that could end the header line early is not sent.
    if (value.find_first_of("\r\n", 0) != std::string::npos || value.find('\0') != std::string::npos) continue;
    if (!append_header(exchange, name + ": " + value)) return HttpFailure{HttpStage::Request, "out of memory"};
  }
  const std::string& token = options.bearer_token;
  if (!token.empty() && token.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos &&
      is_within_origin(request.url, options.bearer_origin) &&
      !append_header(exchange, "Authorization: Bearer " + token)) {
    return HttpFailure{HttpStage::Request, "out of memory"};
  }

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, exchange.transfer.follows_redirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, options.max_redirects);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");  // every encoding libcurl can decode
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_bytes_per_second);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.low_speed_time.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(options.total_deadline.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange.transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange.transfer);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, exchange.header_list.get());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, exchange.error_text);
  if (thread_filter) {
    exchange.transfer.filter = thread_filter;
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &exchange.transfer);
  }
  if (options.cancelled) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    // The transfer's own copy: the options may be gone before the transfer ends.
    exchange.transfer.cancelled = options.cancelled;
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &exchange.transfer);
  }
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
  }
  return std::nullopt;
}

// The response, or where and why the transfer failed.
HttpClient::Result finish(CURLcode code, Exchange& exchange, const HttpClientOptions& options) {
  Transfer& transfer = exchange.transfer;
  if (code != CURLE_OK && !transfer.body_refused) {
    std::string message = exchange.error_text[0] != '\0' ? exchange.error_text : curl_easy_strerror(code);
    if (transfer.body_too_large) {
      message = "the body is larger than " + std::to_string(options.max_body_bytes) + " bytes";
    } else if (!transfer.address_refused.empty() && code == CURLE_COULDNT_CONNECT) {
      message = transfer.address_refused;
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

// Forgets what a handle pointed into, before that goes away.
void detach(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, nullptr);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, nullptr);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);
}

}  // namespace

ScopedConnectionFilter::ScopedConnectionFilter(ConnectionFilter filter) : previous_(std::move(thread_filter)) {
  thread_filter = std::move(filter);
}

ScopedConnectionFilter::~ScopedConnectionFilter() { thread_filter = std::move(previous_); }

void http_global_init() {
  // Clients may be created on several threads at once; latecomers wait here until the first
  // initialization is done.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Returns the first match, even if the header is repeated. The view points into `headers` and is
// valid only while that list is unchanged.
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_ascii_case(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

namespace {

// A request handed to the transfer thread, with what must outlive it.
struct Submitted {
  EasyHandle curl;
  Exchange exchange;
  std::string host;  // name and port: connections are counted per host
  std::function<void(HttpClient::Result)> done;
};

// The name and port a URL connects to; empty when it does not parse, and
// such a request fails at once anyway.
std::string host_of(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  auto part = [&](CURLUPart which, unsigned int flags) {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), which, &text, flags) != CURLUE_OK || text == nullptr) return std::string();
    std::string copy = text;
    curl_free(text);
    return copy;
  };
  std::string host = part(CURLUPART_HOST, 0);
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return host + ":" + part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

}  // namespace

// One thread drives every transfer of the client on one multi handle, so
// requests from any number of threads run at once, share its connections and
// keep within its connection limits. A request beyond a limit waits, without
// its deadlines running, until a transfer of its host (or any) ends.
class HttpClient::Engine {
 public:
  explicit Engine(const HttpClientOptions& options) : options_(options) {
    multi_.reset(curl_multi_init());
    if (!multi_) return;
    curl_multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS, options_.max_connections_per_host);
    curl_multi_setopt(multi_.get(), CURLMOPT_MAX_TOTAL_CONNECTIONS, options_.max_connections);
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No transfer thread: every request fails as if the client could not be made.
    }
  }

  ~Engine() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_.get());
    thread_.join();
  }

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  bool usable() const { return thread_.joinable(); }

  void submit(std::unique_ptr<Submitted> submitted) {
    {
      std::lock_guard lock(mutex_);
      waiting_.push_back(std::move(submitted));
    }
    curl_multi_wakeup(multi_.get());
  }

 private:
  void run() {
    for (;;) {
      std::vector<std::unique_ptr<Submitted>> refused;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
        admit(refused);
      }
      for (auto& submitted : refused) {
        submitted->done(HttpFailure{HttpStage::Request, "the transfer could not be started"});
      }
      int still_running = 0;
      curl_multi_perform(multi_.get(), &still_running);
      // A finished transfer frees a place that a waiting one takes at once.
      if (collect_finished() > 0) continue;
      curl_multi_poll(multi_.get(), nullptr, 0, 1000, nullptr);
    }
    abandon_all();
  }

  // Starts the waiting requests that the limits allow, oldest first; a full
  // host does not hold up the requests for other hosts behind it.
  void admit(std::vector<std::unique_ptr<Submitted>>& refused) {
    for (auto next = waiting_.begin(); next != waiting_.end();) {
      if (static_cast<long>(running_.size()) >= options_.max_connections) return;
      long& on_host = per_host_[(*next)->host];
      if (on_host >= options_.max_connections_per_host) {
        ++next;
        continue;
      }
      std::unique_ptr<Submitted> submitted = std::move(*next);
      next = waiting_.erase(next);
      CURL* curl = submitted->curl.get();
      if (curl_multi_add_handle(multi_.get(), curl) != CURLM_OK) {
        refused.push_back(std::move(submitted));
        continue;
      }
      ++on_host;
      running_.emplace(curl, std::move(submitted));
    }
  }

  std::size_t collect_finished() {
    std::size_t collected = 0;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      auto found = running_.find(message->easy_handle);
      if (found == running_.end()) continue;
      const CURLcode code = message->data.result;
      std::unique_ptr<Submitted> finished = std::move(found->second);
      running_.erase(found);
      release(*finished);
      finished->done(finish(code, finished->exchange, options_));
      ++collected;
    }
    return collected;
  }

  void release(Submitted& submitted) {
    curl_multi_remove_handle(multi_.get(), submitted.curl.get());
    detach(submitted.curl.get());
    if (--per_host_[submitted.host] <= 0) per_host_.erase(submitted.host);
  }

  void abandon_all() {
    std::deque<std::unique_ptr<Submitted>> waiting;
    {
      std::lock_guard lock(mutex_);
      waiting.swap(waiting_);
    }
    for (auto& [curl, submitted] : running_) {
      release(*submitted);
      submitted->done(HttpFailure{HttpStage::Request, "the transfer was abandoned"});
    }
    running_.clear();
    for (auto& submitted : waiting) submitted->done(HttpFailure{HttpStage::Request, "the transfer was abandoned"});
  }

  HttpClientOptions options_;
  MultiHandle multi_;
  std::mutex mutex_;
  std::deque<std::unique_ptr<Submitted>> waiting_;  // guarded by mutex_
  bool stopping_ = false;                           // guarded by mutex_
  // Only the transfer thread touches these.
  std::unordered_map<CURL*, std::unique_ptr<Submitted>> running_;
  std::map<std::string, long> per_host_;
  std::thread thread_;
};

HttpClient::HttpClient(HttpClientOptions options) : options_(options) {
  http_global_init();
  engine_ = std::make_unique<Engine>(options_);
}

// Defined here because destroying the unique_ptr needs the complete Handle type.
HttpClient::~HttpClient() = default;

void HttpClient::start(const HttpRequest& request, const WantBody& want_body, std::function<void(Result)> done) {
  auto submitted = std::make_unique<Submitted>();
  submitted->curl.reset(curl_easy_init());
  if (!engine_->usable() || !submitted->curl) {
    done(HttpFailure{HttpStage::Request, "the HTTP client could not be created"});
    return;
  }
  // The connection filter of this thread is taken here, before the transfer thread runs it.
  const HttpClientOptions options = current_options();
  if (auto failure = prepare(submitted->curl.get(), request, want_body, options, submitted->exchange)) {
    done(std::move(*failure));
    return;
  }
  submitted->host = host_of(request.url);
  submitted->done = std::move(done);
  engine_->submit(std::move(submitted));
}

HttpClient::Result HttpClient::perform(const HttpRequest& request, const WantBody& want_body) {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<Result> result;
  start(request, want_body, [&](Result finished) {
    std::lock_guard lock(mutex);
    result = std::move(finished);
    ready.notify_one();
  });
  std::unique_lock lock(mutex);
  ready.wait(lock, [&] { return result.has_value(); });
  return std::move(*result);
}

void HttpClient::set_bearer_token(std::string origin, std::string token) {
  std::lock_guard lock(options_mutex_);
  options_.bearer_origin = std::move(origin);
  options_.bearer_token = std::move(token);
}

HttpClientOptions HttpClient::current_options() const {
  std::lock_guard lock(options_mutex_);
  return options_;
}

void HttpClient::perform_all(const std::vector<HttpRequest>& requests, const WantBody& want_body, const Done& done) {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::pair<std::size_t, Result>> finished;
  for (std::size_t index = 0; index < requests.size(); ++index) {
    start(requests[index], want_body, [&, index](Result result) {
      std::lock_guard lock(mutex);
      finished.emplace_back(index, std::move(result));
      ready.notify_one();
    });
  }
  for (std::size_t delivered = 0; delivered < requests.size(); ++delivered) {
    std::unique_lock lock(mutex);
    ready.wait(lock, [&] { return !finished.empty(); });
    auto [index, result] = std::move(finished.front());
    finished.pop_front();
    lock.unlock();
    done(index, std::move(result));
  }
}

}  // namespace lumenor
