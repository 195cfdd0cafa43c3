#include "ui/mod.h"

#include <imgui.h>

#include "platform/fonts.h"

namespace lumenor::ui {
namespace {

constexpr float kFontSize = 16.0f;

void show_top_bar(const LumenorApp& app) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->WorkPos);
  ImGui::SetNextWindowSize(viewport->WorkSize);
  constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                      ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
  ImGui::Begin("##main", nullptr, kFlags);
  ImGui::SetWindowFontScale(1.5f);
  ImGui::TextUnformatted("Lumenor");
  ImGui::SetWindowFontScale(1.0f);
  ImGui::Separator();
  ImGui::TextUnformatted(app.status.c_str());
  ImGui::End();
}

}  // namespace

void apply_visuals(bool dark_mode) {
  if (dark_mode) {
    ImGui::StyleColorsDark();
  } else {
    ImGui::StyleColorsLight();
  }
}

void load_fonts() {
  ImGuiIO& io = ImGui::GetIO();
  if (auto path = platform::find_font_file("DejaVu Sans")) {
    if (io.Fonts->AddFontFromFileTTF(path->c_str(), kFontSize) != nullptr) return;
  }
  io.Fonts->AddFontDefault();
}

FrameRequest update(LumenorApp& app) {
  FrameRequest request;
  app.apply_responses();
  if (auto feed = app.articles.pending_topic_recount) {
    app.articles.pending_topic_recount.reset();
    app.recompute_topic_counts(*feed);
  }
  if (auto wait = app.save_if_due(std::chrono::steady_clock::now())) request.repaint_after = wait->count();
  show_top_bar(app);
  return request;
}

}  // namespace lumenor::ui
