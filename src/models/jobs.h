#pragma once

// The messages between the user-interface thread and the worker.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "models/journal_config.h"
#include "models/notion.h"
#include "models/outcome.h"
#include "models/records.h"
#include "text/code_points.h"

namespace lumenor {

// What the feed cache knows about one URL, sent with a fetch.
struct UrlCacheInfo {
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  std::optional<FeedView> view;
};

// What one fresh response tells about caching.
struct NewHttpHeaders {
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  std::optional<std::uint64_t> max_age_secs;
  bool operator==(const NewHttpHeaders&) const = default;
};

// An operation's result in a response: its value, or the error text (the
// outermost message of the failure).
template <class T>
using JobResult = Outcome<T>;

namespace job {
struct FetchFeed {
  std::vector<std::string> urls;
  std::map<std::string, UrlCacheInfo> cache;
  std::uint64_t feed_index = 0;
  // URLs whose server asked to wait: not requested; their cached articles
  // are merged as they are.
  std::set<std::string> held_back;
};
// Every listed feed, several servers at once; one FeedFetched per feed, sent
// as soon as that feed's URLs have all answered.
struct RefreshAll {
  std::vector<FetchFeed> feeds;
};
struct PushToNotion {
  std::string entry_id;
  NotionPushPayload payload;
};
struct CheckNotionUser {
  std::string name;
};
struct SyncPush {
  std::string server;
  std::string device_id;
  std::string body;
};
struct SyncPull {
  std::string server;
  std::string peer_id;
};
struct FetchJournals {};
struct AddJournals {
  std::vector<JournalConfig> journals;
};
struct DeleteJournal {
  std::string short_name;
};
struct UpdateJournal {
  std::string old_short_name;
  JournalConfig config;
  // The configuration as it was, put back when the edited one cannot be added.
  std::optional<JournalConfig> original;
};
struct CheckForUpdate {};
// Downloads, verifies and puts in place the offered release.
struct InstallUpdate {
  std::string url;
  std::string filename;
  std::string tag;
};
// The token that every later companion request carries; an empty one, none.
// A setting of the worker's, answered by nothing.
struct SetCompanionToken {
  std::string token;
};
// Articles for the Zotero desktop's connector server on 127.0.0.1 at `port`:
// `body` is the saveItems request, built on the interface thread.
struct SaveToZotero {
  std::vector<std::string> entry_ids;
  std::string body;
  std::uint16_t port = 0;
};
}  // namespace job

using JobRequest = std::variant<job::FetchFeed, job::PushToNotion, job::CheckNotionUser, job::SyncPush, job::SyncPull,
                                job::FetchJournals, job::AddJournals, job::DeleteJournal, job::UpdateJournal,
                                job::CheckForUpdate, job::RefreshAll, job::InstallUpdate, job::SetCompanionToken,
                                job::SaveToZotero>;

namespace answer {
struct FeedFetched {
  JobResult<FeedView> result;
  std::map<std::string, NewHttpHeaders> new_headers;
  std::uint64_t feed_index = 0;
  bool not_modified = false;
  // The URLs the request named, so the answer reaches the feed it was fetched
  // for even when feed indices shifted while it was in flight.
  std::vector<std::string> urls;
  // Each fresh URL's own document, for its feed-cache record.
  std::map<std::string, FeedView> fresh_views;
  // URLs answered 429 or 503 with Retry-After: the earliest time to ask again.
  std::map<std::string, Timestamp> retry_after;
  // The characters of the fresh result's text, collected by the worker so
  // that the interface only adds them; absent, it collects them itself.
  std::optional<CodePointSet> code_points;
  // More answers of the same refresh follow; the feed cache waits for the
  // last of them (a few seconds at most) rather than being written after each.
  bool more_to_come = false;
  // Beside the error text: what the server answered ("429 Too Many
  // Requests") or the whole chain of causes, for the feed's tooltip.
  std::optional<std::string> error_detail = std::nullopt;
  // Nothing was asked: every URL was held back by its server's Retry-After.
  bool held_back = false;
};
struct NotionPushed {
  std::string entry_id;
  JobResult<std::string> result;
};
struct SyncPushed {
  JobResult<Unit> result;
};
struct SyncPulled {
  JobResult<std::string> result;
  // The server answered 404: nothing is stored under the identity yet.
  bool nothing_stored = false;
};
struct JournalsFetched {
  JobResult<std::vector<JournalConfig>> result;
};
struct JournalsAdded {
  JobResult<std::pair<std::uint64_t, std::uint64_t>> result;  // added, total
};
struct JournalDeleted {
  JobResult<std::string> result;
};
struct JournalUpdated {
  JobResult<std::string> result;
};
struct NotionUserChecked {
  JobResult<std::string> result;
  // The name that was checked, which the box may no longer hold.
  std::string name;
};
struct UpdateAvailable {
  std::string url;
  std::string filename;
  std::string tag;
};
struct UpToDate {};
struct UpdateCheckFailed {
  std::string message;
};
// The new program is in place; the failure carries its whole chain of causes.
struct UpdateInstalled {
  JobResult<Unit> result;
};
struct ZoteroSaved {
  std::vector<std::string> entry_ids;
  JobResult<Unit> result;
  // Nothing answered on the connector's port: nothing was sent.
  bool not_running = false;
};
}  // namespace answer

using JobResponse = std::variant<answer::FeedFetched, answer::NotionPushed, answer::SyncPushed, answer::SyncPulled,
                                 answer::JournalsFetched, answer::JournalsAdded, answer::JournalDeleted,
                                 answer::JournalUpdated, answer::NotionUserChecked, answer::UpdateAvailable,
                                 answer::UpToDate, answer::UpdateCheckFailed, answer::UpdateInstalled,
                                 answer::ZoteroSaved>;

}  // namespace lumenor
