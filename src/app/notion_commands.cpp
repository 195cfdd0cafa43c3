// The Notion card control and the identity popup's operations.

#include "app/notion_commands.h"

#include "app/lumenor_app.h"
#include "app/text_cleanup.h"
#include "text/utf8.h"

namespace lumenor {
namespace {

// Serves as both the status text and the pending flag: send_to_notion stores it and
// notion_push_pending compares against it, so the two must keep using this one constant.
constexpr std::string_view kSending = "Sending...";

// Every author by name; an article from before authors were kept has only
// its author line, split at its commas.
std::vector<std::string> notion_authors(const EntryView& entry) {
  if (entry.authors.empty()) return split_trimmed_at_commas(entry.author);
  std::vector<std::string> names;
  for (const std::string& name : entry.authors) {
    if (const std::string_view trimmed = trim(name); !trimmed.empty()) names.emplace_back(trimmed);
  }
  return names;
}

}  // namespace

std::vector<std::string> split_trimmed_at_commas(std::string_view text) {
  std::vector<std::string> pieces;
  while (true) {
    const std::size_t comma = text.find(',');
    // Without a further comma, comma is npos and substr takes the whole rest, so the last piece is
    // kept before the return. "Ann, ,Bo" gives "Ann" and "Bo"; an empty text gives no pieces.
    std::string_view piece = trim(text.substr(0, comma));
    if (!piece.empty()) pieces.emplace_back(piece);
    if (comma == std::string_view::npos) return pieces;
    text.remove_prefix(comma + 1);
  }
}

std::string to_rfc3339_utc_offset(const Timestamp& time) {
  std::string text = to_rfc3339(time);
  // Relies on to_rfc3339 ending in a one-character zone: "2024-01-02T03:04:05Z" becomes
  // "2024-01-02T03:04:05+00:00".
  text.pop_back();  // the Z
  return text + "+00:00";
}

NotionPushPayload notion_payload(const EntryView& entry, std::string_view feed_name,
                                 const std::optional<std::string>& assignee) {
  NotionPushPayload payload;
  payload.guid = entry.id;
  payload.title = card_title(entry);
  payload.url = entry.link.value_or("");
  payload.feed_name = std::string(feed_name);
  payload.abstract = strip_html(entry.summary);
  payload.authors = notion_authors(entry);
  if (entry.published) payload.published_at = to_rfc3339_utc_offset(*entry.published);
  payload.doi = doi_from_entry(entry);
  payload.assignee = assignee;
  return payload;
}

bool LumenorApp::notion_push_pending(const std::string& id) const {
  auto found = notion.notion_push_status.find(id);
  return found != notion.notion_push_status.end() && found->second == kSending;
}

void LumenorApp::send_to_notion(const EntryView& entry, std::string_view feed_name) {
  // Replaces the status of an earlier push, so sending the same article again makes it pending
  // again.
  notion.notion_push_status.insert_or_assign(entry.id, std::string(kSending));
  // A gone worker is ignored; the card keeps "Sending...".
  job_tx.send(job::PushToNotion{entry.id, notion_payload(entry, feed_name, state.notion_assignee)});
}

bool LumenorApp::can_verify_notion_name() const {
  const std::string_view name = trim(notion.notion_name_input);
  // An unset assignee compares unequal to every name, so a first name can be checked; a name equal
  // to the stored one cannot.
  return !name.empty() && !notion.notion_checking && state.notion_assignee != name;
}

void LumenorApp::verify_notion_name() {
  // Makes can_verify_notion_name false while the check runs. That condition is not tested here, so
  // callers have to ask first.
  notion.notion_checking = true;
  notion.notion_status = "Checking\u2026";
  job_tx.send(job::CheckNotionUser{std::string(trim(notion.notion_name_input))});
}

void LumenorApp::forget_notion_name_when_cleared() {
  // Once the assignee is reset, further calls with a blank box return here, so the state is saved
  // once per clearing and not on each call.
  if (!trim(notion.notion_name_input).empty() || !state.notion_assignee) return;
  state.notion_assignee.reset();
  notion.notion_status.clear();
  save_state();
}

}  // namespace lumenor
