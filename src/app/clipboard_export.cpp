/*
 * Builds the Markdown text of an article for the clipboard and keeps the analysis prompt that can
 * follow it. The copy commands go through article_text, which finds the feed, note and matching
 * topics in the app's state and passes them to a builder that needs no app. The prompt lives in a
 * file beside the state file: copying reads it from there, while the editor works on its own text
 * in memory until that is saved.
 */
#include "app/clipboard_export.h"

#include <algorithm>

#include "app/analysis_prompt.h"
#include "app/lumenor_app.h"
#include "app/text_cleanup.h"
#include "filter/topic_expression.h"
#include "platform/files.h"
#include "text/utf8.h"

namespace lumenor {
namespace {

// Returns one of the two views without copying, so the text behind it must outlive the use.
std::string_view or_default(std::string_view text, std::string_view fallback) {
  return text.empty() ? fallback : text;
}

void append_line(std::string& text, std::string_view label, std::string_view value) {
  text += label;
  text += value;
  text += '\n';
}

std::string join(std::span<const std::string> parts, std::string_view separator) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += separator;
    joined += parts[i];
  }
  return joined;
}

// Null when there is no feed or its index is past the end of the list; callers must check before
// using it.
const FeedConfig* feed_config(const LumenorApp& app, std::optional<FeedIndex> feed) {
  if (!feed || *feed >= app.state.feeds.size()) return nullptr;
  return &app.state.feeds[*feed];
}

// The feed an article is copied from: the selected one in its own list; in
// the starred and All feeds lists, the one that carries the card's copy.
const FeedConfig* source_feed(const LumenorApp& app, const EntryView& entry) {
  if (app.shown_feed()) return feed_config(app, app.state.selected_feed);
  return feed_config(app, app.feed_carrying(entry));
}

// The export text of an article with the note its card shows and the
// matching topics of the feed it is copied from.
std::string article_text(const LumenorApp& app, const EntryView& entry, std::string_view source) {
  const FeedConfig* feed = source_feed(app, entry);
  // A source named by the caller wins over the feed's own name. With neither, it stays empty and
  // the builder prints "(unknown)".
  if (source.empty() && feed != nullptr) source = feed->name;
  std::vector<std::string> tags = feed ? topic_tags(entry, feed->topics) : std::vector<std::string>{};
  return build_article_clipboard_text(entry, source, app.paper_note(entry.id), tags);
}

void put_on_clipboard(const LumenorApp& app, const std::string& text) {
  // The clipboard callback may be unset, in which case nothing is copied.
  if (app.clipboard) app.clipboard(text);
}

}  // namespace

std::string build_article_clipboard_text(const EntryView& entry, std::string_view source, std::string_view note,
                                         std::span<const std::string> topic_tags) {
  std::string text = "## Article for Market Viability Analysis\n\n";
  append_line(text, "**Title:** ", card_title(entry));
  append_line(text, "**Source:** ", or_default(source, "(unknown)"));
  if (entry.published) append_line(text, "**Published:** ", format_date(*entry.published));
  append_line(text, "**Author(s):** ", or_default(joined_authors(every_author(entry)), "(unknown)"));
  append_line(text, "**URL:** ", entry.link ? std::string_view(*entry.link) : "(none)");
  if (auto doi = doi_from_entry(entry)) append_line(text, "**DOI:** ", *doi);
  text += "\n---\n\n## Abstract\n\n";
  // Held in a named string because the trimmed text printed next is a view into it.
  const std::string summary = strip_html(entry.summary);
  append_line(text, "", or_default(trim(summary), "(no summary available)"));
  text += "\n---\n\n## My Notes\n\n";
  append_line(text, "", or_default(trim(note), "(none)"));
  text += "\n## Topic Tags\n\n";
  append_line(text, "", topic_tags.empty() ? std::string("(none)") : join(topic_tags, ", "));
  return text;
}

std::vector<std::string> topic_tags(const EntryView& entry, std::span<const TopicRule> topics) {
  std::vector<std::string> tags;
  for (const TopicRule& topic : topics) {
    // Each rule is turned into an expression and split into tokens before matching. Labels keep
    // the order of the rules, and two matching rules with the same label give it twice.
    if (entry_matches_topic_tokens(entry, tokenize_bool(to_expression(topic)))) tags.push_back(topic.label);
  }
  return tags;
}

std::string with_analysis_prompt(std::string_view article_text, std::string_view prompt) {
  std::string text(article_text);
  // The article text already ends with a line break, so this leaves an empty line before the
  // horizontal rule.
  text += "\n---\n\n";
  text += prompt;
  return text;
}

void LumenorApp::copy_entry(const EntryView& entry, std::string_view source, bool with_prompt) {
  std::string text = article_text(*this, entry, source);
  if (with_prompt) {
    // Read at each click, so edits made outside the editor count too.
    auto prompt = platform::read_file(analysis_prompt_path(state_path));
    text = with_analysis_prompt(text, prompt ? prompt.value() : std::string());
  }
  put_on_clipboard(*this, text);
  status = with_prompt ? "Copied to clipboard with the analysis prompt." : "Copied to clipboard.";
}

void LumenorApp::copy_focused_entry() {
  if (!list.focused_entry_id) return;
  const EntryView* entry = shown_entry(*list.focused_entry_id);
  // The focused id may no longer be among the shown entries; then neither clipboard nor status
  // changes.
  if (entry == nullptr) return;
  // The empty source makes article_text fall back to the feed's name.
  put_on_clipboard(*this, article_text(*this, *entry, ""));
  status = "Copied to clipboard.";
}

void LumenorApp::load_prompt_if_empty() {
  // Text already in the editor is kept, so unsaved edits are not overwritten by the file. After a
  // failed read it stays empty, and the next call tries again.
  if (!prompt.prompt_text.empty()) return;
  if (auto text = platform::read_file(analysis_prompt_path(state_path))) prompt.prompt_text = std::move(text.value());
}

void LumenorApp::save_prompt_text() {
  const std::filesystem::path path = analysis_prompt_path(state_path);
  if (platform::replace_file(path, prompt.prompt_text)) {
    // A successful save also removes the message left by an earlier failure.
    prompt.prompt_save_error.clear();
    return;
  }
  // On failure the edited text stays in memory, so saving can be tried again; the message goes
  // both to the editor and to the status line.
  prompt.prompt_save_error = "Could not save the prompt to " + path.string() + "; the edits are not saved.";
  status = prompt.prompt_save_error;
}

}  // namespace lumenor
