#pragma once

// Requests to the companion server: the maker's web service for sync, the
// Notion relay, journal configuration and releases.

#include <string>
#include <string_view>

#include "models/jobs.h"
#include "models/journal_config.h"
#include "worker/http_client.h"

namespace lumenor {

#ifndef LUMENOR_COMPANION_URL
#define LUMENOR_COMPANION_URL "http://127.0.0.1:8765"
#endif
// The prefix of every companion endpoint, fixed when the program is built.
inline constexpr std::string_view kCompanionBaseUrl = LUMENOR_COMPANION_URL;

// The companion base URL without its trailing "/" characters.
std::string companion_origin(std::string_view server);

// A text as one path segment: everything but unreserved characters is percent-encoded.
std::string percent_encode_segment(std::string_view text);

// "404 Not Found": the status number and its standard reason phrase.
std::string status_with_reason(long status);

answer::SyncPushed sync_push(HttpClient& client, const job::SyncPush& request);
answer::SyncPulled sync_pull(HttpClient& client, const job::SyncPull& request);
// These take the companion base URL; the worker passes kCompanionBaseUrl.
answer::NotionPushed push_to_notion(HttpClient& client, std::string_view server, const job::PushToNotion& request);
answer::NotionUserChecked check_notion_user(HttpClient& client, std::string_view server,
                                            const job::CheckNotionUser& request);
answer::JournalsFetched fetch_journals(HttpClient& client, std::string_view server);
answer::JournalsAdded add_journals(HttpClient& client, std::string_view server,
                                   const std::vector<JournalConfig>& journals);
answer::JournalDeleted delete_journal(HttpClient& client, std::string_view server, const std::string& short_name);
answer::JournalUpdated update_journal(HttpClient& client, std::string_view server, const job::UpdateJournal& request);

}  // namespace lumenor
