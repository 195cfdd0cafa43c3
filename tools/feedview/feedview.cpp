// feedview FILE...            each file's FeedView as pretty JSON
// feedview --summary FILE...  one line per file: format, entry count and title
//
// Exit status 0 when every file parsed, 1 otherwise, 2 on bad usage.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "models/records.h"
#include "platform/files.h"
#include "worker/feed_parser.h"

namespace {

using namespace lumenor;

// Titles go on one line.
std::string one_line(std::string_view text) {
  std::string line;
  line.reserve(text.size());
  for (const char c : text) line += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
  return line;
}

// Error lines go with the summary lines, or apart from the JSON.
void report_error(const std::string& path, const Failure& failure, bool summary) {
  std::fprintf(summary ? stdout : stderr, "%s: error: %s\n", path.c_str(), failure.full().c_str());
}

bool show(const std::string& path, bool summary) {
  auto bytes = platform::read_file(path);
  if (!bytes) {
    report_error(path, bytes.failure(), summary);
    return false;
  }
  auto parsed = parse_feed_with_format(*bytes);
  if (!parsed) {
    report_error(path, parsed.failure(), summary);
    return false;
  }
  if (summary) {
    std::printf("%s: %s, %zu entries, \"%s\"\n", path.c_str(), parsed->format.c_str(), parsed->view.entries.size(),
                one_line(parsed->view.title).c_str());
  } else {
    std::printf("%s\n", to_json(parsed->view).c_str());
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool summary = false;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--summary") {
      summary = true;
    } else {
      paths.emplace_back(arg);
    }
  }
  if (paths.empty()) {
    std::fprintf(stderr, "usage: feedview [--summary] FILE...\n");
    return 2;
  }
  bool all_parsed = true;
  for (const std::string& path : paths) all_parsed &= show(path, summary);
  return all_parsed ? 0 : 1;
}
