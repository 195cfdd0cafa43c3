// Self-update on the interface side: "Update & Restart".

#include "app/lumenor_app.h"

namespace lumenor {

void LumenorApp::do_update() {
  const auto* available = std::get_if<update::Available>(&update_state);
  if (available == nullptr) return;
  std::string url = available->url;
  std::string filename = available->filename;
  std::string tag = available->tag;
  // The installer ends the process without saving again.
  save_state();
  wait_for_saves();
  update_state = update::Downloading{};
  status = "Downloading update\u2026";
  if (start_update) start_update(companion_url, std::move(url), std::move(filename), std::move(tag));
}

}  // namespace lumenor
