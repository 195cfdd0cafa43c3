#pragma once

// An article as a Markdown document for the clipboard, optionally followed by
// the user's analysis prompt.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/records.h"

namespace lumenor {

// The export text: heading, metadata lines, abstract, note and topic tags.
// Title, source and author go in as they are; absent values read "(unknown)",
// "(none)" or "(no summary available)". Ends with a line break.
std::string build_article_clipboard_text(const EntryView& entry, std::string_view source, std::string_view note,
                                         std::span<const std::string> topic_tags);

// The labels of the topics whose expression matches the article, in topic order.
std::vector<std::string> topic_tags(const EntryView& entry, std::span<const TopicRule> topics);

// The article text, a rule, then the prompt.
std::string with_analysis_prompt(std::string_view article_text, std::string_view prompt);

}  // namespace lumenor
