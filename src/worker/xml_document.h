#pragma once

// Safe parsing of XML that comes from the network.

#include <memory>
#include <string_view>

#include <libxml/tree.h>

#include "models/outcome.h"

namespace lumenor {

struct XmlDocumentFree {
  void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};
using XmlDocument = std::unique_ptr<xmlDoc, XmlDocumentFree>;

// Parses untrusted bytes into a tree with a root element. Nothing is loaded
// from files or the network, a document that declares entities is refused, and
// common breakages (a bare "&", an HTML entity, a control character, a
// missing end tag) are repaired where possible. The character encoding is the
// one the document declares or its byte-order mark shows. Writes nothing to
// standard error; a failure carries one short message.
Outcome<XmlDocument> parse_untrusted_xml(std::string_view bytes);

}  // namespace lumenor
