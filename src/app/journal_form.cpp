/*
 * Turns the journal window's text fields into JournalConfig records and back, and carries out the
 * window's commands. Form input passes journal_form_error before journal_from_form builds a
 * record, which then joins the local queue or goes out as an update. Fetching, adding, updating
 * and deleting are posted to the worker through post_journal_request, so these commands return
 * with a progress text and no result. Between presses, editing_journal and journal_delete_armed
 * hold short names that decide what the next press does. Subscribing takes another path: it adds
 * an ordinary feed built from the companion's address.
 */
#include "app/journal_form.h"

#include <algorithm>

#include "app/lumenor_app.h"
#include "app/notion_commands.h"
#include "models/numbers.h"
#include "text/utf8.h"
#include "worker/companion.h"

namespace lumenor {
namespace {

constexpr std::uint32_t kDefaultMaxResults = 50;

std::string trimmed(std::string_view text) { return std::string(trim(text)); }

bool has_short_name(const std::vector<JournalConfig>& journals, std::string_view short_name) {
  return std::any_of(journals.begin(), journals.end(),
                     [&](const JournalConfig& journal) { return journal.short_name == short_name; });
}

}  // namespace

bool journal_form_shows_issn(const JournalWindow& window) {
  return window.journal_form_source == "ieee" || window.journal_form_source == "crossref";
}

bool journal_form_shows_categories(const JournalWindow& window) { return window.journal_form_source == "arxiv"; }

JournalConfig journal_from_form(const JournalWindow& window) {
  JournalConfig journal;
  journal.name = trimmed(window.journal_form_name);
  journal.short_name = trimmed(window.journal_form_short_name);
  journal.source = window.journal_form_source;
  journal.api_base = trimmed(window.journal_form_api_base);
  // Text still in the ISSN box from another source is dropped here, so it cannot reach the record.
  const bool no_issn = journal.source == "rss" || journal.source == "arxiv";
  journal.issn = no_issn ? "" : trimmed(window.journal_form_issn);
  // Text that does not parse as a decimal, such as "abc", becomes 50 instead of an error.
  journal.max_results = parse_decimal<std::uint32_t>(trim(window.journal_form_max_results)).value_or(kDefaultMaxResults);
  journal.auth_type = window.journal_form_auth_type;
  journal.auth_env_var = trimmed(window.journal_form_auth_env_var);
  journal.auth_header_name = trimmed(window.journal_form_auth_header_name);
  journal.auth_query_name = trimmed(window.journal_form_auth_query_name);
  if (journal_form_shows_categories(window)) {
    journal.arxiv_categories = split_trimmed_at_commas(window.journal_form_arxiv_categories);
  }
  return journal;
}

// Missing names are reported first, then a clash on the server, then one in the queue, so one
// message is shown at a time. The short name is trimmed before it is compared, because
// journal_from_form stores it trimmed: " abc " clashes with "abc". The comparison is exact, so
// letter case counts.
std::optional<std::string> journal_form_error(const JournalWindow& window, bool check_server, bool check_queue) {
  const std::string short_name = trimmed(window.journal_form_short_name);
  if (short_name.empty() || trim(window.journal_form_name).empty()) return "Name and short_name are required.";
  if (check_server && has_short_name(window.journals, short_name)) return "'" + short_name + "' already exists on server.";
  if (check_queue && has_short_name(window.journal_queue, short_name)) {
    return "'" + short_name + "' already in pending queue.";
  }
  return std::nullopt;
}

// Overwrites each form field, so nothing of the journal shown before remains.
void load_journal_form(JournalWindow& window, const JournalConfig& journal) {
  window.journal_form_name = journal.name;
  window.journal_form_short_name = journal.short_name;
  window.journal_form_source = journal.source;
  window.journal_form_api_base = journal.api_base;
  window.journal_form_issn = journal.issn;
  window.journal_form_max_results = std::to_string(journal.max_results);
  window.journal_form_auth_type = journal.auth_type;
  window.journal_form_auth_env_var = journal.auth_env_var;
  window.journal_form_auth_header_name = journal.auth_header_name;
  window.journal_form_auth_query_name = journal.auth_query_name;
  window.journal_form_arxiv_categories.clear();
  for (const std::string& category : journal.arxiv_categories) {
    // The separator goes in before every category but the first: "a" and "b" become "a, b", which
    // split_trimmed_at_commas can take apart again when the form is read.
    if (!window.journal_form_arxiv_categories.empty()) window.journal_form_arxiv_categories += ", ";
    window.journal_form_arxiv_categories += category;
  }
}

// The blank form takes its values from a default JournalConfig, not from the initial values in
// JournalWindow.
void reset_journal_form(JournalWindow& window) { load_journal_form(window, JournalConfig{}); }

std::string journal_label(const JournalConfig& journal) { return journal.name + " [" + journal.short_name + "]"; }

void LumenorApp::open_journals_window() {
  journal_window.show_journals = true;
  // A list that is already there is shown again as it is; an empty one is fetched on each opening.
  if (journal_window.journals.empty()) refresh_journals();
}

void LumenorApp::post_journal_request(JobRequest request, std::string progress) {
  // send tells whether the request was queued, not whether it succeeded. The progress text is
  // moved from just when it did.
  journal_window.journals_status =
      job_tx.send(std::move(request)) ? std::move(progress) : "Request failed: the background worker has stopped.";
}

void LumenorApp::refresh_journals() { post_journal_request(job::FetchJournals{}, "Fetching\u2026"); }

void LumenorApp::new_journal() {
  journal_window.journal_delete_armed.reset();
  journal_window.editing_journal.reset();
  reset_journal_form(journal_window);
  journal_window.journals_status.clear();
}

void LumenorApp::press_journal_delete(const std::string& short_name) {
  // An unarmed optional differs from every name, so the first press lands here. Pressing delete on
  // "b" while "a" is armed moves the arming to "b" and deletes nothing.
  if (journal_window.journal_delete_armed != short_name) {
    journal_window.journal_delete_armed = short_name;
    return;
  }
  post_journal_request(job::DeleteJournal{short_name}, "Removing '" + short_name + "'\u2026");
  // Disarmed last, so that short_name stays readable above even if it refers to the armed string
  // itself.
  journal_window.journal_delete_armed.reset();
}

void LumenorApp::select_journal(const JournalConfig& journal) {
  journal_window.journal_delete_armed.reset();
  // The short name as it was when editing began; save_journal_changes uses it as the key even if
  // the form's name is changed.
  journal_window.editing_journal = journal.short_name;
  load_journal_form(journal_window, journal);
  journal_window.journals_status = "Editing '" + journal.name + "' \u2014 modify fields and click Save.";
}

void LumenorApp::subscribe_to_journal(const JournalConfig& journal) {
  // Every trailing slash is removed, so the path appended below starts with exactly one and the
  // address compares equal to the one an earlier subscription stored.
  std::string url = companion_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/feeds/" + percent_encode_segment(journal.short_name);
  std::string name = journal.name.empty() ? journal.short_name : journal.name;
  auto existing = std::find_if(state.feeds.begin(), state.feeds.end(), [&](const FeedConfig& feed) { return feed.url == url; });
  if (existing != state.feeds.end()) {
    journal_window.journals_status = "Already subscribed to '" + name + "'.";
    return;
  }
  // The text is built before append_feed, which takes the name by move.
  journal_window.journals_status = "\u2713 Subscribed to '" + name + "'.";
  append_feed(std::move(name), std::move(url));
}

void LumenorApp::add_journal_to_queue() {
  JournalWindow& window = journal_window;
  if (auto error = journal_form_error(window, true, true)) {
    window.journals_status = *error;
    return;
  }
  // The record has to be read before the reset below empties the form.
  window.journal_queue.push_back(journal_from_form(window));
  // The source and authentication type stay for the next journal of the same kind.
  const std::string source = window.journal_form_source;
  const std::string auth_type = window.journal_form_auth_type;
  reset_journal_form(window);
  window.journal_form_source = source;
  window.journal_form_auth_type = auth_type;
  window.journals_status = std::to_string(window.journal_queue.size()) + " in queue.";
}

void LumenorApp::save_journal_changes() {
  JournalWindow& window = journal_window;
  if (!window.editing_journal) return;
  // An unchanged name is in the fetched list already and would be refused as its own duplicate, so
  // the server check runs for a new name only. Editing "abc" and saving as "abc" skips it; saving
  // as "abd" runs it.
  const bool renamed = trim(window.journal_form_short_name) != *window.editing_journal;
  if (auto error = journal_form_error(window, renamed, false)) {
    window.journals_status = *error;
    return;
  }
  // A copy of the fetched record under the old name, sent along with the edited one. It stays
  // empty when the list no longer holds that name.
  std::optional<JournalConfig> original;
  for (const JournalConfig& journal : window.journals) {
    if (journal.short_name == *window.editing_journal) original = journal;
  }
  post_journal_request(job::UpdateJournal{*window.editing_journal, journal_from_form(window), std::move(original)},
                       "Saving\u2026");
}

void LumenorApp::cancel_journal_edit() {
  journal_window.editing_journal.reset();
  reset_journal_form(journal_window);
  journal_window.journals_status.clear();
}

void LumenorApp::remove_queued_journal(std::size_t index) {
  auto& queue = journal_window.journal_queue;
  // An index past the end is ignored, which also covers an empty queue.
  if (index < queue.size()) queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(index));
}

void LumenorApp::submit_journal_queue() {
  // The request gets a copy; the queue in the window is left as it is here.
  post_journal_request(job::AddJournals{journal_window.journal_queue}, "Submitting\u2026");
}

}  // namespace lumenor
