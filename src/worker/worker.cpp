#include "worker/worker.h"

#include <optional>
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

// The failure keeps its whole chain of causes: it is the installation's only report.
answer::UpdateInstalled install_offered_release(std::string_view companion_url, job::InstallUpdate install) {
  auto installed = install_release(std::string(companion_url), std::move(install.url), std::move(install.filename),
                                   std::move(install.tag));
  if (!installed) return {Failure::of(installed.failure().full())};
  return {Unit{}};
}

}  // namespace

void perform_job(HttpClient& client, JobRequest request, std::string_view companion_url,
                 const std::function<void(JobResponse)>& respond) {
  auto single = [&](auto answer) { respond(JobResponse(std::move(answer))); };
  std::visit(
      Overloaded{
          [&](job::FetchFeed& fetch) { single(fetch_feed(client, std::move(fetch))); },
          [&](job::RefreshAll& refresh) {
            refresh_feeds(client, std::move(refresh), [&](answer::FeedFetched fetched) { single(std::move(fetched)); });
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
      },
      request);
}

JobResponse perform_job(HttpClient& client, JobRequest request, std::string_view companion_url) {
  std::optional<JobResponse> last;
  perform_job(client, std::move(request), companion_url, [&](JobResponse response) { last = std::move(response); });
  return last ? std::move(*last) : JobResponse(answer::FeedFetched{Failure::of("No URLs to fetch"), {}, 0, false, {}, {}, {}, {}, false});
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
      perform_job(client, std::move(*request), companion_url, [&](JobResponse response) {
        // A gone interface is ignored.
        if (responses.send(std::move(response)) && answered) answered();
      });
    }
  }).detach();
  return {std::move(job_tx), std::move(response_rx)};
}

}  // namespace lumenor
