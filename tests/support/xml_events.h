#pragma once

// Records the events of an XML parse, and holds the one-pass reading to
// libxml2's: the same events on the same bytes, wherever the one-pass reader
// takes a document. Used by the unit tests and the feed parser's fuzz target.

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "worker/xml_document.h"
#include "worker/xml_plain_reader.h"

namespace lumenor::testing {

// One line per event; the text between two other events is joined into one,
// so that only where the text goes counts, not how it was cut.
class XmlEventRecorder final : public XmlHandler {
 public:
  // Done once it has seen that many start tags, as a handler that stops early.
  explicit XmlEventRecorder(std::size_t done_after = std::numeric_limits<std::size_t>::max())
      : done_after_(done_after) {}

  void restart() override {
    events_.clear();
    text_.clear();
    has_text_ = false;
    starts_ = 0;
  }

  void start_element(const XmlElement& element) override {
    flush();
    std::string event = "start " + field(element.prefix()) + field(element.local_name()) +
                        field(element.namespace_uri()) + " hint " + std::to_string(element.text_size_hint());
    for (const XmlAttribute& attribute : element.attributes()) {
      event += "\n  " + field(attribute.prefix) + field(attribute.local_name) + field(attribute.namespace_uri) + "=" +
               field(attribute.value);
    }
    events_.push_back(std::move(event));
    ++starts_;
  }

  void end_element() override {
    flush();
    events_.push_back("end");
  }

  void text(std::string_view text) override {
    text_ += text;
    has_text_ = true;
  }

  void unresolved_entity(std::string_view name) override {
    flush();
    events_.push_back("entity " + field(name));
  }

  bool done() const override { return starts_ >= done_after_; }

  std::vector<std::string> events() {
    flush();
    return events_;
  }

 private:
  static std::string field(std::string_view text) { return "[" + std::to_string(text.size()) + ":" + std::string(text) + "]"; }

  void flush() {
    if (!has_text_) return;
    events_.push_back("text " + field(text_));
    text_.clear();
    has_text_ = false;
  }

  std::size_t done_after_;
  std::vector<std::string> events_;
  std::string text_;
  bool has_text_ = false;
  std::size_t starts_ = 0;
};

// A parse's events followed by its outcome.
inline std::vector<std::string> recorded(const Outcome<XmlParseResult>& result, XmlEventRecorder& recorder) {
  std::vector<std::string> events = recorder.events();
  if (!result) {
    events.push_back("failure " + result.failure().full());
  } else {
    events.push_back(result->well_formed ? "well-formed" : "repaired");
  }
  return events;
}

struct XmlPathComparison {
  bool plain_taken = false;  // the one-pass reader read the whole document
  std::string difference;    // empty when every reading agrees with libxml2's
};

inline std::string first_difference(const char* reading, const std::vector<std::string>& events,
                                    const std::vector<std::string>& reference) {
  if (events == reference) return {};
  std::size_t i = 0;
  while (i < events.size() && i < reference.size() && events[i] == reference[i]) ++i;
  const auto at = [&](const std::vector<std::string>& list) { return i < list.size() ? list[i] : "(nothing)"; };
  return std::string(reading) + " differs at event " + std::to_string(i) + ":\n  libxml2: " + at(reference) + "\n  " +
         reading + ": " + at(events);
}

inline std::vector<std::string> libxml2_events(std::string_view bytes, std::size_t done_after) {
  XmlEventRecorder recorder(done_after);
  const auto result = parse_untrusted_xml_with_libxml2(bytes, recorder);
  return recorded(result, recorder);
}

// Reads the bytes with the one-pass reader and, where it takes them, with
// libxml2 alone: the events and outcome must be the same.
inline XmlPathComparison compare_plain_reading(std::string_view bytes,
                                               std::size_t done_after = std::numeric_limits<std::size_t>::max()) {
  XmlPathComparison comparison;
  XmlEventRecorder recorder(done_after);
  comparison.plain_taken = read_plain_xml(bytes, recorder);
  if (comparison.plain_taken) {
    comparison.difference = first_difference("one-pass reading", recorded(XmlParseResult{true}, recorder),
                                             libxml2_events(bytes, done_after));
  }
  return comparison;
}

// The same, and parse_untrusted_xml too must give libxml2's events whether
// or not the one-pass reader takes the bytes.
inline XmlPathComparison compare_xml_paths(std::string_view bytes,
                                           std::size_t done_after = std::numeric_limits<std::size_t>::max()) {
  XmlPathComparison comparison = compare_plain_reading(bytes, done_after);
  if (!comparison.difference.empty()) return comparison;
  XmlEventRecorder recorder(done_after);
  const auto result = parse_untrusted_xml(bytes, recorder);
  comparison.difference =
      first_difference("parse_untrusted_xml", recorded(result, recorder), libxml2_events(bytes, done_after));
  return comparison;
}

}  // namespace lumenor::testing
