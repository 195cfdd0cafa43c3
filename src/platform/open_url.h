#pragma once

#include <string_view>

namespace lumenor::platform {

// Opens an http or https URL in the default browser: `$BROWSER` when set,
// else xdg-open, with the URL as its only argument and no shell. Returns
// false when the URL is refused or the opener could not be started.
bool open_url(std::string_view url);

// Collects the exit status of openers that have finished.
void reap_url_openers();

}  // namespace lumenor::platform
