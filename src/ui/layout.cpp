#include "ui/layout.h"

#include <algorithm>
#include <vector>

#include "text/shaping.h"

namespace lumenor::ui::layout {

std::string fit_with_ellipsis(std::string_view text, float width) {
  return fit_with_ellipsis(text, width, [](std::string_view part) {
    return ImGui::CalcTextSize(part.data(), part.data() + part.size()).x;
  });
}

std::string fit_with_ellipsis(std::string_view text, float width,
                              const std::function<float(std::string_view)>& width_of) {
  if (width_of(text) <= width) return std::string(text);
  constexpr std::string_view kEllipsis = "\u2026";
  auto cut = [&](std::size_t end) { return std::string(text.substr(0, end)) + std::string(kEllipsis); };
  // A beginning is measured with its ellipsis, which a right-to-left text
  // shows at its left end; the widths grow with the beginning, so the
  // longest that fits is found by halving.
  const std::vector<std::size_t> ends = character_ends(text);
  std::size_t fitting = 0;
  std::size_t low = 0, high = ends.size();
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    if (width_of(cut(ends[middle])) <= width) {
      fitting = ends[middle];
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return cut(fitting);
}

void begin_wrapped_tooltip() {
  const ImGuiStyle& style = ImGui::GetStyle();
  const float room = ImGui::GetIO().DisplaySize.x - 2.0f * (style.DisplaySafeAreaPadding.x + style.WindowPadding.x);
  ImGui::BeginTooltip();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::max(room, ImGui::GetFontSize()));
}

void end_wrapped_tooltip() {
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
}

void wrapped_tooltip(std::string_view text) {
  begin_wrapped_tooltip();
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  end_wrapped_tooltip();
}

}  // namespace lumenor::ui::layout
