#pragma once

// Everything the companion keeps, behind one small interface, so that a
// server database can take the place of the local SQLite file.
//
// Every operation is one transaction: it happens whole or not at all. An
// implementation may be called from any thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/journal_config.h"
#include "models/outcome.h"
#include "models/timestamp.h"

namespace lumenor::companion {

// One article as harvested from a journal's source.
struct HarvestedArticle {
  // "doi:" and the lower-case DOI, "arxiv:" and the identifier without its
  // version, or "link:" and the address: one article however often it comes.
  std::string key;
  // The journal it is shown under: when read, the one asked for, else the
  // first by name of the journals that brought it; when stored, the one
  // that brought it.
  std::string journal;
  std::string title;
  std::vector<std::string> authors;
  std::string abstract;  // plain text
  std::string doi;
  std::string link;
  std::optional<Timestamp> published;
  Timestamp changed_at;  // when these metadata were stored
  bool operator==(const HarvestedArticle&) const = default;
};

// What the harvester remembers of one journal between harvests.
struct HarvestState {
  std::optional<Timestamp> last_attempt;
  std::optional<Timestamp> last_success;
  std::string etag;           // of the last feed document, for conditional requests
  std::string last_modified;  // the same
  std::string last_error;     // empty after a successful harvest
  int failures = 0;           // failed harvests since the last successful one
  bool operator==(const HarvestState&) const = default;
};

// One article pushed to Notion, with what became of it.
struct NotionRelayRecord {
  Timestamp pushed_at;
  std::string payload;  // compact JSON, numbers as sent
  std::string outcome;  // the reply text
};

enum class JournalAdded { Added, Duplicate };

// Someone the operator let in, with the hash of the token that proves it.
struct CompanionUser {
  std::string name;  // also the sync key they may store and read under
  bool admin = false;
  std::string token_hash;  // lower-case hex; the token itself is never kept
  Timestamp created_at;
  bool operator==(const CompanionUser&) const = default;
};

enum class UserAdded { Added, NameTaken };

class Storage {
 public:
  virtual ~Storage() = default;

  virtual Outcome<Unit> put_sync_document(const std::vector<std::string>& keys, const std::string& document) = 0;
  virtual Outcome<std::optional<std::string>> sync_document(const std::string& key) = 0;
  // Stores the document under the keys for `user`, who owns them from then
  // on; nothing is stored when one is another user's: that key is returned.
  virtual Outcome<std::optional<std::string>> put_owned_sync_document(const std::string& user,
                                                                      const std::vector<std::string>& keys,
                                                                      const std::string& document) = 0;
  // Who may read and replace the document under `key`: the user of that
  // name, else the user who first stored it.
  virtual Outcome<std::optional<std::string>> sync_key_owner(const std::string& key) = 0;

  // NameTaken when a user has the name, or another user's device stores under it.
  virtual Outcome<UserAdded> add_user(const CompanionUser& user) = 0;
  virtual Outcome<std::vector<CompanionUser>> users() = 0;
  virtual Outcome<bool> has_users() = 0;
  virtual Outcome<std::optional<CompanionUser>> user_with_token(const std::string& token_hash) = 0;
  // False when there is no such user.
  virtual Outcome<bool> replace_user_token(const std::string& name, const std::string& token_hash) = 0;
  // Removes the user with the sync documents they own; false when there was none.
  virtual Outcome<bool> remove_user(const std::string& name) = 0;

  virtual Outcome<std::vector<JournalConfig>> journals() = 0;
  // Adds all or none: the short name of the first duplicate, if any.
  virtual Outcome<std::optional<std::string>> add_journals(const std::vector<JournalConfig>& journals) = 0;
  // Removes the journal; false when there was none. Its articles stay with
  // the other journals that brought them; added again with the same short
  // name within a day, it has its articles and harvest state back.
  virtual Outcome<bool> delete_journal(const std::string& short_name) = 0;

  // Stores the articles as the journal's and the journal's state together.
  // An existing key takes the new metadata; its change time moves only
  // when they differ.
  virtual Outcome<Unit> record_harvest(const std::string& short_name, const std::vector<HarvestedArticle>& articles,
                                       const HarvestState& state) = 0;
  virtual Outcome<HarvestState> harvest_state(const std::string& short_name) = 0;
  // Newest first, at most `limit`, each once; of one journal, or of every
  // journal when empty.
  virtual Outcome<std::vector<HarvestedArticle>> articles(const std::string& short_name, std::size_t limit) = 0;

  // When a feed's entries last changed. `fingerprint` names them as they are
  // now; when it differs from the one last recorded, the change is recorded
  // at the current second (or the one after the previous change, so that
  // each change has a later time).
  virtual Outcome<Timestamp> feed_changed_at(const std::string& feed, const std::string& fingerprint) = 0;

