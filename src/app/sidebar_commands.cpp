// The sidebar's commands: selection, feed and topic forms, extra URLs,
// settings and the two-step cache rebuild.

#include <algorithm>
#include <cmath>

#include "app/lumenor_app.h"
#include "app/sidebar_commands.h"
#include "text/utf8.h"

namespace lumenor {

// Blank text counts as empty, so the forms cannot store a name, URL, label or keyword made of
// spaces.
bool both_filled(std::string_view first, std::string_view second) {
  return !trim(first).empty() && !trim(second).empty();
}

// A value that is not finite gives the default, since clamp and round could not turn NaN into a
// usable scale.
float snapped_ui_scale(float scale) {
  if (!std::isfinite(scale)) return kUiScaleDefault;
  // Counts whole steps from the minimum, not from zero. If the minimum were 0.5 and the step 0.25,
  // a scale of 1.1 would lie 2.4 steps up, round to 2 and give 1.0.
  const float steps = std::round((std::clamp(scale, kUiScaleMin, kUiScaleMax) - kUiScaleMin) / kUiScaleStep);
  // Clamped again because the last step can pass the maximum when the range is not a whole number
  // of steps, or through float rounding.
  return std::clamp(kUiScaleMin + steps * kUiScaleStep, kUiScaleMin, kUiScaleMax);
}

namespace {

void clear_topic_inputs(SidebarState& sidebar) {
  sidebar.topic_label_input.clear();
  sidebar.topic_keywords_input.clear();
}

// The common tail of the three selections: loaded feeds are recounted, others fetched.
std::optional<FeedIndex> recount_or_fetch(LumenorApp& app, FeedIndex feed) {
  // Returning the feed asks the caller to fetch it; an empty result means there is nothing to
  // fetch.
  if (!app.articles.feed_views.contains(feed)) return feed;
  app.recompute_topic_counts(feed);
  return std::nullopt;
}

}  // namespace

std::optional<FeedIndex> LumenorApp::select_feed(FeedIndex feed) {
  if (feed >= state.feeds.size()) return std::nullopt;
  if (state.selected_feed == feed) {
    // Back to the whole feed: the focus stays and nothing is saved.
    list.selected_topic.reset();
    list.show_starred = false;
    list.show_all_feeds = false;
    return std::nullopt;
  }
  return select_whole_feed(feed);
}

// Unlike select_feed, this also resets the focus and saves when the feed is already selected.
std::optional<FeedIndex> LumenorApp::select_whole_feed(FeedIndex feed) {
  if (feed >= state.feeds.size()) return std::nullopt;
  state.selected_feed = feed;
  list.selected_topic.reset();
  list.show_starred = false;
  list.show_all_feeds = false;
  list.focused_index.reset();
  save_state();
  return recount_or_fetch(*this, feed);
}

std::optional<FeedIndex> LumenorApp::select_topic(FeedIndex feed, const std::string& label) {
  if (feed >= state.feeds.size()) return std::nullopt;
  state.selected_feed = feed;
  list.selected_topic = label;
  list.show_starred = false;
  list.show_all_feeds = false;
  // The focus is a position in the list, which would point at another article once the list
  // changes.
  list.focused_index.reset();
  save_state();
  return recount_or_fetch(*this, feed);
}

void LumenorApp::toggle_starred(bool keep_topic) {
  list.show_starred = !list.show_starred;
  list.focused_index.reset();
  if (!keep_topic) list.selected_topic.reset();
}

void LumenorApp::toggle_feed_expanded(FeedIndex feed) {
  // erase returns 0 when the feed was not expanded, and only then is it inserted.
  if (!sidebar.expanded_feeds.erase(feed)) sidebar.expanded_feeds.insert(feed);
}

void LumenorApp::open_feed_edit(FeedIndex feed) {
  if (feed >= state.feeds.size()) return;
  sidebar.edit_feed_name = state.feeds[feed].name;
  sidebar.edit_feed_url = state.feeds[feed].url;
  sidebar.editing_feed = feed;
  // Only one edit form is open at a time; open_topic_edit and this one differ in the fields they
  // fill.
  sidebar.editing_topic.reset();
}

void LumenorApp::save_feed_edit(FeedIndex feed) {
  // With a blank field nothing happens and the form stays open, so what was typed is not lost.
  if (feed >= state.feeds.size() || !both_filled(sidebar.edit_feed_name, sidebar.edit_feed_url)) return;
  FeedConfig& config = state.feeds[feed];
  std::string url(trim(sidebar.edit_feed_url));
  // Compared before the move below overwrites config.url. A mere rename needs no fetch, and spaces
  // around the same URL do not count as a change.
  const bool url_changed = url != config.url;
  config.name = std::string(trim(sidebar.edit_feed_name));
  config.url = std::move(url);
  sidebar.editing_feed.reset();
  save_state();
  if (url_changed) {
    request_fetch(feed);
    status = "Updated URL for \"" + config.name + "\". Refreshing\u2026";
  } else {
    status = "Renamed to \"" + config.name + "\".";
  }
}

void LumenorApp::cancel_feed_edit() { sidebar.editing_feed.reset(); }

void LumenorApp::open_topic_edit(FeedIndex feed, std::size_t topic) {
  if (feed >= state.feeds.size() || topic >= state.feeds[feed].topics.size()) return;
  const TopicRule& rule = state.feeds[feed].topics[topic];
  sidebar.topic_label_input = rule.label;
  sidebar.topic_keywords_input = rule.keywords.empty() ? std::string() : rule.keywords.front();
  sidebar.editing_topic = std::pair(feed, topic);
  // The add form and the edit form share the same two input fields, so the add form closes before
  // they are used for editing.
  sidebar.topic_form_feed.reset();
}

void LumenorApp::update_topic(FeedIndex feed, std::size_t topic) {
  if (feed >= state.feeds.size() || topic >= state.feeds[feed].topics.size()) return;
  if (!both_filled(sidebar.topic_label_input, sidebar.topic_keywords_input)) return;
  TopicRule& rule = state.feeds[feed].topics[topic];
  // Copied because the assignment below replaces the rule, and the old label is still needed to
  // find its count and the selection.
  const std::string old_label = rule.label;
  rule = TopicRule{std::string(trim(sidebar.topic_label_input)), {std::string(trim(sidebar.topic_keywords_input))}};
  // Counts are keyed by feed and label, so after a rename the old key would stay behind unused.
  articles.topic_counts.erase({feed, old_label});
  // The selection holds the label's text, not an index, so it must follow the rename or it would
  // name no topic.
  if (state.selected_feed == feed && list.selected_topic == old_label) list.selected_topic = rule.label;
  clear_topic_inputs(sidebar);
  sidebar.editing_topic.reset();
  topics_changed(feed, "Topic \"" + rule.label + "\" updated.");
}

void LumenorApp::cancel_topic_edit() {
  clear_topic_inputs(sidebar);
  sidebar.editing_topic.reset();
}

void LumenorApp::open_topic_form(FeedIndex feed) {
  if (feed >= state.feeds.size()) return;
  sidebar.topic_form_feed = feed;
  clear_topic_inputs(sidebar);
}

void LumenorApp::add_topic(FeedIndex feed) {
  if (feed >= state.feeds.size() || !both_filled(sidebar.topic_label_input, sidebar.topic_keywords_input)) return;
  // Kept as a copy: the inputs are cleared before the status text is built.
  std::string label(trim(sidebar.topic_label_input));
  state.feeds[feed].topics.push_back(TopicRule{label, {std::string(trim(sidebar.topic_keywords_input))}});
  clear_topic_inputs(sidebar);
  sidebar.topic_form_feed.reset();
  topics_changed(feed, "Topic \"" + label + "\" added.");
}

void LumenorApp::cancel_topic_form() {
  clear_topic_inputs(sidebar);
  sidebar.topic_form_feed.reset();
}

void LumenorApp::remove_topic(FeedIndex feed, std::size_t topic) {
  if (feed >= state.feeds.size() || topic >= state.feeds[feed].topics.size()) return;
  auto& topics = state.feeds[feed].topics;
  // Copied before the erase, which destroys the rule or moves another one into its place.
  const std::string label = topics[topic].label;
  topics.erase(topics.begin() + static_cast<std::ptrdiff_t>(topic));
  if (state.selected_feed == feed && list.selected_topic == label) list.selected_topic.reset();
  // An open edit form keeps to its topic: it closes with it, or moves down with it.
  if (auto& editing = sidebar.editing_topic; editing && editing->first == feed && editing->second >= topic) {
    // With topic 3 being edited, removing topic 1 makes it topic 2, while removing topic 3 closes
    // the form. Removing a later topic leaves the index alone.
    if (editing->second == topic) {
      cancel_topic_edit();
    } else {
      --editing->second;
    }
  }
  topics_changed(feed, "Topic \"" + label + "\" removed.");
}

// The shared end of adding, updating and removing a topic. The rules must already be changed when
// it is called, since it saves and recounts them; the status is set last so that its text is the
// one that stays.
void LumenorApp::topics_changed(FeedIndex feed, std::string status_text) {
  ++articles.topic_generation;
  save_state();
  recompute_topic_counts(feed);
  status = std::move(status_text);
}

void LumenorApp::add_extra_url() {
  // The moved string leaves url empty, so the check for blank input has to come before it is
  // stored.
  std::string url(trim(sidebar.new_extra_url));
  // A selection pulled from another device may lie past the list: nothing to add to.
  if (url.empty() || !state.selected_feed || *state.selected_feed >= state.feeds.size()) return;
  const FeedIndex feed = *state.selected_feed;
  state.feeds[feed].extra_urls.push_back(std::move(url));
  sidebar.new_extra_url.clear();
  save_state();
  request_fetch(feed);
  status = "Added URL to \"" + state.feeds[feed].name + "\". Refreshing\u2026";
}

void LumenorApp::remove_extra_url(FeedIndex feed, std::size_t url) {
  if (feed >= state.feeds.size() || url >= state.feeds[feed].extra_urls.size()) return;
  auto& urls = state.feeds[feed].extra_urls;
  urls.erase(urls.begin() + static_cast<std::ptrdiff_t>(url));
  save_state();
  // The feed's view was merged from its former URLs; the fetch asks for it again with the ones
  // that remain.
  request_fetch(feed);
}

// The first press only arms the button and the second one rebuilds. The flag is cleared before
// rebuilding, so a further press has to be confirmed anew.
void LumenorApp::press_clear_cache() {
  if (!sidebar.clear_cache_armed) {
    sidebar.clear_cache_armed = true;
    status = "Click again to confirm clearing the feed cache.";
    return;
  }
  sidebar.clear_cache_armed = false;
  clear_feed_cache_and_rebuild();
}

void LumenorApp::cancel_clear_cache() {
  sidebar.clear_cache_armed = false;
  status = "Cancelled.";
}

void LumenorApp::set_dark_mode(bool dark) {
  // Choosing the mode already in use writes no file and leaves the status line alone.
  if (state.dark_mode == dark) return;
  state.dark_mode = dark;
  save_state();
  status = dark ? "Dark mode on." : "Light mode on.";
}

void LumenorApp::set_color_theme(ColorTheme theme) {
  state.color_theme = theme;
  save_state();
  status = "Theme: " + std::string(name_of(theme)) + ".";
}

void LumenorApp::set_ui_scale(float scale) {
  sidebar.ui_scale = snapped_ui_scale(scale);
  // The user's choice stands: the automatic first-frame value must not replace it.
  sidebar.ui_scale_set = true;
  // The snapped value is stored, not the one passed in, so the next start gets the same scale as
  // is shown now.
  state.ui_scale = sidebar.ui_scale;
  save_state();
}

void LumenorApp::set_sidebar_width(float width_points, bool dragging) {
  // A width that is zero, negative or not finite is ignored and the former one stays.
  if (std::isfinite(width_points) && width_points > 0.0f) state.sidebar_width = width_points;
  // A drag changes the width many times; the file is written only by the call that ends it.
  if (!dragging) save_state();
}

void LumenorApp::open_prompt_editor() {
  prompt.prompt_text.clear();
  prompt.prompt_editor_open = true;
}

}  // namespace lumenor
