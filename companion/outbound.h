#pragma once

// What the harvester may reach, and with which credentials. Clients choose
// the journals, so nothing in a journal may make the server send a secret to
// a host of the client's choosing or fetch an address inside its network:
//
// - an API source's base is its official host over HTTPS;
// - a feed's address is any public host: the addresses its name resolves to
//   are checked when a connection is opened, on every redirect as well;
// - a credential comes only from an environment variable the operator
//   listed, and is sent only to the official host of the source (or a host
//   the operator allowed), never to another origin a redirect names.
// The operator may allow further hosts; they may be internal.

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/journal_config.h"

namespace lumenor::companion {

struct OutboundPolicy {
  std::vector<std::string> allowed_hosts;         // host names or addresses, any port
  std::vector<std::string> credential_variables;  // environment variables a journal may name
};

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case; an IPv6 address in brackets
  std::string port;    // empty when the URL gives none
  std::string origin() const { return scheme + "://" + host + (port.empty() ? "" : ":" + port); }
};

// The parts of an absolute http or https URL, as libcurl reads it.
std::optional<UrlParts> url_parts(std::string_view url);
// `location` resolved against `base`, as libcurl resolves a redirect.
std::optional<std::string> resolve_url(const std::string& base, const std::string& location);

bool is_allowed_host(const OutboundPolicy& policy, std::string_view host);
// Whether anyone on the internet could reach the address: not loopback,
// private, link-local, shared, reserved, multicast or a documentation range.
bool is_public_address(const sockaddr& address);

// Why the server refuses to harvest the journal as configured, or nothing.
std::optional<std::string> journal_refusal(const JournalConfig& journal, const OutboundPolicy& policy);

}  // namespace lumenor::companion
