#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "models/jobs.h"
#include "worker/channel.h"
#include "worker/companion.h"
#include "worker/http_client.h"

namespace lumenor {

using JobSender = Sender<JobRequest>;
using ResponseReceiver = Receiver<JobResponse>;

// Starts the worker thread, which performs one request at a time in arrival
// order and answers each with exactly one response. The thread is detached;
// it ends when every sending end of the request queue is gone. `answered`,
// when given, runs on the worker thread after each response is queued, so the
// window can wake and show it. Companion requests go to `companion_url`.
std::pair<JobSender, ResponseReceiver> start_worker(HttpClientOptions options = {},
                                                    std::function<void()> answered = {},
                                                    std::string companion_url = std::string(kCompanionBaseUrl));

// Performs one request with the given client; what the worker thread runs.
// Every request is answered once, but a RefreshAll once per feed, each answer
// handed to `respond` as soon as it is ready (from the thread that parsed it,
// one call at a time).
void perform_job(HttpClient& client, JobRequest request, std::string_view companion_url,
                 const std::function<void(JobResponse)>& respond);
// The last answer of a request.
JobResponse perform_job(HttpClient& client, JobRequest request,
                        std::string_view companion_url = kCompanionBaseUrl);

}  // namespace lumenor
