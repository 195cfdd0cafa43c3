/*
 * Turns the text of the confidence boxes into filter bounds, and keeps the stored page and focus
 * of the list in view valid. Each bound is stored both as typed text and as a number, and
 * reset_confidence_filter sets the two together.
 */
#include "app/list_controls.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "app/lumenor_app.h"
#include "platform/open_url.h"
#include "text/utf8.h"

namespace lumenor {

std::optional<float> parse_confidence_bound(std::string_view text) {
  text = trim(text);
  // A leading plus sign is a valid number too; from_chars alone refuses it.
  if (text.starts_with('+') && !text.substr(1).starts_with('-')) text.remove_prefix(1);
  float value = 0.0f;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up, so "0.5x" is refused. NaN is caught here because clamping
  // would not bring it into range.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || std::isnan(value)) {
    return std::nullopt;
  }
  return std::clamp(value, 0.0f, 1.0f);
}

std::string confidence_button_text(float minimum, float maximum) {
  // Tests the bounds, not the rounded text: 0 to 0.999 reads "Conf: 0–100%", not "any".
  if (minimum <= 0.0f && maximum >= 1.0f) return "Conf: any";
  char text[64];
  std::snprintf(text, sizeof text, "Conf: %.0f–%.0f%%", static_cast<double>(minimum) * 100.0,
                static_cast<double>(maximum) * 100.0);
  return text;
}

void LumenorApp::return_to_first_page() {
  auto key = current_list_key();
  if (!key) return;
  articles.page_by_feed[*key] = 0;
  // The focus is a position in the list, which would point at another article after the change.
  list.focused_index.reset();
}

std::uint64_t LumenorApp::settle_page(std::uint64_t key, std::size_t entries) {
  const std::uint64_t page = shown_page(key, entries);
  // Writes only downwards: with page 4 stored and 1 shown, 1 is stored.
  if (page < stored_page(key)) articles.page_by_feed[key] = page;
  return page;
}

void LumenorApp::apply_confidence_bound_text(bool maximum) {
  const std::string& text = maximum ? list.confidence_max_text : list.confidence_min_text;
  if (auto bound = parse_confidence_bound(text)) (maximum ? list.confidence_max : list.confidence_min) = *bound;
}

void LumenorApp::reset_confidence_filter() {
  list.confidence_min = 0.0f;
  list.confidence_max = 1.0f;
  list.confidence_min_text = "0.00";
  list.confidence_max_text = "1.00";
}

void LumenorApp::open_article_link(const std::string& url) {
  platform::open_url(url);
  status = "Opening article link…";
}

}  // namespace lumenor
