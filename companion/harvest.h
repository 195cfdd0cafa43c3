#pragma once

// Harvesting the journals the users configure: each source's newest articles,
// fetched politely and stored as one article per DOI or arXiv identifier.
//
// Sources (the journal's `source`; `api_base` overrides the public address):
//   crossref  the Crossref REST API's works of the journal by ISSN, newest
//             first, paged with cursors, only works indexed since the last
//             successful harvest after the first; mailto in the User-Agent
//             and the query
//   arxiv     the arXiv API's Atom query for the categories, newest
//             submissions first, at most one request every 3 seconds
//   rss       a feed document, fetched conditionally, read by the program's
//             own feed parser
//   ieee      the IEEE Xplore metadata API by ISSN, with a key from the
//             server's environment
// A 429 or 503 answer is retried after its Retry-After, a few times at most.
// What a journal may reach, and which credentials it may use, is the
// operator's outbound policy (outbound.h). Credentials come from environment
// variables and go only into the request: never into a message, the
// database or a reply.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "companion/outbound.h"
#include "companion/storage.h"
#include "models/journal_config.h"
#include "models/outcome.h"
#include "worker/http_client.h"

namespace lumenor::companion {

inline constexpr std::string_view kCrossrefApi = "https://api.crossref.org";
inline constexpr std::string_view kArxivApi = "https://export.arxiv.org/api/query";
inline constexpr std::string_view kIeeeApi = "https://ieeexploreapi.ieee.org/api/v1/search/articles";
// Where an "ieee" journal without its own authentication finds its key.
inline constexpr std::string_view kIeeeKeyVariable = "IEEE_API_KEY";

// Time as the harvester sees it, replaceable in tests.
struct HarvestClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  // Waits; the harvester's own wait, which stopping ends early, when empty.
  std::function<void(std::chrono::milliseconds)> sleep;
  // The date and time the schedule and the harvest state go by; Timestamp::now when empty.
  std::function<Timestamp()> wall;
};

// After a failed harvest the journal is tried again this long after each of
// the first failures in a row, then at the normal interval.
inline constexpr std::chrono::seconds kRetryDelays[] = {std::chrono::minutes(1), std::chrono::minutes(5),
                                                        std::chrono::minutes(15)};

struct HarvestReport;

struct HarvestSettings {
  // Every journal is harvested this often; zero harvests only on demand.
  std::chrono::seconds every{std::chrono::hours(6)};
  std::string mailto;  // Crossref's polite pool
  std::size_t crossref_rows_per_page = 100;
  std::chrono::milliseconds arxiv_interval{std::chrono::seconds(3)};
  int attempts = 3;                                          // per request, for 429 and 503
  std::chrono::milliseconds longest_wait{std::chrono::minutes(2)};  // a longer Retry-After fails
  HttpClientOptions http;  // redirects are followed by the harvester itself
  OutboundPolicy outbound;
  HarvestClock clock;
  // How long the schedule sleeps at most before it looks at the journals again.
  std::chrono::milliseconds schedule_check{std::chrono::minutes(1)};
  // Of the processes that share a database, the one holding the lease
  // harvests on the schedule; another takes over within this long of its end.
  std::chrono::seconds lease_period{std::chrono::seconds(60)};
  // Names this process in the lease; made from the host and process when empty.
  std::string lease_holder;
  // The server's environment; getenv when empty.
  std::function<std::optional<std::string>(const std::string&)> environment;
  // Told each journal's outcome as it comes, scheduled or on demand.
  std::function<void(const HarvestReport&)> reported;
};

// A credential as it went into a request: under a header, or in the query
// when `header` is empty.
struct Credential {
  std::string header;
  std::string secret;
};

// What one journal's harvest brought.
struct HarvestReport {
  std::string short_name;
  std::size_t articles = 0;
  bool not_modified = false;
  std::string error;  // empty on success
};

// An on-demand harvest as it goes.
struct HarvestProgress {
  std::string requested;  // a short name, or empty for every journal
  bool running = false;
  std::optional<Timestamp> started;
  std::optional<Timestamp> finished;
  std::vector<std::string> journals;   // what it takes, in order, once it started
  std::vector<HarvestReport> reports;  // of the journals done so far
};

// What asking for a harvest brought within the wait.
struct OnDemandHarvest {
  bool ended = false;
  bool stopping = false;  // the harvester was stopped: nothing is harvested
  // Once ended: nothing when there was no such journal.
  std::optional<std::vector<HarvestReport>> reports;
};

// The articles one request round brought, before they are stored.
struct SourceBatch {
  std::vector<HarvestedArticle> articles;
  bool not_modified = false;
  std::string etag;
  std::string last_modified;
};

// Runs harvests on its own thread: on the schedule while it holds the
// storage's harvest lease, when the journals change, and on demand (with or
// without the lease). One request at a time, and never a journal that
// another process harvests at that moment.
class Harvester {
 public:
  Harvester(Storage& storage, HarvestSettings settings);
  ~Harvester();
  Harvester(const Harvester&) = delete;
  Harvester& operator=(const Harvester&) = delete;

  // Harvests one journal, or every journal when `short_name` is empty (the
  // same harvest running or waiting to start already is joined), and waits
  // up to `within` for it to end.
  OnDemandHarvest harvest_now(const std::string& short_name, std::chrono::milliseconds within);
  // The latest on-demand harvest that started, and how many wait behind it.
  std::optional<HarvestProgress> progress(std::size_t& waiting);
  // A journal was added or changed: harvest what is due at once.
  void journals_changed();
  // Ends a running transfer at once and harvests nothing more; a journal cut
  // off so keeps its earlier state.
  void stop();

 private:
  struct Demand;
  class Fetcher;

  void run();
  void run_demand(Demand& demand);
  HarvestReport harvest(const JournalConfig& journal);
  // The harvest of one journal while no other process harvests it; with
  // `only_when_due`, none when another harvested it since it came due.
  std::optional<HarvestReport> harvest_alone(const JournalConfig& journal, bool only_when_due);
  bool hold_lease();
  Timestamp wall_now() const;
  // The journals due now, and when the next of the others comes due.
  std::vector<JournalConfig> due_journals(Timestamp now, std::optional<Timestamp>& next);
  void wait(std::chrono::milliseconds span);

  Storage& storage_;
  HarvestSettings settings_;
  std::unique_ptr<Fetcher> fetcher_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::shared_ptr<Demand>> demands_;
  std::shared_ptr<Demand> latest_;
  bool changed_ = true;
  bool stopping_ = false;
  std::atomic<bool> cancelled_{false};
  std::thread thread_;
};

// When a journal whose harvests are `every` apart is next due: at once when
// it was never tried, else `every` after its last attempt, or sooner after
// failures (kRetryDelays).
Timestamp next_harvest(const HarvestState& state, std::chrono::seconds every);

// An article's key from its DOI: "doi:" and the DOI in lower case, as the
// program's paper identity writes it.
std::string doi_key(std::string_view doi);

}  // namespace lumenor::companion
