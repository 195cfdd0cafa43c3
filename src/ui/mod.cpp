#include "ui/mod.h"

#include <imgui.h>

#include "platform/fonts.h"
#include "ui/panels.h"

namespace lumenor::ui {
namespace {

constexpr float kFontSize = 16.0f;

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
  if (auto wait = app.save_if_due(app.now())) request.repaint_after = wait->count();
  apply_visuals(app.state.dark_mode);
  handle_keyboard(app);
  show_top_panel(app);
  if (auto feed = show_sidebar(app)) app.request_fetch(*feed);
  show_central_panel(app);
  show_prompt_editor(app);
  return request;
}

}  // namespace lumenor::ui
