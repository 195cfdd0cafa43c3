#pragma once

// The library: every article the reader has parsed, once per paper, in
// library.db beside the state. It is written and read on its own thread, so
// no frame waits for the disk; what the interface needs back arrives as
// answers on a queue.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "models/records.h"
#include "worker/channel.h"

namespace lumenor {

inline constexpr std::string_view kLibraryFileName = "library.db";
// The schema this build writes; a file with a higher version is refused.
inline constexpr std::int64_t kLibrarySchemaVersion = 2;


// The articles of one downloaded document of one URL, and when it was downloaded.
struct SeenDocument {
  std::string url;
  std::vector<EntryRef> entries;
  Timestamp seen_at;
};

// An article of the library under one feed URL and article id it came under.
struct LibraryCopy {
  std::string feed_url;
  EntryRef entry;
};

struct LibrarySearchHit {
  EntryRef entry;
  std::vector<std::string> feed_urls;
  // Where the terms matched: the fields' names and an excerpt.
  std::string matched;
};

enum class Retention : std::uint8_t { Forever = 0, OneYear = 1, NinetyDays = 2 };
inline constexpr std::string_view kRetentionLabels[] = {"Forever", "1 year", "90 days"};
// How long an article that is not kept stays after it was last present; absent for Forever.
std::optional<std::int64_t> retention_seconds(Retention retention);

namespace library_answer {
// The library cannot be used this session; the text is the status line.
struct Unavailable {
  std::string message;
};
// Writes are stopped (a full disk); reading goes on.
struct WritesStopped {
  std::string message;
};
// The kept articles (starred, annotated, read or pushed) under every id and URL they came under.
struct KeptLoaded {
  std::vector<LibraryCopy> copies;
  IdSet pushed_ids;
  Retention retention = Retention::Forever;
};
// Articles of the library under the URLs asked for, newest first.
struct HistoryLoaded {
  std::vector<LibraryCopy> copies;
};
struct Searched {
  std::uint64_t generation = 0;
  std::vector<LibrarySearchHit> hits;
};
// An answer's articles were committed and some were new or changed, so a
// search may now find more.
struct Recorded {};
}  // namespace library_answer

using LibraryAnswer = std::variant<library_answer::Unavailable, library_answer::WritesStopped,
                                   library_answer::KeptLoaded, library_answer::HistoryLoaded,
                                   library_answer::Searched, library_answer::Recorded>;

// The full-text query for what the user typed: every word searched as
// itself (operators, stray quotes and punctuation are plain text), balanced
// double quotes kept as phrases, the last word matched as a prefix unless it
// is a single character. Empty
// when nothing is left to search.
std::string library_match_query(std::string_view typed);

class Library {
 public:
  // Opens or creates `file` on the library's thread. `wake` runs on that
  // thread after each answer is queued; `clock` gives the time of pruning
  // (tests move it).
  explicit Library(std::filesystem::path file, std::function<void()> wake = {},
                   std::function<Timestamp()> clock = [] { return Timestamp::now(); });
  // Finishes every queued write first.
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Each call is one transaction, in call order; answers Recorded once it
  // is committed when an article was new or its fields changed.
  void record(std::vector<SeenDocument> documents);
  // The marks as they are now (the state's read_ids, starred_ids and notes,
  // read from a snapshot that nobody changes); papers whose copies' marks
  // changed follow them.
  void sync_marks(std::shared_ptr<const AppState> marks);
  void mark_pushed(std::vector<std::string> article_ids);
  // Deletes the articles that are not kept and were last present longer ago than the retention.
  void prune(Retention retention);
  // Stores the setting and prunes by it.
  void set_retention(Retention retention);
  // Answers KeptLoaded, with the stored retention.
  void load_kept();
  // Answers HistoryLoaded with at most `limit` articles of each URL, newest first.
  void load_history(std::vector<std::string> urls, std::size_t limit);
  // Answers Searched, after the work queued before it; a search still
  // waiting is replaced by a newer one.
  void search(std::string typed, std::uint64_t generation, std::size_t limit = 100);
  // Every article, newest first, for the export; runs on the caller's thread
  // once the queued work is done.
  struct ExportedArticle {
    EntryView entry;
    std::string note;
    bool kept = false;
  };
  // Absent with the reason when the library is unavailable.
  Outcome<std::vector<ExportedArticle>> export_articles();

  // Blocks until everything queued so far has run.
  void flush();
  Receiver<LibraryAnswer>& answers() { return answers_rx_; }
  const std::filesystem::path& file() const { return file_; }

  struct Connection;

 private:
  using Task = std::function<void(Connection&)>;
  void post(Task task);
  void run();

  std::filesystem::path file_;
  std::function<void()> wake_;
  std::function<Timestamp()> clock_;
  Sender<LibraryAnswer> answers_tx_;
  Receiver<LibraryAnswer> answers_rx_;
  std::mutex mutex_;
  std::condition_variable changed_;
  struct Queued {
    Task task;
    bool search = false;
  };
  std::deque<Queued> tasks_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace lumenor
