#pragma once

// A reader for the documents nearly every feed is: UTF-8, well-formed, with
// no document type declaration or one whose declarations change no event. It hands the handler exactly the events libxml2
// gives for such a document, in one pass over the bytes and without copying
// them, and gives up on anything else.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "worker/xml_document.h"

namespace lumenor {

// True when the whole document was read (or the handler was done early, and
// the document holds no start tag that libxml2's reading would refuse and
// nothing it would mend); false as soon as the document needs anything this
// reader does not do, or holds any error: the handler has then seen part of
// it and must be restarted before another parse.
bool read_plain_xml(std::string_view bytes, XmlHandler& handler);

enum class PlainReading : std::uint8_t { kRead, kReadRepaired, kGaveUp };

// The same, and where the reading gives up, `repaired` is asked for the
// document as libxml2's reading would mend it (nullptr when it would not)
// and that is read in one pass too, with the events a reading of it alone
// gives: where the reading gave up at a reference that the mending leaves
// everything before alone, it goes on from there, so that a document with a
// breakage near its end is not read twice. `repaired` is told where that
// reference is (npos when the reading gave up elsewhere): every byte before
// it was read, so none of them is mended, and no start tag among them holds
// a flood. kGaveUp leaves the handler to be restarted.
PlainReading read_plain_xml_or_repaired(std::string_view bytes, XmlHandler& handler,
                                        const std::function<const std::string*(std::size_t)>& repaired);

}  // namespace lumenor
