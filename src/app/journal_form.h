#pragma once

// The journal configuration window's form: reading it into a record,
// checking it, and filling it from one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/journal_config.h"

namespace lumenor {

struct JournalWindow;

// The record the form describes: texts trimmed, no ISSN for RSS and arXiv
// sources, categories for arXiv only.
JournalConfig journal_from_form(const JournalWindow& window);

// The first validation failure of the form, or nothing when it may be sent.
// `check_server` tests the short name against the fetched list, `check_queue`
// against the pending queue.
std::optional<std::string> journal_form_error(const JournalWindow& window, bool check_server, bool check_queue);

void load_journal_form(JournalWindow& window, const JournalConfig& journal);
void reset_journal_form(JournalWindow& window);

// Which conditional rows of the form are shown, from its current texts.
bool journal_form_shows_issn(const JournalWindow& window);
bool journal_form_shows_categories(const JournalWindow& window);

// "{name} [{short_name}]", as the list and the queue show a journal.
std::string journal_label(const JournalConfig& journal);

}  // namespace lumenor
