#pragma once

// The open state of a card's summary section, in the toolkit's per-identity
// memory. The card and the Z key must agree on it while the key is handled
// before any panel is drawn, so it lives under a fixed identity, "sum-{}" with
// the article id, in the storage of the toolkit's implicit window, which
// exists whenever a frame runs. A card draws its section with
// `ImGui::SetNextItemOpen(summary_section_open(id))` and stores what the
// header returns with `set_summary_section_open`.

#include <imgui.h>
#include <imgui_internal.h>

#include <string>
#include <string_view>

namespace lumenor::ui {

inline ImGuiStorage* card_section_memory() {
  ImGuiWindow* window = ImGui::FindWindowByName("Debug##Default");
  return window != nullptr ? &window->StateStorage : nullptr;
}

inline ImGuiID summary_section_id(std::string_view article_id) {
  std::string identity = "sum-";
  identity += article_id;
  return ImHashStr(identity.data(), identity.size());
}

// A section with no remembered state is closed.
inline bool summary_section_open(std::string_view article_id) {
  ImGuiStorage* memory = card_section_memory();
  return memory != nullptr && memory->GetBool(summary_section_id(article_id), false);
}

inline void set_summary_section_open(std::string_view article_id, bool open) {
  if (ImGuiStorage* memory = card_section_memory()) memory->SetBool(summary_section_id(article_id), open);
}

}  // namespace lumenor::ui
