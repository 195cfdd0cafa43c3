#include "ui/layout.h"

#include <algorithm>

#include "text/utf8.h"

namespace lumenor::ui::layout {

std::string fit_with_ellipsis(std::string_view text, float width) {
  auto width_of = [](std::string_view part) { return ImGui::CalcTextSize(part.data(), part.data() + part.size()).x; };
  if (width_of(text) <= width) return std::string(text);
  constexpr std::string_view kEllipsis = "\u2026";
  const float room = width - width_of(kEllipsis);
  std::size_t fitting = 0;
  for (std::size_t next = 0; next < text.size();) {
    decode_utf8(text, next);
    if (width_of(text.substr(0, next)) > room) break;
    fitting = next;
  }
  return std::string(text.substr(0, fitting)) + std::string(kEllipsis);
}

void wrapped_tooltip(std::string_view text) {
  const ImGuiStyle& style = ImGui::GetStyle();
  const float room = ImGui::GetIO().DisplaySize.x - 2.0f * (style.DisplaySafeAreaPadding.x + style.WindowPadding.x);
  ImGui::BeginTooltip();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::max(room, ImGui::GetFontSize()));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
}

}  // namespace lumenor::ui::layout
