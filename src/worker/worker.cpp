#include "worker/worker.h"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "models/overloaded.h"
#include "worker/companion.h"
#include "worker/fetch.h"
#include "worker/self_update.h"
#include "worker/zotero.h"

namespace lumenor {
namespace {

// A response carries only the outermost message of a failure.
template <class Answer>
Answer outermost_only(Answer answer) {
  if (!answer.result.ok()) answer.result = Failure::of(answer.result.failure().outermost());
  return answer;
}

// The failure keeps its whole chain of causes: it is the installation's only report.
answer::UpdateInstalled install_offered_release(std::string_view companion_url, job::InstallUpdate install) {
  auto installed = install_release(std::string(companion_url), std::move(install.url), std::move(install.filename),
                                   std::move(install.tag));
  // The chain is flattened into a single message, so even a reader of the outermost message sees
  // every cause.
  if (!installed) return {Failure::of(installed.failure().full())};
  return {Unit{}};
}

HttpClientOptions feed_options(HttpClientOptions options) {
  options.total_deadline = std::min(options.total_deadline, kFeedDeadline);
  return options;
}

HttpClientOptions companion_options(HttpClientOptions options) {
  options.total_deadline = std::min(options.total_deadline, kCompanionDeadline);
  options.connect_timeout = std::min(options.connect_timeout, kCompanionConnectTimeout);
  return options;
}

// Requests whose order matters run one after another in their order: the
// sync pushes and pulls (an older state must not overtake a newer one), and
// the journal list's reads and edits. Feed fetches run side by side, a few
// more than the connections they share, so that a long list of them holds a
// bounded number of threads. Every other request starts at once.
enum class Lane { None, Sync, Journals, Feeds };

constexpr std::size_t kFeedJobsAtOnce = 16;

Lane lane_of(const JobRequest& request) {
  return std::visit(Overloaded{
                        [](const job::FetchFeed&) { return Lane::Feeds; },
                        [](const job::RefreshAll&) { return Lane::Feeds; },
                        [](const job::SyncPush&) { return Lane::Sync; },
                        [](const job::SyncPull&) { return Lane::Sync; },
                        [](const job::FetchJournals&) { return Lane::Journals; },
                        [](const job::AddJournals&) { return Lane::Journals; },
                        [](const job::DeleteJournal&) { return Lane::Journals; },
                        [](const job::UpdateJournal&) { return Lane::Journals; },
                        [](const auto&) { return Lane::None; },
                    },
                    request);
}

std::size_t lane_width(Lane lane) { return lane == Lane::Feeds ? kFeedJobsAtOnce : 1; }

// Runs `work` on a thread of its own, or here when no thread can be had.
void run_beside(const std::function<void()>& work) {
  try {
    std::thread(work).detach();
  } catch (const std::system_error&) {
    work();
  }
}

// What the running requests share; the last of them to end releases it,
// which closes the response queue.
class SharedWorker : public std::enable_shared_from_this<SharedWorker> {
 public:
  SharedWorker(const HttpClientOptions& options, std::string companion_url, Sender<JobResponse> responses,
               std::function<void()> answered)
      : feeds_(feed_options(options)),
        companion_(companion_options(options)),
        companion_url_(std::move(companion_url)),
        responses_(std::move(responses)),
        answered_(std::move(answered)) {}

  // Starts the request beside the running ones, or queues it behind the
  // earlier requests of its lane.
  void start(JobRequest request) {
    // The token is taken before the next request starts, so every later one carries it.
    if (std::holds_alternative<job::SetCompanionToken>(request)) {
      run(std::move(request));
      return;
    }
    const Lane lane = lane_of(request);
    if (lane == Lane::None) {
      auto job = std::make_shared<JobRequest>(std::move(request));
      run_beside([self = shared_from_this(), job] { self->run(std::move(*job)); });
      return;
    }
    {
      std::lock_guard lock(mutex_);
      LaneQueue& queue = lanes_[lane];
      queue.waiting.push_back(std::move(request));
      if (queue.running >= lane_width(lane)) return;
      ++queue.running;
    }
    run_beside([self = shared_from_this(), lane] { self->drain(lane); });
  }

 private:
  struct LaneQueue {
    std::deque<JobRequest> waiting;
    std::size_t running = 0;  // threads taking requests from `waiting`
  };

