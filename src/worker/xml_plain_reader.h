#pragma once

// A reader for the documents nearly every feed is: UTF-8, well-formed, with
// no document type declaration or one whose declarations change no event. It hands the handler exactly the events libxml2
// gives for such a document, in one pass over the bytes and without copying
// them, and gives up on anything else.

#include <string_view>

#include "worker/xml_document.h"

namespace lumenor {

// True when the whole document was read (or the handler was done early, and
// the document holds no start tag that libxml2's reading would refuse and
// nothing it would mend); false as soon as the document needs anything this
// reader does not do, or holds any error: the handler has then seen part of
// it and must be restarted before another parse.
bool read_plain_xml(std::string_view bytes, XmlHandler& handler);

}  // namespace lumenor
