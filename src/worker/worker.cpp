#include "worker/worker.h"

#include <thread>

#include "models/overloaded.h"
#include "worker/companion.h"
#include "worker/fetch.h"
#include "worker/self_update.h"

namespace lumenor {
namespace {

// A response carries only the outermost message of a failure.
template <class Answer>
Answer outermost_only(Answer answer) {
  if (!answer.result.ok()) answer.result = Failure::of(answer.result.failure().outermost());
  return answer;
}

}  // namespace

JobResponse perform_job(HttpClient& client, JobRequest request, std::string_view companion_url) {
  return std::visit(
      Overloaded{
          [&](job::FetchFeed& fetch) -> JobResponse { return fetch_feed(client, std::move(fetch)); },
          [&](job::PushToNotion& push) -> JobResponse { return outermost_only(push_to_notion(client, companion_url, push)); },
          [&](job::CheckNotionUser& check) -> JobResponse { return outermost_only(check_notion_user(client, companion_url, check)); },
          [&](job::SyncPush& push) -> JobResponse { return outermost_only(sync_push(client, push)); },
          [&](job::SyncPull& pull) -> JobResponse { return outermost_only(sync_pull(client, pull)); },
          [&](job::FetchJournals&) -> JobResponse { return outermost_only(fetch_journals(client, companion_url)); },
          [&](job::AddJournals& add) -> JobResponse { return outermost_only(add_journals(client, companion_url, add.journals)); },
          [&](job::DeleteJournal& del) -> JobResponse { return outermost_only(delete_journal(client, companion_url, del.short_name)); },
          [&](job::UpdateJournal& update) -> JobResponse { return outermost_only(update_journal(client, companion_url, update)); },
          [&](job::CheckForUpdate&) -> JobResponse { return check_for_update(client, companion_url); },
      },
      request);
}

std::pair<JobSender, ResponseReceiver> start_worker(HttpClientOptions options, std::function<void()> answered,
                                                    std::string companion_url) {
  http_global_init();
  auto [job_tx, job_rx] = make_channel<JobRequest>();
  auto [response_tx, response_rx] = make_channel<JobResponse>();
  std::thread([jobs = std::move(job_rx), responses = std::move(response_tx), options,
               answered = std::move(answered), companion_url = std::move(companion_url)]() mutable {
    HttpClient client(options);
    while (auto request = jobs.receive()) {
      // A gone interface is ignored.
      if (responses.send(perform_job(client, std::move(*request), companion_url)) && answered) answered();
    }
  }).detach();
  return {std::move(job_tx), std::move(response_rx)};
}

}  // namespace lumenor
