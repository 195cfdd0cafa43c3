#pragma once

// Requests to the companion server: the maker's web service for sync, the
// Notion relay, journal configuration and releases.

#include <string>
#include <string_view>

#include "models/jobs.h"
#include "worker/http_client.h"

namespace lumenor {

#ifndef LUMENOR_COMPANION_URL
#define LUMENOR_COMPANION_URL "http://127.0.0.1:8765"
#endif
// The prefix of every companion endpoint, fixed when the program is built.
inline constexpr std::string_view kCompanionBaseUrl = LUMENOR_COMPANION_URL;

// A text as one path segment: everything but unreserved characters is percent-encoded.
std::string percent_encode_segment(std::string_view text);

answer::SyncPushed sync_push(HttpClient& client, const job::SyncPush& request);
answer::SyncPulled sync_pull(HttpClient& client, const job::SyncPull& request);

}  // namespace lumenor
