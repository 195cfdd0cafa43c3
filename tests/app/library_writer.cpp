// Records answers into a library one after another and prints the number of
// each one the library has committed, for a test that kills this process.
// Usage: library_writer FILE FIRST

#include <cstdio>
#include <string>

#include "app/library.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  lumenor::Library library(argv[1]);
  const int first = std::stoi(argv[2]);
  for (int answer = first;; ++answer) {
    std::vector<lumenor::EntryView> entries;
    for (int k = 0; k < 50; ++k) {
      lumenor::EntryView entry;
      entry.id = "w" + std::to_string(answer) + "-" + std::to_string(k);
      entry.title = "Article " + entry.id + " on tidal power";
      entry.summary = std::string(400, 's');
      entry.published = lumenor::Timestamp::from_unix(1'700'000'000 + answer);
      entries.push_back(std::move(entry));
    }
    library.record({lumenor::SeenDocument{"https://feed.example/" + std::to_string(answer % 7),
                                          lumenor::share_entries(std::move(entries)),
                                          lumenor::Timestamp::from_unix(1'700'000'000 + answer)}});
    library.flush();
    // Unavailable or stopped: nothing is acknowledged.
    while (auto answer = library.answers().try_receive()) {
      if (!std::holds_alternative<lumenor::library_answer::Recorded>(*answer)) return 1;
    }
    std::printf("%d\n", answer);
    std::fflush(stdout);
  }
}
