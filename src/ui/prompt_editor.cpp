// The analysis prompt editor: every change is written to the prompt file at once.

#include <imgui.h>
#include <imgui_stdlib.h>

#include <cfloat>

#include "ui/panels.h"
#include "ui/probe.h"
#include "ui/theme.h"

namespace lumenor::ui {
namespace {

constexpr float kDefaultWidth = 560.0f;
constexpr float kDefaultHeight = 400.0f;
constexpr float kMinWidth = 360.0f;
constexpr float kMinHeight = 240.0f;
constexpr float kGap = 6.0f;
constexpr int kEditorRows = 16;

}  // namespace

void show_prompt_editor(LumenorApp& app) {
  if (!app.prompt.prompt_editor_open) return;
  app.load_prompt_if_empty();

  const float scale = app.sidebar.ui_scale;
  // Applies when the window first appears in a run, as its size is not saved; a later resize by
  // the user stays.
  ImGui::SetNextWindowSize(ImVec2(kDefaultWidth * scale, kDefaultHeight * scale), ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowSizeConstraints(ImVec2(kMinWidth * scale, kMinHeight * scale), ImVec2(FLT_MAX, FLT_MAX));
  // Begin clears this when the title bar's close button is clicked; the flag is copied to the
  // application state after End.
  bool open = true;
  if (ImGui::Begin("Analysis Prompt Editor", &open, ImGuiWindowFlags_NoSavedSettings)) {
    ImGui::TextWrapped("Edit the prompt appended by \"Copy + Prompt\". Changes are saved immediately.");
    ImGui::Dummy(ImVec2(0.0f, kGap * scale));
    const float height = ImGui::GetTextLineHeight() * kEditorRows + 2.0f * ImGui::GetStyle().FramePadding.y;
    // True just in frames where the text changed, so the file is not rewritten while the editor
    // sits idle.
    if (ImGui::InputTextMultiline("##prompt_text", &app.prompt.prompt_text, ImVec2(-FLT_MIN, height))) {
      app.save_prompt_text();
    }
    probe_item("prompt_text");
    if (!app.prompt.prompt_save_error.empty()) {
      ImGui::PushStyleColor(ImGuiCol_Text, to_imvec4(kFailureRed));
      // The message goes through %s because a percent sign in it would otherwise be read as a
      // format.
      ImGui::TextWrapped("%s", app.prompt.prompt_save_error.c_str());
      ImGui::PopStyleColor();
      probe_item("prompt_save_error");
    }
    ImGui::Dummy(ImVec2(0.0f, kGap * scale));
    if (ImGui::Button("Close")) app.prompt.prompt_editor_open = false;
    probe_item("Close");
  }
  // Needed even when Begin returns false for a collapsed window.
  ImGui::End();
  if (!open) app.prompt.prompt_editor_open = false;
}

}  // namespace lumenor::ui
