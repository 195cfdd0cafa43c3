// Self-update on the interface side: "Update & Restart" and its outcome.

#include <cstdio>

#include "app/lumenor_app.h"

namespace lumenor {

void LumenorApp::do_update() {
  const auto* available = std::get_if<update::Available>(&update_state);
  if (available == nullptr) return;
  job::InstallUpdate install{available->url, available->filename, available->tag};
  save_state();
  update_state = update::Downloading{*available};
  status = "Downloading update\u2026";
  if (!job_tx.send(std::move(install))) update_failed(Failure::of("the background worker has stopped"));
}

void LumenorApp::update_failed(const Failure& failure) {
  std::fputs(update_failure_line(failure).c_str(), stderr);
  if (auto* downloading = std::get_if<update::Downloading>(&update_state)) {
    // Out of the variant first: assigning destroys what the reference points into.
    update::Available offer = std::move(downloading->offer);
    update_state = std::move(offer);
  }
  status = "Update failed: " + failure.full();
}

void LumenorApp::apply_update_installed(answer::UpdateInstalled installed) {
  if (!installed.result.ok()) {
    update_failed(installed.result.failure());
    return;
  }
  // Read marks changed during the download reach the file the new program
  // reads; the restart ends the process at once, so the write must be done.
  save_state();
  reading.state_dirty = false;
  reading.dirty_since.reset();
  wait_for_saves();
  report_failed_saves();
  if (!saved_state_) {
    // Restarting now would lose what could not be saved.
    update_state = update::Idle{};
    status = "Update installed; restart Lumenor to use it (the state could not be saved).";
    return;
  }
  Failure failure = restart ? restart() : Failure::of("no way to restart");
  std::fputs(update_failure_line(failure).c_str(), stderr);
  // The new program is in place; the next start runs it.
  update_state = update::Idle{};
  status = "Update installed; restart Lumenor to use it (" + failure.full() + ").";
}

}  // namespace lumenor
