#pragma once

// A check of the addresses HTTP connections are opened to, for a caller that
// lets others choose what it fetches (the companion's harvester). While a
// ScopedConnectionFilter lives, every connection the HTTP client opens on
// that thread, redirects included, goes only to addresses the filter
// accepts: the check sees the resolved address itself.

#include <functional>
#include <optional>
#include <string>

struct sockaddr;

namespace lumenor {

// Why the address is refused, or nothing.
using ConnectionFilter = std::function<std::optional<std::string>(const ::sockaddr& address)>;

class ScopedConnectionFilter {
 public:
  explicit ScopedConnectionFilter(ConnectionFilter filter);
  ~ScopedConnectionFilter();
  ScopedConnectionFilter(const ScopedConnectionFilter&) = delete;
  ScopedConnectionFilter& operator=(const ScopedConnectionFilter&) = delete;

 private:
  ConnectionFilter previous_;
};

}  // namespace lumenor
