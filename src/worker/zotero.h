#pragma once

// Saving articles into a running Zotero desktop through its local connector
// server, the endpoint Zotero's browser connectors use. Only 127.0.0.1 is
// ever asked.

#include <chrono>
#include <cstdint>

#include "models/jobs.h"

namespace lumenor {

inline constexpr std::uint16_t kZoteroConnectorPort = 23119;
// The connector answers at once when Zotero runs; a save is given up soon.
inline constexpr std::chrono::seconds kZoteroConnectTimeout{2};
inline constexpr std::chrono::seconds kZoteroDeadline{10};

// Pings the connector, then posts the items to /connector/saveItems, which
// answers 201 when Zotero took them. When nothing answers the ping the
// answer says Zotero is not running and nothing is sent.
answer::ZoteroSaved save_to_zotero(const job::SaveToZotero& request);

}  // namespace lumenor
