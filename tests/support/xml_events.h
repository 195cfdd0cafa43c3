#pragma once

// Records the events of an XML parse, and holds the one-pass reading to
// libxml2's: the same events on the same bytes, wherever the one-pass reader
// takes a document. Used by the unit tests and the feed parser's fuzz target.

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "worker/xml_document.h"
#include "worker/xml_plain_reader.h"

namespace lumenor::testing {

// One line per event; the text between two other events is joined into one,
// so that only where the text goes counts, not how it was cut. Every field is
// written with its length, so that no two different parses log the same.
class XmlEventRecorder final : public XmlHandler {
 public:
  // Done once it has seen that many start tags, as a handler that stops early.
  explicit XmlEventRecorder(std::size_t done_after = std::numeric_limits<std::size_t>::max())
      : done_after_(done_after) {}

  void restart() override {
    log_.clear();
    text_.clear();
    has_text_ = false;
    starts_ = 0;
  }

  void start_element(const XmlElement& element) override {
    flush();
    log_ += "start ";
    add_field(element.prefix());
    add_field(element.local_name());
    add_field(element.namespace_uri());
    log_ += " hint " + std::to_string(element.text_size_hint());
    for (const XmlAttribute& attribute : element.attributes()) {
      log_ += "\n  ";
      add_field(attribute.prefix);
      add_field(attribute.local_name);
      add_field(attribute.namespace_uri);
      log_ += '=';
      add_field(attribute.value);
    }
    log_ += '\n';
    ++starts_;
  }

  void end_element() override {
    flush();
    log_ += "end\n";
  }

  void text(std::string_view text) override {
    text_ += text;
    has_text_ = true;
  }

  void unresolved_entity(std::string_view name) override {
    flush();
    log_ += "entity ";
    add_field(name);
    log_ += '\n';
  }

  bool done() const override { return starts_ >= done_after_; }

  // The events so far, then the parse's outcome.
  std::string log_with(const Outcome<XmlParseResult>& result) {
    flush();
    if (!result) return log_ + "failure " + result.failure().full() + "\n";
    return log_ + (result->well_formed ? "well-formed\n" : "repaired\n");
  }

 private:
  void add_field(std::string_view text) {
    log_ += '[';
    log_ += std::to_string(text.size());
    log_ += ':';
    log_ += text;
    log_ += ']';
  }

  void flush() {
    if (!has_text_) return;
    log_ += "text ";
    add_field(text_);
    log_ += '\n';
    text_.clear();
    has_text_ = false;
  }

  std::size_t done_after_;
  std::string log_;
  std::string text_;
  bool has_text_ = false;
  std::size_t starts_ = 0;
};

struct XmlPathComparison {
  bool plain_taken = false;  // the one-pass reader read the whole document
  std::string difference;    // empty when every reading agrees with libxml2's
};

// Where two event logs part, with a little of each from there.
inline std::string first_difference(const char* reading, std::string_view log, std::string_view reference) {
  if (log == reference) return {};
  std::size_t at = 0;
  while (at < log.size() && at < reference.size() && log[at] == reference[at]) ++at;
  const std::size_t from = reference.rfind('\n', at == 0 ? 0 : at - 1);
  const std::size_t start = from == std::string_view::npos ? 0 : from + 1;
  constexpr std::size_t kShown = 300;
  return std::string(reading) + " differs from libxml2 at byte " + std::to_string(at) + " of its events:\n  libxml2: " +
         std::string(reference.substr(start, kShown)) + "\n  " + reading + ": " +
         std::string(log.substr(start, kShown));
}

inline std::string libxml2_log(std::string_view bytes, std::size_t done_after) {
  XmlEventRecorder recorder(done_after);
  const auto result = parse_untrusted_xml_with_libxml2(bytes, recorder);
  return recorder.log_with(result);
}

// Reads the bytes with the one-pass reader and, where it takes them, with
// libxml2 alone: the events and outcome must be the same. `reference` is
// libxml2's log when already known.
inline XmlPathComparison compare_plain_reading(std::string_view bytes,
                                               std::size_t done_after = std::numeric_limits<std::size_t>::max(),
                                               const std::string* reference = nullptr) {
  XmlPathComparison comparison;
  XmlEventRecorder recorder(done_after);
  comparison.plain_taken = read_plain_xml(bytes, recorder);
  if (comparison.plain_taken) {
    const std::string log = recorder.log_with(XmlParseResult{true});
    comparison.difference = first_difference("one-pass reading", log,
                                             reference != nullptr ? *reference : libxml2_log(bytes, done_after));
  }
  return comparison;
}

// The same, and parse_untrusted_xml too must give libxml2's events whether
// or not the one-pass reader takes the bytes.
inline XmlPathComparison compare_xml_paths(std::string_view bytes,
                                           std::size_t done_after = std::numeric_limits<std::size_t>::max()) {
  const std::string reference = libxml2_log(bytes, done_after);
  XmlPathComparison comparison = compare_plain_reading(bytes, done_after, &reference);
  if (!comparison.difference.empty()) return comparison;
  XmlEventRecorder recorder(done_after);
  const auto result = parse_untrusted_xml(bytes, recorder);
  comparison.difference = first_difference("parse_untrusted_xml", recorder.log_with(result), reference);
  return comparison;
}

}  // namespace lumenor::testing
