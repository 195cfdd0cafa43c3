#pragma once

// The check every fuzz target ends with: a value read from the input is
// written as JSON and read back equal, or the target aborts (a finding).

#include <cstdio>
#include <cstdlib>
#include <string>

#include "models/records.h"

namespace lumenor::fuzz {

template <class T>
void expect_reads_back(const T& value, Layout layout) {
  const std::string text = to_json(value, layout);
  auto again = from_json<T>(text);
  if (!again) {
    std::fprintf(stderr, "the JSON written does not read back: %s\n%s\n", again.failure().full().c_str(), text.c_str());
    std::abort();
  }
  if (!(*again == value)) {
    std::fprintf(stderr, "the JSON written reads back as a different value:\n%s\n", text.c_str());
    std::abort();
  }
}

}  // namespace lumenor::fuzz
