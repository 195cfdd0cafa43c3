#include "ui/mod.h"

#include <imgui.h>

#include <algorithm>
#include <chrono>

#include "ui/fonts.h"
#include "ui/journals.h"
#include "ui/panels.h"
#include "ui/theme.h"

namespace lumenor::ui {
namespace {

using Seconds = std::chrono::duration<double>;

constexpr Seconds kSearchDelay{0.2};
// An idle window still wakes for the next automatic sync pull.
constexpr Seconds kIdleWakeUp{1800.0};
constexpr float kReferenceHeight = 900.0f;
constexpr float kMinScale = 0.75f;
constexpr float kMaxScale = 1.8f;

void repaint_within(FrameRequest& request, Seconds delay) {
  double seconds = std::max(0.0, delay.count());
  request.repaint_after = request.repaint_after ? std::min(*request.repaint_after, seconds) : seconds;
}

void recount_pending_topics(LumenorApp& app) {
  auto feed = app.articles.pending_topic_recount;
  app.articles.pending_topic_recount.reset();
  if (feed) app.recompute_topic_counts(*feed);
}

void save_when_due(LumenorApp& app, MonotonicTime now, FrameRequest& request) {
  // Without a start time there is nothing to count from; the exit hook saves.
  if (!app.reading.state_dirty || !app.reading.dirty_since) return;
  if (auto wait = app.save_if_due(now)) repaint_within(request, *wait);
}

// The list follows the search box once typing has paused; a change made
// without an edit time applies at once.
void search_when_due(ListView& list, MonotonicTime now, FrameRequest& request) {
  if (list.search_input == list.search_query) return;
  if (list.search_edited_at) {
    Seconds elapsed = now - *list.search_edited_at;
    if (elapsed < kSearchDelay) {
      repaint_within(request, kSearchDelay - elapsed);
      return;
    }
  }
  list.search_query = list.search_input;
  list.search_edited_at.reset();
}

// The automatic scale is taken once, from the first frame with a size; the
// settings slider may change it afterwards.
void scale_interface(SidebarState& sidebar, FrameRequest& request) {
  if (!sidebar.ui_scale_set) {
    float height = ImGui::GetMainViewport()->Size.y;
    if (height > 0.0f) {
      sidebar.ui_scale = interface_scale_for_height(height);
      sidebar.ui_scale_set = true;
    }
  }
  request.rebuild_fonts = !fonts_built_for(sidebar.ui_scale);
}

}  // namespace

float interface_scale_for_height(float height) { return std::clamp(height / kReferenceHeight, kMinScale, kMaxScale); }

void apply_visuals(const AppState& state, float ui_scale) {
  ImGuiStyle style;
  if (state.dark_mode) {
    ImGui::StyleColorsDark(&style);
  } else {
    ImGui::StyleColorsLight(&style);
    // The light text box is as white as a popup: a thin border frames it.
    style.FrameBorderSize = 1.0f;
  }
  style.ScaleAllSizes(ui_scale);
  const Rgb accent = accent_color(state.color_theme, state.dark_mode);
  const ImVec4 pressed = to_imvec4(accent);
  style.Colors[ImGuiCol_SliderGrabActive] = pressed;
  style.Colors[ImGuiCol_SeparatorActive] = pressed;
  style.Colors[ImGuiCol_ResizeGripActive] = pressed;
  const ImVec4 selection = to_imvec4(scale_linear(accent, kSelectionFactor));
  style.Colors[ImGuiCol_TextSelectedBg] = selection;
  style.Colors[ImGuiCol_Header] = selection;
  ImGui::GetStyle() = style;
}

FrameRequest update(LumenorApp& app) {
  FrameRequest request;
  app.apply_responses();
  recount_pending_topics(app);
  const MonotonicTime now = app.now();
  save_when_due(app, now, request);
  if (auto wait = app.save_feed_cache_if_due(now)) repaint_within(request, *wait);
  search_when_due(app.list, now, request);
  app.auto_sync_if_due(now);
  // A sleeping window wakes for the automatic refresh only when it is due.
  if (auto wait = app.auto_refresh_if_due(now)) repaint_within(request, *wait);
  repaint_within(request, kIdleWakeUp);
  scale_interface(app.sidebar, request);
  apply_visuals(app.state, app.sidebar.ui_scale);

  handle_keyboard(app);
  show_top_panel(app);
  if (auto feed = show_sidebar(app)) app.request_fetch(*feed);
  show_central_panel(app);
  show_journals_window(app);
  show_prompt_editor(app);
  return request;
}

}  // namespace lumenor::ui
