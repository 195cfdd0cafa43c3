#pragma once

// Turning feed content into text for display and export.

#include <optional>
#include <string>
#include <string_view>

#include "models/records.h"

namespace lumenor {

// Drops every tag (whatever stands between `<` and the next `>`, and all of an
// unclosed tag), then decodes &amp; &lt; &gt; &quot; &#39; in that order, each
// over the whole text. White space is left as it is.
std::string strip_html(std::string_view html);

// The DOI shown and pushed for an article, from its link: a bare "10." link or
// the part after a doi.org resolver prefix, trailing slashes removed; any other
// "http..." link as it stands; otherwise nothing.
std::optional<std::string> doi_from_entry(const EntryView& entry);

}  // namespace lumenor
