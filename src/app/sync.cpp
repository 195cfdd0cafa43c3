// Device sync: pushing this device's state, pulling a peer's and merging it.

#include <algorithm>

#include "app/companion_token.h"
#include "app/lumenor_app.h"
#include "text/utf8.h"
#include "worker/companion.h"

namespace lumenor {
namespace {

constexpr std::chrono::seconds kAutoSyncInterval{1800};
}  // namespace

void LumenorApp::do_sync_push() {
  // The document says what the cards show, copies that arrived late included.
  spread_paper_marks();
  SyncPayload payload{state, {}, state.notion_assignee, std::nullopt, std::nullopt};
  std::string body = to_json(payload, Layout::Compact);
  sync.sync_status = "Pushing\u2026";
  job_tx.send(job::SyncPush{companion_url, state.device_id, std::move(body)});
}

void LumenorApp::do_sync_pull() {
  std::string identity = state.notion_assignee ? *state.notion_assignee : std::string(trim(sync.peer_id_input));
  if (identity.empty()) {
    sync.sync_status = "Enter a peer device ID to pull from.";
    return;
  }
  sync.sync_status = "Pulling\u2026";
  job_tx.send(job::SyncPull{companion_url, std::move(identity)});
}

void LumenorApp::do_sync() {
  sync.auto_pull_running = true;
  do_sync_pull();
}

bool LumenorApp::auto_sync_if_due(MonotonicTime now) {
  if (state.device_id.empty()) return false;
  if (sync.last_auto_pull &&
      std::chrono::duration_cast<std::chrono::seconds>(now - *sync.last_auto_pull) < kAutoSyncInterval) {
    return false;
  }
  sync.last_auto_pull = now;
  sync.auto_pull_running = true;
  do_sync_pull();
  if (sync.sync_status == "Pulling\u2026") sync.sync_status = "Auto-sync\u2026";
  return true;
}

void LumenorApp::apply_pulled_sync(const std::string& document) {
  auto pulled = from_json<SyncPayload>(document);
  if (!pulled) {
    sync.sync_status = "Pull failed (parse error): " + pulled.failure().full();
    return;
  }
  SyncPayload& payload = pulled.value();
  sync.sync_last_updated = payload.last_updated.value_or("");
  sync.sync_updated_by = payload.updated_by.value_or("");

  // Local values win every conflict; nothing is ever unmarked by a pull.
  state.read_ids.merge(payload.state.read_ids);
  state.starred_ids.merge(payload.state.starred_ids);
  // An empty note (earlier versions stored one for every card drawn) is no
  // note: it neither comes in nor keeps out the peer's text.
  for (auto& [id, text] : payload.state.notes) {
    if (text.empty()) continue;
    auto local = state.notes.find(id);
    if (local == state.notes.end()) {
      state.notes.emplace(id, std::move(text));
    } else if (local->second.empty()) {
      local->second = std::move(text);
    }
  }
  for (auto& feed : payload.state.feeds) {
    bool known = std::any_of(state.feeds.begin(), state.feeds.end(),
                             [&](const FeedConfig& local) { return local.url == feed.url; });
    if (!known) state.feeds.push_back(std::move(feed));
  }
  // New feeds bring their topics.
  ++articles.topic_generation;

  std::string peer = std::string(trim(sync.peer_id_input));
  if (!peer.empty() && (!state.notion_assignee || state.notion_assignee->empty())) {
    std::erase(state.recent_peer_ids, peer);
    state.recent_peer_ids.insert(state.recent_peer_ids.begin(), peer);
  }
  save_state();

  std::vector<SeenDocument> pulled_documents;
  for (auto& [url, record] : payload.feed_cache) {
    auto local = articles.feed_cache.find(url);
    const bool newer = local == articles.feed_cache.end() || local->second.fetched_at < record.fetched_at;
    if (newer) pulled_documents.push_back(SeenDocument{url, record.view.entries, record.fetched_at});
    if (local == articles.feed_cache.end()) {
      articles.feed_cache.emplace(url, std::move(record));
    } else if (newer) {
      local->second = std::move(record);
    }
  }
  if (library && !pulled_documents.empty()) library->record(std::move(pulled_documents));
  save_feed_cache();

  // Every URL of a feed counts, as at start-up: a view of the first URL alone
  // would stay shortened through the 304 answers that follow.
  for (FeedIndex feed = 0; feed < state.feeds.size(); ++feed) {
    CachedFeed cached = merge_cached_urls(articles.feed_cache, feed_urls(state.feeds[feed]));
    if (!cached.view) continue;
    collect_code_points(*cached.view);
    replace_view(feed, std::move(*cached.view));
    if (cached.fetched_at) articles.last_fetched.insert_or_assign(feed, *cached.fetched_at);
  }
  ++articles.read_generation;
  spread_paper_marks();
  sync.sync_status = "Pull OK \u2713";

  if (sync.auto_pull_running) {
    sync.auto_pull_running = false;
    do_sync_push();
  }
}

void LumenorApp::save_companion_token() {
  std::string token(trim(companion_access.token_input));
  if (token.empty()) {
    companion_access.token_status = "Paste the token your companion's operator gave you.";
    return;
  }
  store_companion_token(std::move(token), "Companion token saved.");
}

void LumenorApp::forget_companion_token() { store_companion_token("", "Companion token removed."); }

void LumenorApp::store_companion_token(std::string token, std::string done) {
  if (companion_access.token_path.empty()) companion_access.token_path = companion_token_path(state_path);
  if (auto written = write_companion_token(companion_access.token_path, token); !written) {
    companion_access.token_status = "Could not save the companion token: " + written.failure().full();
    return;
  }
  companion_access.token_input.clear();
  companion_access.token = token;
  // A failed post is ignored, as for every request.
  job_tx.send(job::SetCompanionToken{std::move(token)});
  companion_access.token_status = std::move(done);
}

}  // namespace lumenor