  virtual Outcome<Unit> append_notion_record(const NotionRelayRecord& record) = 0;
  virtual Outcome<std::vector<NotionRelayRecord>> notion_records() = 0;

  // Whether the database answers.
  virtual Outcome<Unit> ping() { return Unit{}; }

  // Several processes may share a database; one of them harvests on the
  // schedule. True when `holder` holds the lease for `period` from now on:
  // it was free, had expired, or was already its own. A database of one
  // process always gives it.
  virtual Outcome<bool> hold_harvest_lease(const std::string& holder, std::chrono::seconds period) {
    (void)holder;
    (void)period;
    return true;
  }
  // Gives the lease up, if `holder` has it, so that another may take it at once.
  virtual void release_harvest_lease(const std::string& holder) { (void)holder; }
  // Runs `harvest` while no other process harvests that journal, waiting
  // for one that does.
  virtual Outcome<Unit> harvest_exclusively(const std::string& short_name, const std::function<void()>& harvest) {
    (void)short_name;
    harvest();
    return Unit{};
  }
};

// The outermost message of every failure that comes from a database that
// cannot be reached (or does not answer in time): the request may succeed
// again later.
inline constexpr std::string_view kDatabaseUnavailable = "database unavailable";

// Everything a companion database keeps, row by row, for a move to another.
struct StorageSnapshot {
  struct SyncDocument {
    std::string key;
    std::string document;
  };
  struct SyncOwner {
    std::string key;
    std::string user;
  };
  struct RemovedJournal {
    std::string short_name;
    std::string config;  // JSON as stored
    std::int64_t removed_s = 0;
  };
  struct ArticleLink {
    std::string key;
    std::string journal;
  };
  struct JournalState {
    std::string journal;
    HarvestState state;
  };
  struct FeedVersion {
    std::string feed;
    std::string fingerprint;
    std::int64_t modified_s = 0;
  };
  std::vector<SyncDocument> sync_documents;
  std::vector<SyncOwner> sync_owners;
  std::vector<CompanionUser> users;
  std::vector<JournalConfig> journals;  // in their order
  std::vector<RemovedJournal> removed_journals;
  std::vector<HarvestedArticle> articles;  // `journal` is the one that first brought it
  std::vector<ArticleLink> article_journals;
  std::vector<JournalState> harvest_states;
  std::vector<FeedVersion> feed_versions;
  std::vector<NotionRelayRecord> notion_records;  // in their order
};

// The SQLite database data_dir/companion.db, created and brought to the
// current schema when needed. A folder of the older file layout is imported
// once, when the database is first created; its files are left in place.
Outcome<std::unique_ptr<Storage>> open_sqlite_storage(const std::filesystem::path& data_dir);

// The schema version this build writes.
inline constexpr int kSchemaVersion = 3;

// Every row of the SQLite database in data_dir, brought to the current
// schema first.
Outcome<StorageSnapshot> read_sqlite_snapshot(const std::filesystem::path& data_dir);

// A PostgreSQL database, given by a postgresql:// (or postgres://) URL.
struct PostgresSettings {
  std::string url;
  std::size_t pool_size = 8;  // connections per process at most
  std::chrono::milliseconds statement_timeout{std::chrono::seconds(10)};
  std::chrono::seconds connect_timeout{std::chrono::seconds(5)};
  // How long a request waits for a free connection before it is refused as unavailable.
  std::chrono::milliseconds pool_wait{std::chrono::seconds(10)};
};

bool is_postgres_url(std::string_view url);

// The URL with any password replaced by "***", fit to be shown.
std::string redact_password(std::string_view url);

// Connects, creates the schema or brings it to this build's version (one
// process at a time, each step in its own transaction) and keeps a bounded
// pool of connections that are made again when the database returns.
Outcome<std::unique_ptr<Storage>> open_postgres_storage(const PostgresSettings& settings);

// The schema version of the PostgreSQL database this build writes.
inline constexpr int kPostgresSchemaVersion = 1;

// How many rows of each kind a copy brought over, as "N sync documents, ..."
struct CopyCounts {
  std::size_t sync_documents = 0, users = 0, journals = 0, articles = 0, harvest_states = 0, notion_records = 0;
  std::string sentence() const;
};

// Copies the snapshot into an empty PostgreSQL database in one transaction;
// refuses a database that holds anything of a companion's already.
Outcome<CopyCounts> copy_to_postgres(const StorageSnapshot& snapshot, const PostgresSettings& settings);

}  // namespace lumenor::companion