  void drain(Lane lane) {
    for (;;) {
      std::optional<JobRequest> next;
      {
        std::lock_guard lock(mutex_);
        LaneQueue& queue = lanes_[lane];
        if (queue.waiting.empty()) {
          --queue.running;
          return;
        }
        next = std::move(queue.waiting.front());
        queue.waiting.pop_front();
      }
      run(std::move(*next));
    }
  }

  void run(JobRequest request) {
    perform_job(WorkerClients{feeds_, companion_, &holds_}, std::move(request), companion_url_,
                [&](JobResponse response) {
                  // A gone interface is ignored.
                  if (responses_.send(std::move(response)) && answered_) answered_();
                });
  }

  HttpClient feeds_;
  HttpClient companion_;
  RetryHolds holds_;
  std::string companion_url_;
  Sender<JobResponse> responses_;
  std::function<void()> answered_;
  std::mutex mutex_;
  std::map<Lane, LaneQueue> lanes_;  // guarded by mutex_
};

}  // namespace

void perform_job(const WorkerClients& clients, JobRequest request, std::string_view companion_url,
                 const std::function<void(JobResponse)>& respond) {
  auto single = [&](auto answer) { respond(JobResponse(std::move(answer))); };
  HttpClient& client = clients.companion;
  std::visit(
      Overloaded{
          [&](job::FetchFeed& fetch) { single(fetch_feed(clients.feeds, std::move(fetch), clients.holds)); },
          [&](job::RefreshAll& refresh) {
            refresh_feeds(
                clients.feeds, std::move(refresh), [&](answer::FeedFetched fetched) { single(std::move(fetched)); },
                clients.holds);
          },
          [&](job::PushToNotion& push) { single(outermost_only(push_to_notion(client, companion_url, push))); },
          [&](job::CheckNotionUser& check) { single(outermost_only(check_notion_user(client, companion_url, check))); },
          [&](job::SyncPush& push) { single(outermost_only(sync_push(client, push))); },
          [&](job::SyncPull& pull) { single(outermost_only(sync_pull(client, pull))); },
          [&](job::FetchJournals&) { single(outermost_only(fetch_journals(client, companion_url))); },
          [&](job::AddJournals& add) { single(outermost_only(add_journals(client, companion_url, add.journals))); },
          [&](job::DeleteJournal& del) { single(outermost_only(delete_journal(client, companion_url, del.short_name))); },
          [&](job::UpdateJournal& update) { single(outermost_only(update_journal(client, companion_url, update))); },
          [&](job::CheckForUpdate&) { single(check_for_update(client, companion_url)); },
          [&](job::InstallUpdate& install) { single(install_offered_release(companion_url, std::move(install))); },
          [&](job::SetCompanionToken& set) {
            client.set_bearer_token(companion_origin(companion_url), std::move(set.token));
          },
          [&](job::SaveToZotero& save) { single(save_to_zotero(save)); },
      },
      request);
}

void perform_job(HttpClient& client, JobRequest request, std::string_view companion_url,
                 const std::function<void(JobResponse)>& respond) {
  perform_job(WorkerClients{client, client, nullptr}, std::move(request), companion_url, respond);
}

JobResponse perform_job(HttpClient& client, JobRequest request, std::string_view companion_url) {
  std::optional<JobResponse> last;
  perform_job(client, std::move(request), companion_url, [&](JobResponse response) { last = std::move(response); });
  return last ? std::move(*last) : JobResponse(answer::FeedFetched{Failure::of("No URLs to fetch"), {}, 0, false, {}, {}, {}, {}, false, {}, false});
}

std::pair<JobSender, ResponseReceiver> start_worker(HttpClientOptions options, std::function<void()> answered,
                                                    std::string companion_url) {
  http_global_init();
  auto [job_tx, job_rx] = make_channel<JobRequest>();
  auto [response_tx, response_rx] = make_channel<JobResponse>();
  auto shared = std::make_shared<SharedWorker>(options, std::move(companion_url), std::move(response_tx),
                                               std::move(answered));
  std::thread([jobs = std::move(job_rx), shared = std::move(shared)]() mutable {
    while (auto request = jobs.receive()) shared->start(std::move(*request));
  }).detach();
  return {std::move(job_tx), std::move(response_rx)};
}

}  // namespace lumenor
