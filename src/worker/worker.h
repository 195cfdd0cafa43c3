#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "models/jobs.h"
#include "worker/channel.h"
#include "worker/companion.h"
#include "worker/fetch.h"
#include "worker/http_client.h"

namespace lumenor {

using JobSender = Sender<JobRequest>;
using ResponseReceiver = Receiver<JobResponse>;

// A feed document, redirects and body included, is given up after this long.
inline constexpr std::chrono::seconds kFeedDeadline{std::chrono::minutes(2)};
// Companion calls are small: they end sooner, so that no control waits long.
inline constexpr std::chrono::seconds kCompanionDeadline{30};
inline constexpr std::chrono::seconds kCompanionConnectTimeout{10};

// The clients a job uses, and the Retry-After holds every job honours.
struct WorkerClients {
  HttpClient& feeds;
  HttpClient& companion;
  RetryHolds* holds = nullptr;
};

// Starts the worker thread, which starts every request as it arrives, each
// on a thread of its own, so that no request waits behind another: feed
// transfers share one client (2 connections per server, 6 in all), companion
// calls another with its short deadlines. Only requests whose order matters
// keep it: a companion token is taken before any later request starts, sync
// pushes and pulls run one after another, and so do the journal list's reads
// and edits. At most 16 feed requests run at once; later ones wait their turn. Each request is answered with
// exactly one response (a RefreshAll with one per feed), in the order they
// finish. The thread is detached; it ends when every sending end of the
// request queue is gone, and the response queue closes once the last running
// request has answered. `answered`, when given, runs after each response is
// queued (on the thread that answered), so the window can wake and show it.
// Companion requests go to `companion_url`.
std::pair<JobSender, ResponseReceiver> start_worker(HttpClientOptions options = {},
                                                    std::function<void()> answered = {},
                                                    std::string companion_url = std::string(kCompanionBaseUrl));

// Performs one request with the given client; what the worker thread runs.
// Every request is answered once, but a RefreshAll once per feed, each answer
// handed to `respond` as soon as it is ready (from the thread that parsed it,
// one call at a time).
void perform_job(const WorkerClients& clients, JobRequest request, std::string_view companion_url,
                 const std::function<void(JobResponse)>& respond);
// The same with one client for every request and no shared holds.
void perform_job(HttpClient& client, JobRequest request, std::string_view companion_url,
                 const std::function<void(JobResponse)>& respond);
// The last answer of a request.
JobResponse perform_job(HttpClient& client, JobRequest request,
                        std::string_view companion_url = kCompanionBaseUrl);

}  // namespace lumenor
