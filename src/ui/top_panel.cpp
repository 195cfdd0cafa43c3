#include <imgui.h>

#include "ui/panels.h"

namespace lumenor::ui {

void show_top_panel(LumenorApp& app) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->WorkPos);
  ImGui::SetNextWindowSize(ImVec2(viewport->WorkSize.x, 0));
  constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                      ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize;
  ImGui::Begin("##top_panel", nullptr, kFlags);
  ImGui::TextUnformatted("Lumenor");
  ImGui::SameLine();
  ImGui::TextUnformatted(app.status.c_str());
  ImGui::End();
}

}  // namespace lumenor::ui
