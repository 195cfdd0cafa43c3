#pragma once

// The worker's HTTP client, kept for the worker's life so connections are
// reused, with the program's fixed, safe settings. Any number of threads may
// use one client at once: their requests run side by side within its
// connection limits.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <utility>
#include <vector>

namespace lumenor {

inline constexpr std::string_view kUserAgent = "Lumenor/0.1";

struct HttpClientOptions {
  long max_redirects = 10;  // 0: a redirect is the final answer, never followed
  std::chrono::seconds connect_timeout{30};
  // A transfer slower than this many bytes per second for low_speed_time is
  // abandoned, so a stalled server cannot hold the worker forever.
  long low_speed_bytes_per_second = 10;
  std::chrono::seconds low_speed_time{60};
  // A whole request, body included, ends after this long however steadily
  // the server sends: a slow drip above the low-speed limit would otherwise
  // hold the worker until the body cap is reached.
  std::chrono::seconds total_deadline{std::chrono::minutes(10)};
  std::size_t max_body_bytes = std::size_t{64} << 20;  // after decompression
  // For tests only: the certificate authorities to trust, a PEM file, in
  // place of the system's. The program never sets it.
  std::string ca_file;
  // Requests run at once, but no server gets more than two connections and
  // no more than six are open in all; a request past a limit waits its turn.
  long max_connections_per_host = 2;
  long max_connections = 6;
  // Sent as "Authorization: Bearer TOKEN" with every request to this origin
  // (scheme, host and port, without a trailing "/") and to no other; libcurl
  // leaves it out when a redirect leads elsewhere.
  std::string bearer_origin;
  std::string bearer_token;
  // Asked while a transfer runs (at least once a second); a yes ends it at
  // once as a failure. Never asked when empty.
  std::function<bool()> cancelled;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The first header of that name (compared without regard to case).
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::optional<std::string> body;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // of the final response, after redirects
  std::string body;
  bool body_read = false;
};

// Where a transfer failed: before the final response's head arrived, or while
// its body was being read.
enum class HttpStage { Request, Body };

struct HttpFailure {
  HttpStage stage;
  std::string message;
  long status = 0;  // of the final response, when its head arrived
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Performs the request, waiting for it on this thread. `want_body` sees the
  // final status once the head has arrived; when it says no, the body is not
  // downloaded. It runs on the client's transfer thread.
  using WantBody = std::function<bool(long status)>;
  using Result = std::variant<HttpResponse, HttpFailure>;
  Result perform(const HttpRequest& request, const WantBody& want_body = {});

  // Performs the requests concurrently within the connection limits (a host
  // is a name and port), beside any other thread's. `done` runs on this
  // thread as each one finishes,
  // with its index, in the order they finish; a slow server holds up only
  // its own requests.
  using Done = std::function<void(std::size_t index, Result result)>;
  void perform_all(const std::vector<HttpRequest>& requests, const WantBody& want_body, const Done& done);

  // From now on, requests to `origin` carry the token; an empty one, none.
  void set_bearer_token(std::string origin, std::string token);

 private:
  class Engine;
  // Hands the request to the transfer thread; `done` runs there when it ends,
  // or here at once when it cannot start.
  void start(const HttpRequest& request, const WantBody& want_body, std::function<void(Result)> done);

  // The options as they are now: the token may change while requests run.
  HttpClientOptions current_options() const;

  mutable std::mutex options_mutex_;
  HttpClientOptions options_;  // guarded by options_mutex_ once requests run
  std::unique_ptr<Engine> engine_;
};

// Call once, before any thread uses the client.
void http_global_init();

}  // namespace lumenor
