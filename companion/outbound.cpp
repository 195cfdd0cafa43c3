#include "companion/outbound.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "companion/harvest.h"
#include "text/text_case.h"

namespace lumenor::companion {
namespace {

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;

std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, 0) != CURLUE_OK) return std::nullopt;
  std::string value = text;
  curl_free(text);
  return value;
}

// Networks no public host is in: {first address, prefix length}.
struct Network4 {
  std::uint32_t base;
  int bits;
};
constexpr Network4 kInternal4[] = {
    {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},  {0xA9FE0000, 16},
    {0xAC100000, 12}, {0xC0000000, 24}, {0xC0000200, 24}, {0xC0A80000, 16}, {0xC6120000, 15},
    {0xC6336400, 24}, {0xCB007100, 24}, {0xE0000000, 4},  {0xF0000000, 4},
};

bool is_public_v4(std::uint32_t address) {
  return std::none_of(std::begin(kInternal4), std::end(kInternal4), [&](const Network4& network) {
    std::uint32_t mask = network.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - network.bits);
    return (address & mask) == network.base;
  });
}

std::uint32_t v4_at(const unsigned char* bytes) {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
}

bool starts_with_bytes(const unsigned char* bytes, std::initializer_list<unsigned char> prefix) {
  return std::equal(prefix.begin(), prefix.end(), bytes);
}

bool is_public_v6(const unsigned char* b) {
  static constexpr unsigned char kZero[12] = {};
  // The IPv4-mapped and -compatible forms, NAT64 and 6to4 carry an IPv4 address.
  if (std::memcmp(b, kZero, 10) == 0 && b[10] == 0xFF && b[11] == 0xFF) return is_public_v4(v4_at(b + 12));
  if (std::memcmp(b, kZero, 12) == 0) return false;  // ::, ::1 and the deprecated compatible form
  if (starts_with_bytes(b, {0x00, 0x64, 0xFF, 0x9B})) return is_public_v4(v4_at(b + 12));
  if (starts_with_bytes(b, {0x20, 0x02})) return is_public_v4(v4_at(b + 2));
  if ((b[0] & 0xFE) == 0xFC) return false;                     // unique local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;     // link-local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return false;     // site-local
  if (b[0] == 0xFF) return false;                              // multicast
  if (starts_with_bytes(b, {0x20, 0x01, 0x0D, 0xB8})) return false;  // documentation
  if (starts_with_bytes(b, {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})) return false;  // discard
  return true;
}

// An address written as the host of a URL, when it is one.
std::optional<sockaddr_storage> literal_address(std::string host) {
  sockaddr_storage address{};
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (auto percent = host.find('%'); percent != host.npos) host.resize(percent);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) return address;
    return std::nullopt;
  }
  auto& v4 = reinterpret_cast<sockaddr_in&>(address);
  v4.sin_family = AF_INET;
  if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) return address;
  return std::nullopt;
}

std::string official_host(std::string_view source) {
  std::string_view api = source == "crossref" ? kCrossrefApi
                         : source == "arxiv"  ? kArxivApi
                         : source == "ieee"   ? kIeeeApi
                                              : std::string_view();
  auto parts = url_parts(api);
  return parts ? parts->host : std::string();
}

std::optional<std::string> address_refusal(const JournalConfig& journal, const OutboundPolicy& policy) {
  bool feed = journal.source == "rss";
  if (journal.api_base.empty()) {
    if (feed) return "an rss journal needs its feed address in api_base";
    return std::nullopt;
  }
  auto parts = url_parts(journal.api_base);
  if (!parts) return "api_base is not an http or https address";
  if (is_allowed_host(policy, parts->host)) return std::nullopt;
  if (feed) {
    auto literal = literal_address(parts->host);
    if (literal && !is_public_address(reinterpret_cast<const sockaddr&>(*literal))) {
      return "the feed address " + parts->host + " is not a public address";
    }
    return std::nullopt;
  }
  std::string official = official_host(journal.source);
  if (official.empty()) return std::nullopt;  // an unknown source fails when harvested
  if (parts->scheme != "https" || parts->host != official || !(parts->port.empty() || parts->port == "443")) {
    return "the api_base of a " + journal.source + " journal must be on https://" + official;
  }
  return std::nullopt;
}

std::optional<std::string> credential_refusal(const JournalConfig& journal, const OutboundPolicy& policy) {
  if (journal.auth_type == "none" || journal.auth_type.empty()) return std::nullopt;
  const auto& listed = policy.credential_variables;
  if (std::find(listed.begin(), listed.end(), journal.auth_env_var) == listed.end()) {
    return "the server does not lend the environment variable '" + journal.auth_env_var + "' as a credential";
  }
  // A feed may be on any host; its credential goes only to one the operator allowed.
  if (journal.source == "rss") {
    auto parts = url_parts(journal.api_base);
    if (!parts || !is_allowed_host(policy, parts->host)) {
      return "a credential is sent only to a source's official host or a host the operator allowed";
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<UrlParts> url_parts(std::string_view url) {
  UrlHandle handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  UrlParts parts;
  auto scheme = part(handle.get(), CURLUPART_SCHEME);
  auto host = part(handle.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  parts.scheme = to_lowercase(*scheme);
  if (parts.scheme != "http" && parts.scheme != "https") return std::nullopt;
  parts.host = to_lowercase(*host);
  parts.port = part(handle.get(), CURLUPART_PORT).value_or("");
  return parts;
}

std::optional<std::string> resolve_url(const std::string& base, const std::string& location) {
  UrlHandle handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  return part(handle.get(), CURLUPART_URL);
}

bool is_allowed_host(const OutboundPolicy& policy, std::string_view host) {
  std::string lower = to_lowercase(host);
  return std::any_of(policy.allowed_hosts.begin(), policy.allowed_hosts.end(),
                     [&](const std::string& allowed) { return to_lowercase(allowed) == lower; });
}

bool is_public_address(const sockaddr& address) {
  if (address.sa_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    return is_public_v4(ntohl(v4.sin_addr.s_addr));
  }
  if (address.sa_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    return is_public_v6(v6.sin6_addr.s6_addr);
  }
  return false;
}

std::optional<std::string> journal_refusal(const JournalConfig& journal, const OutboundPolicy& policy) {
  if (auto refused = address_refusal(journal, policy)) return refused;
  return credential_refusal(journal, policy);
}

}  // namespace lumenor::companion
