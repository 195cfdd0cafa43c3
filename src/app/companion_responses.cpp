// Answers of the companion-server features.

#include <algorithm>

#include "app/lumenor_app.h"
#include "text/utf8.h"

namespace lumenor {
// A push that stands in for a first sync is reported as the whole sync, another one as a push.
void LumenorApp::apply_companion_response(answer::SyncPushed pushed) {
  const char* done = sync.first_push_running ? "Sync OK \u2713" : "Push OK \u2713";
  // Cleared on failure too, and only after the wording was chosen from it, so the next push is
  // reported under its own name.
  sync.first_push_running = false;
  sync.sync_status = pushed.result.ok() ? done : "Push failed: " + pushed.result.failure().outermost();
}

void LumenorApp::apply_companion_response(answer::SyncPulled pulled) {
  // All three conditions must hold. A pull that failed for another reason, or outside an automatic
  // cycle, falls through to the failure status below.
  if (!pulled.result.ok() && pulled.nothing_stored && sync.auto_pull_running) {
    // Nothing was ever pushed under the identity (the first sync under a
    // Notion name): the cycle's push stores the first document.
    sync.auto_pull_running = false;
    do_sync_push();
    // Makes the answer to this push read "Sync OK", since the user is waiting for a sync and not
    // for a push.
    sync.first_push_running = true;
    return;
  }
  if (!pulled.result.ok()) {
    sync.sync_status = "Pull failed: " + pulled.result.failure().outermost();
    return;
  }
  apply_pulled_sync(pulled.result.value());
}

void LumenorApp::apply_companion_response(answer::NotionPushed pushed) {
  // A pushed article is kept in the library like a starred one.
  if (pushed.result.ok()) {
    // Every copy of the paper is marked, so it counts as pushed whichever feed's copy is looked
    // at. The status text further down is kept for the pushed article's own id alone.
    std::vector<std::string> copies = paper_copies(pushed.entry_id);
    // The ids go into the set before the list is moved into the library, which may be absent.
    for (const std::string& id : copies) library_view.pushed_ids.insert(id);
    if (library) library->mark_pushed(std::move(copies));
  }
  notion.notion_push_status.insert_or_assign(
      pushed.entry_id, pushed.result.ok() ? pushed.result.value() : "Send failed: " + pushed.result.failure().outermost());
}

void LumenorApp::apply_companion_response(answer::NotionUserChecked checked) {
  notion.notion_checking = false;
  if (checked.result.ok()) {
    // The name that was checked: the box may have been edited since.
    state.notion_assignee = std::move(checked.name);
    notion.notion_status = "Verified \u2713";
  } else {
    // A failed check also drops a name that was verified earlier, and the save below stores the
    // result either way.
    state.notion_assignee.reset();
    notion.notion_status = "Not found: " + checked.result.failure().outermost();
  }
  save_state();
}

void LumenorApp::apply_companion_response(answer::JournalsFetched fetched) {
  // On failure the list loaded before stays in place and only the status changes.
  if (!fetched.result.ok()) {
    journal_window.journals_status = "Fetch failed: " + fetched.result.failure().outermost();
    return;
  }
  journal_window.journals = std::move(fetched.result.value());
  journal_window.journals_status = "Loaded " + std::to_string(journal_window.journals.size()) + " journal(s).";
}

void LumenorApp::apply_companion_response(answer::JournalsAdded added) {
  if (!added.result.ok()) {
    journal_window.journals_status = "Submit failed: " + added.result.failure().outermost();
    return;
  }
  auto [count, total] = added.result.value();
  journal_window.journals_status =
      "\u2713 Added " + std::to_string(count) + " journal(s). Total: " + std::to_string(total) + ".";
  // Emptied on success only, so a failed submission keeps its queue and can be sent again.
  journal_window.journal_queue.clear();
  // The answer brings just two counts, so the added journals themselves have to be fetched.
  job_tx.send(job::FetchJournals{});
}

void LumenorApp::apply_companion_response(answer::JournalDeleted deleted) {
  if (!deleted.result.ok()) {
    journal_window.journals_status = "Delete failed: " + deleted.result.failure().outermost();
    return;
  }
  const std::string& short_name = deleted.result.value();
  journal_window.journals_status = "\u2713 Removed '" + short_name + "'.";
  // The short name is enough to drop the journal from the loaded list, so no new fetch is needed
  // here.
  std::erase_if(journal_window.journals, [&](const JournalConfig& journal) { return journal.short_name == short_name; });
}

void LumenorApp::apply_companion_response(answer::JournalUpdated updated) {
  if (!updated.result.ok()) {
    journal_window.journals_status = "Update failed: " + updated.result.failure().outermost();
    return;
  }
  journal_window.journals_status = "\u2713 Updated '" + updated.result.value() + "'.";
  // The editor closes on success only. The answer carries just a name, so the changed fields come
  // with the fetch that follows.
  journal_window.editing_journal.reset();
  job_tx.send(job::FetchJournals{});
}

}  // namespace lumenor
