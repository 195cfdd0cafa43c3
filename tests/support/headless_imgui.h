#pragma once

// An ImGui context with no window and no GPU: frames are laid out and
// rendered into draw lists only. Input is injected the way the platform layer
// delivers it, one change per frame, and labelled widgets recorded through the
// widget probe can be clicked by name.

#include <imgui.h>

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "ui/probe.h"

namespace lumenor::testing {

class HeadlessImGui : public ui::WidgetProbe {
 public:
  HeadlessImGui() : context_(ImGui::CreateContext()) {
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1280, 800);
    io.DeltaTime = 1.0f / 60.0f;
    // The key map of the GLFW platform layer: KeysDown is indexed by GLFW key codes.
    const std::pair<ImGuiKey, int> keys[] = {
        {ImGuiKey_Tab, 258},       {ImGuiKey_LeftArrow, 263}, {ImGuiKey_RightArrow, 262}, {ImGuiKey_UpArrow, 265},
        {ImGuiKey_DownArrow, 264}, {ImGuiKey_PageUp, 266},    {ImGuiKey_PageDown, 267},   {ImGuiKey_Home, 268},
        {ImGuiKey_End, 269},       {ImGuiKey_Insert, 260},    {ImGuiKey_Delete, 261},     {ImGuiKey_Backspace, 259},
        {ImGuiKey_Space, 32},      {ImGuiKey_Enter, 257},     {ImGuiKey_Escape, 256},     {ImGuiKey_KeyPadEnter, 335},
        {ImGuiKey_A, 65},          {ImGuiKey_C, 67},          {ImGuiKey_V, 86},           {ImGuiKey_X, 88},
        {ImGuiKey_Y, 89},          {ImGuiKey_Z, 90},
    };
    for (auto [imgui_key, code] : keys) io.KeyMap[imgui_key] = code;
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    io.Fonts->GetTexDataAsAlpha8(&pixels, &width, &height);
    ui::set_widget_probe(this);
  }
  ~HeadlessImGui() override {
    ui::set_widget_probe(nullptr);
    ImGui::DestroyContext(context_);
  }
  HeadlessImGui(const HeadlessImGui&) = delete;
  HeadlessImGui& operator=(const HeadlessImGui&) = delete;

  void record(std::string_view id, ImVec2 min, ImVec2 max) override { rects_[std::string(id)] = {min, max}; }

  template <class Draw>
  void frame(Draw&& draw) {
    rects_.clear();
    ImGui::NewFrame();
    draw();
    ImGui::Render();
  }

  bool has(std::string_view id) const { return rects_.contains(std::string(id)); }

  // The rectangle a probed widget was drawn in, as (min, max); zero when absent.
  std::pair<ImVec2, ImVec2> rect(std::string_view id) const {
    auto found = rects_.find(std::string(id));
    return found == rects_.end() ? std::pair<ImVec2, ImVec2>{} : found->second;
  }

  // Moves, presses and releases the mouse over a probed widget: three frames,
  // then one more so that what the click opened is drawn.
  template <class Draw>
  bool click(std::string_view id, Draw&& draw) {
    auto found = rects_.find(std::string(id));
    if (found == rects_.end()) return false;
    ImVec2 centre((found->second.first.x + found->second.second.x) / 2,
                  (found->second.first.y + found->second.second.y) / 2);
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = centre;
    frame(draw);
    io.MouseDown[0] = true;
    frame(draw);
    io.MouseDown[0] = false;
    frame(draw);
    frame(draw);
    return true;
  }

  // A key press: a frame with the key down, then one with it up.
  template <class Draw>
  void press(int glfw_key, Draw&& draw, bool ctrl = false) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeyCtrl = ctrl;
    io.KeysDown[glfw_key] = true;
    frame(draw);
    io.KeysDown[glfw_key] = false;
    frame(draw);
    io.KeyCtrl = false;
  }

  // Keys pressed in the same frame: one frame with all of them down, then one
  // with all up.
  template <class Draw>
  void press_together(std::initializer_list<int> glfw_keys, Draw&& draw, bool ctrl = false) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeyCtrl = ctrl;
    for (int key : glfw_keys) io.KeysDown[key] = true;
    frame(draw);
    for (int key : glfw_keys) io.KeysDown[key] = false;
    frame(draw);
    io.KeyCtrl = false;
  }

  template <class Draw>
  void type(std::string_view text, Draw&& draw) {
    ImGui::GetIO().AddInputCharactersUTF8(std::string(text).c_str());
    frame(draw);
  }

 private:
  ImGuiContext* context_;
  std::map<std::string, std::pair<ImVec2, ImVec2>, std::less<>> rects_;
};

}  // namespace lumenor::testing
