/*
 * Answers the companion's HTTP requests: synced documents, pushes to Notion, the journal list,
 * Atom feeds, release files and harvests. A request passes from its route through the token check,
 * where the route has one, to a Store method, whose Reply is then copied into the HTTP response.
 * Store keeps no changing state of its own; it works on the storage, the harvester and the data
 * folder, which Server::Impl owns. Routes are added when the Server is constructed, but their
 * handlers need what open() creates, so open() must succeed before serve() is called. stop() flags
 * the shutdown, then stops the harvester, then the HTTP server.
 */
#include "companion/server.h"

#include <curl/curl.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include <rapidjson/reader.h>

#include "companion/feed_writer.h"
#include "companion/operator_log.h"
#include "companion/storage.h"
#include "companion/users.h"
#include "models/companion_json.h"
#include "models/json_io.h"
#include "models/records.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "text/text_case.h"
#include "text/utf8.h"

namespace lumenor::companion {
namespace {

namespace fs = std::filesystem;

// What a handler decided, kept apart from the httplib response so that Store methods can simply
// return it. Impl::answer copies it over; an empty content_type means that no body is set at all,
// as for a 304.
struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "text/plain; charset=utf-8";
  httplib::Headers headers;
};

Reply reply_of(int status, std::string body, std::string content_type) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.content_type = std::move(content_type);
  return reply;
}
Reply text(int status, std::string body) { return reply_of(status, std::move(body), "text/plain; charset=utf-8"); }
Reply json_reply(int status, std::string body) { return reply_of(status, std::move(body), "application/json"); }

// A release file name that stays inside releases/: one plain segment.
bool is_safe_segment(std::string_view name) {
  // The view is built with an explicit length of 3 so that the NUL byte is among the characters
  // refused; from the bare literal it would end before it. The leading dot rule turns away "..",
  // "." and hidden files, the character search turns away "a/b" and "a\b".
  return !name.empty() && name.front() != '.' && name.find_first_of(std::string_view("/\\\0", 3)) == name.npos;
}

// The guid and title a Notion push must carry; other keys are kept as sent.
struct PushHead {
  std::string guid;
  std::string title;
};

// Reads the whole object, so it also checks the syntax of the keys it skips; push_to_notion relies
// on that before it passes the body on and compacts it. The case numbers are the positions in the
// FieldSet list, so the two must be changed together.
PushHead read_push_head(json::Cursor& in) {
  PushHead head;
  json::FieldSet fields{"guid", "title"};
  in.object("a Notion push object", [&](std::string_view key, const json::Token& at) {
    switch (fields.claim(in, key, at)) {
      case 0: head.guid = json::read_string(in); break;
      case 1: head.title = json::read_string(in); break;
      default: in.skip_value();
    }
  });
  // Keys may come in any order, so whether both were there can be told only after the object has
  // ended.
  fields.require(0, in.last_offset());
  fields.require(1, in.last_offset());
  return head;
}

// Writes numbers as they were written (the base class would quote them).
struct VerbatimNumberWriter : rapidjson::Writer<rapidjson::StringBuffer> {
  using Writer::Writer;
  // The reader calls its handler through a template parameter, so hiding the base method is enough
  // and nothing needs to be virtual. RawValue still places the commas and colons around the
  // number.
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    return RawValue(text, length, rapidjson::kNumberType);
  }
};

// The same JSON without white space, numbers kept as written. The text must
// already have read as JSON.
std::string compact(const std::string& text) {
  rapidjson::StringBuffer buffer;
  VerbatimNumberWriter writer(buffer);
  rapidjson::Reader reader;
  rapidjson::StringStream stream(text.c_str());
  // Reading numbers as strings is what makes the reader call RawNumber, so 1.10 stays 1.10 and a
  // long integer loses no digits. The iterative parser keeps deep nesting off the call stack.
  reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag>(stream, writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// Gives nothing when the value may be used, or the finished 400 reply when it may not. The limit
// counts bytes, so a name in a non-Latin script reaches it with fewer characters.
std::optional<Reply> refuse_long(std::string_view what, const std::string& value) {
  if (value.size() <= kMaxKeyBytes) return std::nullopt;
  return text(400, std::string(what) + " longer than " + std::to_string(kMaxKeyBytes) + " bytes");
}

// A database that cannot be reached is a passing state: 503, and the request may be repeated.
Reply storage_failure(const Failure& failure) {
  // Only the outermost message is compared, so a layer that wraps this failure in another message
  // turns the 503 into a 500.
  if (failure.outermost() == kDatabaseUnavailable) return text(503, std::string(kDatabaseUnavailable));
  return text(500, "storage failed: " + failure.full());
}

// The largest document the program pulls.
constexpr std::size_t kMaxSyncDocumentBytes = std::size_t{64} << 20;

// Who sent a request: a user, or nobody in particular when the companion
// keeps no accounts (bound to loopback, no user added) and serves the
// machine's one user, who may do everything.
struct Caller {
  // Empty means that no ownership rules apply: push_sync and pull_sync then skip their owner
  // checks.
  std::optional<CompanionUser> user;
};

// Administrator is checked only for callers with an account; the single user of a companion
// without accounts passes both.
enum class Needs { User, Administrator };

constexpr std::size_t kJournalFeedEntries = 200;
constexpr std::size_t kAllJournalsFeedEntries = 500;

// Handlers run on several threads, hence gmtime_r with its own buffer. HTTP dates need English day
// and month names, which strftime takes from the locale, so the process must keep the C locale for
// times. Zero seconds gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string http_date(const Timestamp& time) {
  std::time_t seconds = static_cast<std::time_t>(time.seconds);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

// A strong validator of a feed's bytes: 64-bit FNV-1a.
std::string entity_tag(std::string_view body) {
  // Each byte is mixed in before the multiplication, the order that makes this the 1a variant. An
  // empty body leaves the start value and gives "cbf29ce484222325", quotes included, since HTTP
  // wants them as part of the tag.
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char byte : body) {
    hash ^= byte;
    hash *= 1099511628211ull;
  }
  char text[20];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return "\"" + std::string(text) + "\"";
}

// Whether the client's copy, named by its validators, is still current.
bool still_current(const httplib::Request& request, const std::string& etag, std::optional<Timestamp> modified) {
  if (request.has_header("If-None-Match")) {
    const std::string header = request.get_header_value("If-None-Match");
    std::string_view tags = header;
    while (!tags.empty()) {
      std::size_t end = std::min(tags.find(','), tags.size());
      std::string_view tag = trim(tags.substr(0, end));
      // A cache or proxy may have marked the tag as weak; for a GET the comparison ignores that
      // mark, so W/"ab" matches "ab".
      if (tag.starts_with("W/")) tag.remove_prefix(2);
      if (tag == "*" || tag == etag) return true;
      // When no comma is left, end equals the size, and end + 1 would go past the view; the min
      // empties it instead and ends the loop.
      tags.remove_prefix(std::min(end + 1, tags.size()));
    }
    return false;
  }
  if (!modified || !request.has_header("If-Modified-Since")) return false;
  // curl_getdate gives -1 for a date it cannot read, which the next line treats as no match, so
  // the client gets the full feed.
  time_t since = curl_getdate(request.get_header_value("If-Modified-Since").c_str(), nullptr);
  return since >= 0 && modified->seconds <= since;
}

// "x: 12 article(s)", "x: not modified" or "x: failed: why".
std::string report_line(const HarvestReport& report) {
  if (!report.error.empty()) return report.short_name + ": failed: " + report.error;
  if (report.not_modified) return report.short_name + ": not modified";
  return report.short_name + ": " + std::to_string(report.articles) + " article(s)";
}

// Sets failed to true but never to false, so the caller must start it as false. One failed journal
// among many is enough to set it.
std::string harvest_lines(const std::vector<HarvestReport>& reports, bool& failed) {
  std::string lines;
  for (const auto& report : reports) {
    if (!report.error.empty()) failed = true;
    lines += report_line(report) + '\n';
  }
  return lines;
}

// {"running", "waiting", "requested", "started", "finished", "journals": [{"short_name",
// "state": "waiting" | "harvesting" | "done" | "failed", "articles", "not_modified", "error"}]}
std::string progress_json(const std::optional<HarvestProgress>& progress, std::size_t waiting) {
  json::Buffer buffer;
  json::CompactWriter w(buffer);
  w.StartObject();
  json::write_key(w, "running");
  w.Bool(progress && progress->running);
  json::write_key(w, "waiting");
  w.Uint64(waiting);
  if (progress) {
    json::write_key(w, "requested");
    json::write_string(w, progress->requested);
    // Each time is a pointer to an optional: *time asks whether there is a value and **time reads
    // it. A harvest that has not finished thus shows "finished": null instead of lacking the key.
    for (auto [key, time] : {std::pair{"started", &progress->started}, std::pair{"finished", &progress->finished}}) {
      json::write_key(w, key);
      if (*time) {
        json::write_timestamp(w, **time);
      } else {
        w.Null();
      }
    }
  }
  json::write_key(w, "journals");
  w.StartArray();
  // Testing progress inside the condition leaves an empty array when there has been no harvest.
  // Reports are matched to journals by position, so reports must be in the order of the journals.
  for (std::size_t i = 0; progress && i < progress->journals.size(); ++i) {
    w.StartObject();
    json::write_key(w, "short_name");
    json::write_string(w, progress->journals[i]);
    json::write_key(w, "state");
    if (i < progress->reports.size()) {
      const HarvestReport& report = progress->reports[i];
      json::write_string(w, report.error.empty() ? "done" : "failed");
      json::write_key(w, "articles");
      w.Uint64(report.articles);
      json::write_key(w, "not_modified");
      w.Bool(report.not_modified);
      json::write_key(w, "error");
      json::write_string(w, report.error);
    } else {
      // The first journal without a report is the one being worked on. With three journals, one
      // report and a running harvest, the states are "done" (or "failed"), "harvesting" and
      // "waiting"; if it is not running, the last two are both "waiting".
      json::write_string(w, i == progress->reports.size() && progress->running ? "harvesting" : "waiting");
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

// The requests, answered from the storage and the data folder.
class Store {
 public:
  // Keeps references to all but the folder path, so the settings, storage and harvester must
  // outlive the Store. Impl sees to this by declaring them before it.
  Store(const ServerSettings& settings, Storage& storage, Harvester& harvester)
      : root_(settings.data_dir), settings_(settings), storage_(storage), harvester_(harvester) {}

  // Stores the document under the key in the path and, if the payload names a different user,
  // under that name too. A push to "phone" whose user is "ana" is stored under "phone" and "ana";
  // with user "phone", or none, only under "phone". A caller with an account may use only their
  // own name as that second key.
  Reply push_sync(const std::string& key, const std::string& body, const Caller& caller) const {
    if (auto refused = refuse_long("key", key)) return *refused;
    auto payload = from_json<SyncPayload>(body);
    if (!payload) return text(400, payload.failure().full());
    std::optional<std::string> alias;
    if (payload->user && !payload->user->empty() && *payload->user != key) alias = *payload->user;
    if (alias) {
      if (auto refused = refuse_long("key", *alias)) return *refused;
      if (caller.user && *alias != caller.user->name) {
        return text(403, "a document is stored only under your devices and your own name, " + caller.user->name +
                             ", not under " + *alias);
      }
    }
    // The time and the sending key are the server's to set, so whatever the client sent in these
    // two fields is replaced.
    payload->last_updated = to_rfc3339(Timestamp::now());
    payload->updated_by = key;
    std::vector<std::string> keys{key};
    if (alias) keys.push_back(*alias);
    std::string document = to_json(*payload, Layout::Compact);
    // The stored text is measured, not the request body: it has been written anew with the two
    // stamped fields, so its size can differ from what was sent.
    if (document.size() > kMaxSyncDocumentBytes) {
      return text(413, "the document would be stored as " + std::to_string(document.size()) +
                           " bytes, more than the " + std::to_string(kMaxSyncDocumentBytes) + " a device can pull");
    }
    if (!caller.user) {
      if (auto stored = storage_.put_sync_document(keys, document); !stored) return storage_failure(stored.failure());
    } else {
      // The owner check and the write go to the storage in a single call, with both keys, instead
      // of a look-up here followed by a write, between which another request could claim a key. A
      // value in the result is the key that was refused.
      auto refused = storage_.put_owned_sync_document(caller.user->name, keys, document);
      if (!refused) return storage_failure(refused.failure());
      if (*refused) return text(403, "the sync key " + **refused + " belongs to another user");
    }
    return text(200, alias ? "Stored under " + key + " and " + *alias : "Stored under " + key);
  }

  // With accounts, the owner is looked up first, so another user's key answers 403 whether or not
  // a document is there. A key without an owner answers 404 if nothing is stored, and 403 if
  // something is.
  Reply pull_sync(const std::string& key, const Caller& caller) const {
    if (auto refused = refuse_long("key", key)) return *refused;
    std::optional<std::string> owner;
    if (caller.user) {
      auto found = storage_.sync_key_owner(key);
      if (!found) return storage_failure(found.failure());
      owner = std::move(found).value();
    }
    const bool someone_elses = caller.user && owner && *owner != caller.user->name;
    if (someone_elses) return text(403, "the sync key " + key + " belongs to another user");
    auto document = storage_.sync_document(key);
    if (!document) return storage_failure(document.failure());
    if (!*document) return text(404, "nothing stored under " + key);
    // One stored before there were users is no one's until a user pushes to it.
    if (caller.user && !owner) return text(403, "the sync key " + key + " belongs to another user");
    return json_reply(200, std::move(**document));
  }

  // The body goes to Notion exactly as it came in; head serves to check the required keys and to
  // word the local reply. Without a Notion configuration the push is still recorded and answers
  // 200.
  Reply push_to_notion(const std::string& body) const {
    auto head = json::read_text<PushHead>(body, [](json::Cursor& in) { return json::read_whole(in, read_push_head); });
    if (!head) return text(400, head.failure().full());
    NotionReply reply{200, "Saved locally (Notion not configured): " + head->title};
    if (settings_.notion.configured()) reply = create_notion_page(settings_.notion, body);
    // The record holds the reply, so it can be written only after Notion has answered. A record
    // that cannot be written replaces Notion's reply with a storage failure.
    if (auto logged = storage_.append_notion_record({Timestamp::now(), compact(body), reply.text}); !logged) {
      return storage_failure(logged.failure());
    }
    return text(reply.status, reply.text);
  }

  // With Notion configured, Notion alone decides. Otherwise notion_users.txt is read anew for each
  // request, so edits count at once; a missing file is the same as an empty one.
  Reply check_notion_user(const std::string& name) const {
    if (auto refused = refuse_long("name", name)) return *refused;
    if (settings_.notion.configured()) {
      NotionReply reply = find_notion_user(settings_.notion, name);
      return text(reply.status, reply.text);
    }
    auto names = platform::read_file(root_ / "notion_users.txt");
    if (names) {
      std::string_view rest = *names;
      while (!rest.empty()) {
        std::size_t end = std::min(rest.find('\n'), rest.size());
        std::string_view line = trim(rest.substr(0, end));
        // rest moves on before the line is judged, so blank lines and comments cannot stall the
        // loop. line remains valid, since both are views into names.
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (!line.empty() && line.front() != '#' && line == name) return text(200, name);
      }
    }
    return text(404, "no Notion user named " + name);
  }

  Reply list_journals() const {
    auto journals = storage_.journals();
    if (!journals) return storage_failure(journals.failure());
    return json_reply(200, to_json(*journals));
  }

  // The whole list is checked before the storage is touched, so one bad entry keeps the others out
  // as well.
  Reply add_journals(const std::string& body) const {
    auto added = journals_from_json(body);
    if (!added) return text(400, added.failure().full());
    std::set<std::string, std::less<>> names;
    for (const auto& journal : *added) {
      // An empty short_name stands for every journal in feed() and harvest(), so no journal may
      // have one.
      if (trim(journal.short_name).empty()) return text(400, "every journal needs a short_name");
      if (auto refused = refuse_long("short_name", journal.short_name)) return *refused;
      // Finds repeats within the request itself; the storage call further down reports a name that
      // clashes with a stored journal. Both answer 409.
      if (!names.insert(journal.short_name).second) return text(409, "duplicate: " + journal.short_name);
      if (auto refused = journal_refusal(journal, settings_.harvest.outbound)) {
        return text(400, journal.short_name + ": " + *refused);
      }
    }
    auto duplicate = storage_.add_journals(*added);
    if (!duplicate) return storage_failure(duplicate.failure());
    if (*duplicate) return text(409, "duplicate: " + **duplicate);
    // Told only after the storage has accepted the journals, so that the harvester does not look
    // at the old list.
    harvester_.journals_changed();
    auto journals = storage_.journals();
    if (!journals) return storage_failure(journals.failure());
    return json_reply(201, "{\"added\":" + std::to_string(added->size()) + ",\"total\":" +
                               std::to_string(journals->size()) + "}");
  }

  Reply delete_journal(const std::string& short_name) const {
    auto found = storage_.delete_journal(short_name);
    if (!found) return storage_failure(found.failure());
    if (!*found) return text(404, "no journal with short_name " + short_name);
    return text(200, "Removed " + short_name);
  }

  Reply latest_release() const {
    auto latest = platform::read_file(root_ / "releases" / "latest.json");
    if (!latest) return text(404, "no release published");
    return json_reply(200, std::move(latest).value());
  }

  // The name is checked before the file system is asked. This matters because joining a path with
  // an absolute one, such as "/x", drops the root altogether. A bad name, a folder and an
  // unreadable file get the same 404.
  Reply release_file(const std::string& name) const {
    fs::path path = root_ / "releases" / name;
    std::error_code error;
    if (!is_safe_segment(name) || !fs::is_regular_file(path, error)) return text(404, "no such file");
    auto bytes = platform::read_file(path);
    if (!bytes) return text(404, "no such file");
    return reply_of(200, std::move(bytes).value(), "application/octet-stream");
  }

  // One journal's feed, or every journal's when `short_name` is empty.
  Reply feed(const std::string& short_name, const httplib::Request& request) const {
    if (auto refused = refuse_long("short_name", short_name)) return *refused;
    std::string title = "All journals";
    if (!short_name.empty()) {
      auto journals = storage_.journals();
      if (!journals) return storage_failure(journals.failure());
      auto found = std::find_if(journals->begin(), journals->end(),
                                [&](const JournalConfig& journal) { return journal.short_name == short_name; });
      if (found == journals->end()) return text(404, "no journal with short_name " + short_name);
      // A journal without a display name is titled by its short_name.
      title = found->name.empty() ? found->short_name : found->name;
    }
    auto articles = storage_.articles(short_name, short_name.empty() ? kAllJournalsFeedEntries : kJournalFeedEntries);
    if (!articles) return storage_failure(articles.failure());
    std::string id = "urn:lumenor-companion:feeds" + (short_name.empty() ? "" : ":" + short_name);
    // The validators move when the entries change, deletions included, and only then.
    auto modified = storage_.feed_changed_at(short_name, entity_tag(atom_feed(title, id, *articles, Timestamp{})));
    if (!modified) return storage_failure(modified.failure());
    std::string body = atom_feed(title, id, *articles, *modified);
    Reply reply = reply_of(200, "", "application/atom+xml; charset=utf-8");
    std::string etag = entity_tag(body);
    reply.headers.emplace("ETag", etag);
    reply.headers.emplace("Last-Modified", http_date(*modified));
    reply.headers.emplace("Cache-Control", "max-age=" + std::to_string(settings_.harvest.every.count()));
    // The headers are already set at this point, so a 304 carries the same validators and cache
    // lifetime as a 200. Clearing the content type makes Impl::answer leave out the body.
    if (still_current(request, etag, *modified)) {
      reply.status = 304;
      reply.content_type.clear();
    } else {
      reply.body = std::move(body);
    }
    return reply;
  }

  // Waits a moment for the harvest; a longer one answers 202 and goes on.
  Reply harvest(const std::string& short_name) const {
    if (auto refused = refuse_long("short_name", short_name)) return *refused;
    if (!short_name.empty()) {
      auto journals = storage_.journals();
      if (!journals) return storage_failure(journals.failure());
      if (std::none_of(journals->begin(), journals->end(),
                       [&](const JournalConfig& journal) { return journal.short_name == short_name; })) {
        return text(404, "no journal with short_name " + short_name);
      }
    }
    // The order of the next three checks matters: a stopping server and an unfinished harvest are
    // dealt with before the reports are looked at, since missing reports are answered as an
    // unknown journal.
    auto outcome = harvester_.harvest_now(short_name, settings_.harvest_reply_within);
    if (outcome.stopping) return text(503, "the server is stopping");
    if (!outcome.ended) return text(202, "Harvesting; GET /harvest/status shows how far it got\n");
    if (!outcome.reports) return text(404, "no journal with short_name " + short_name);
    bool failed = false;
    std::string lines = harvest_lines(*outcome.reports, failed);
    // The status is 502 if any journal failed, while the text still lists the ones that succeeded.
    return text(failed ? 502 : 200, lines);
  }

  Reply harvest_status() const {
    std::size_t waiting = 0;
    auto progress = harvester_.progress(waiting);
    return json_reply(200, progress_json(progress, waiting));
  }

  // Ready when the database answers and the server is not stopping.
  Reply readiness(bool stopping) const {
    // Checked first, so a stopping server answers without a trip to the database. The journal list
    // read next only proves that the database answers; its contents are not used.
    if (stopping) return text(503, "stopping\n");
    auto journals = storage_.journals();
    if (!journals) return text(503, "storage failed: " + journals.failure().full() + "\n");
    return text(200, "ready\n");
  }

 private:
  fs::path root_;
  const ServerSettings& settings_;
  Storage& storage_;
  Harvester& harvester_;
};

}  // namespace

// Gives nothing when the platform names no data folder; the caller must then get one from
// elsewhere.
std::optional<fs::path> default_data_dir() {
  // The program's own folder is <data home>/lumenor; this one sits beside it.
  auto program_dir = platform::data_dir();
  if (!program_dir) return std::nullopt;
  return program_dir->parent_path() / "lumenor-companion";
}

struct Server::Impl {
  // The parameter has been moved from by the time http is built, hence this->settings. That member
  // is declared before http, so it is already filled.
  explicit Impl(ServerSettings settings)
      : settings(std::move(settings)), http(this->settings.limits, this->settings.log) {}

  // Handlers run on the server's threads at once; the storage does its own locking.
  static httplib::Server::Handler answer(std::function<Reply(const httplib::Request&)> handle) {
    return [handle = std::move(handle)](const httplib::Request& request, httplib::Response& response) {
      Reply reply = handle(request);
      response.status = reply.status;
      for (auto& [name, value] : reply.headers) response.set_header(name.c_str(), value);
      if (!reply.content_type.empty()) response.set_content(reply.body, reply.content_type);
    };
  }

  // Who may call. Without accounts, bound to loopback, everyone is the
  // machine's one user. Otherwise the request names its user by a token,
  // and some requests need an administrator.
  std::variant<Caller, Reply> authorize(const httplib::Request& request, Needs needs) const {
    auto accounts = storage->has_users();
    if (!accounts) return storage_failure(accounts.failure());
    if (!open_to_network && !*accounts) return Caller{};
    Reply refused = text(401, "this companion needs a token: ask its operator for one and enter it in Settings");
    refused.headers.emplace("WWW-Authenticate", "Bearer realm=\"lumenor-companion\"");
    const std::string header = request.get_header_value("Authorization");
    constexpr std::string_view kScheme = "Bearer ";
    // The size check demands at least one character after the seven of "Bearer ". A missing header
    // reads as an empty string and fails here too. The scheme's letter case does not matter, as
    // HTTP prescribes.
    if (header.size() <= kScheme.size() || !equals_ignoring_ascii_case(header.substr(0, kScheme.size()), kScheme)) {
      return refused;
    }
    // Looked up by its hash: timing can tell only about hashes, which say nothing of a token.
    auto user = storage->user_with_token(token_hash(trim(std::string_view(header).substr(kScheme.size()))));
    if (!user) return storage_failure(user.failure());
    if (!*user) {
      refused.body = "the token is not valid";
      return refused;
    }
    if (needs == Needs::Administrator && !(*user)->admin) {
      return text(403, "only an administrator may change the journals or start a harvest");
    }
    return Caller{std::move(*user)};
  }

  // Wraps a handler so that it runs only once authorize has let the caller in; a refusal becomes
  // the reply and handle is not called. The lambda keeps this, so the Impl must outlive the HTTP
  // server's handlers.
  httplib::Server::Handler answer_to(Needs needs, std::function<Reply(const httplib::Request&, const Caller&)> handle) {
    return answer([this, needs, handle = std::move(handle)](const httplib::Request& request) {
      auto caller = authorize(request, needs);
      if (auto* refused = std::get_if<Reply>(&caller)) return std::move(*refused);
      return handle(request, std::get<Caller>(caller));
    });
  }

  void add_routes() {
    // matches[0] would be the whole path; [1] is the part the route put in parentheses. Since (.+)
    // also takes slashes, "/sync/a/b" gives the key "a/b".
    auto key = [](const httplib::Request& request) { return std::string(request.matches[1]); };
    auto user = [&](std::function<Reply(const httplib::Request&, const Caller&)> handle) {
      return answer_to(Needs::User, std::move(handle));
    };
    // For handlers that act the same for each administrator, so the caller is dropped after the
    // check.
    auto admin = [&](std::function<Reply(const httplib::Request&)> handle) {
      return answer_to(Needs::Administrator, [handle = std::move(handle)](const auto& r, const Caller&) {
        return handle(r);
      });
    };
    http.Post(R"(/sync/(.+))", user([&](const auto& r, const Caller& c) { return store->push_sync(key(r), r.body, c); }));
    http.Get(R"(/sync/(.+))", user([&](const auto& r, const Caller& c) { return store->pull_sync(key(r), c); }));
    http.Post("/notion/push", user([&](const auto& r, const Caller&) { return store->push_to_notion(r.body); }));
    http.Get(R"(/notion/user/(.+))", user([&](const auto& r, const Caller&) { return store->check_notion_user(key(r)); }));
    http.Get("/config/journals", user([&](const auto&, const Caller&) { return store->list_journals(); }));
    http.Post("/config/journals", admin([&](const auto& r) { return store->add_journals(r.body); }));
    http.Delete(R"(/config/journals/(.+))", admin([&](const auto& r) { return store->delete_journal(key(r)); }));
    // Open to all: feeds are what readers subscribe to, releases what every program asks for.
    // "latest" first: routes are tried in the order they were added.
    http.Get("/releases/latest", answer([&](const auto&) { return store->latest_release(); }));
    http.Get(R"(/releases/(.+))", answer([&](const auto& r) { return store->release_file(key(r)); }));
    http.Get("/feeds", answer([&](const auto& r) { return store->feed("", r); }));
    http.Get(R"(/feeds/(.+))", answer([&](const auto& r) { return store->feed(key(r), r); }));
    http.Post("/harvest", admin([&](const auto&) { return store->harvest(""); }));
    http.Get("/harvest/status", user([&](const auto&, const Caller&) { return store->harvest_status(); }));
    // Differs from /harvest/status by its method, so a journal called "status" can still be
    // harvested.
    http.Post(R"(/harvest/(.+))", admin([&](const auto& r) { return store->harvest(key(r)); }));
    // Open to all: what a monitor or a load balancer asks.
    http.Get("/healthz", answer([](const auto&) { return text(200, "ok\n"); }));
    http.Get("/readyz", answer([&](const auto&) { return store->readiness(stopping); }));
  }

  // Takes the data folder's lock, clears the temporary files that interrupted
  // writes of the older layout left, and opens what the server keeps.
  Outcome<Unit> open_data() {
    const fs::path& root = settings.data_dir;
    for (const fs::path& folder : {root, root / "releases"}) {
      std::error_code error;
      fs::create_directories(folder, error);
      if (error) return Failure::of("cannot create " + folder.string() + ": " + error.message());
    }
    // Two servers on one folder would each pace the same sources as if alone.
    instance_lock = platform::FileLock::try_lock(root / "companion.lock");
    if (!instance_lock) return Failure::of("another server is using " + root.string() + " (companion.lock)");
    for (const fs::path& folder : {root, root / "sync", root / "notion"}) platform::remove_stale_temporary_files(folder);
    // Even with PostgreSQL the data folder stays in use, for the lock, the releases and
    // notion_users.txt.
    auto opened = settings.database ? open_postgres_storage(*settings.database) : open_sqlite_storage(root);
    if (!opened) return std::move(opened).failure();
    storage = std::move(opened).value();
    HarvestSettings harvest = settings.harvest;
    // The callback is set on a copy, so the settings that Store refers to stay as they were given.
    harvest.reported = [this](const HarvestReport& report) { log_line(settings.log, "harvest " + loggable_text(report_line(report))); };
    harvester = std::make_unique<Harvester>(*storage, std::move(harvest));
    // Built last, because it holds references to the storage and the harvester created above.
    store.emplace(settings, *storage, *harvester);
    return Unit{};
  }

  // The order of the members is also the order of their lifetimes, since they are destroyed from
  // the bottom up: the HTTP server goes before the store, the store before the harvester, the
  // harvester before the storage, and the folder's lock is released after all of these.
  ServerSettings settings;
  std::optional<platform::FileLock> instance_lock;
  std::unique_ptr<Storage> storage;
  std::unique_ptr<Harvester> harvester;
  std::optional<Store> store;
  GuardedHttpServer http;
  // Bound to an address other machines reach: every request but feeds and releases needs a token.
  bool open_to_network = false;
  // Written by stop() on one thread while /readyz reads it on others, hence atomic.
  std::atomic<bool> stopping{false};
};

Server::Server(ServerSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) { impl_->add_routes(); }

// Defined here, where Impl is complete, because the unique_ptr needs the whole type to delete it.
Server::~Server() = default;

// Opens the data before the port, so no request can arrive while the store is missing.
Outcome<int> Server::open(const std::string& host, int port) {
  if (auto opened = impl_->open_data(); !opened) return std::move(opened).failure();
  // Must be set before serving starts: authorize reads this plain bool on the server's threads,
  // and nothing guards a later change.
  impl_->open_to_network = !is_loopback_host(host);
  auto bound = impl_->http.listen_on(host, port);
  if (!bound) {
    return Failure::of("cannot listen on " + host + ":" + std::to_string(port) + " (in use, or not an address here: " +
                       bound.failure().full() + ")");
  }
  return bound;
}

bool Server::serve() { return impl_->http.serve(); }

void Server::stop() {
  // Set first, so that /readyz reports 503 while the rest winds down. The harvester is null if
  // open() never got that far. It stops before the HTTP server does, which leaves the server up to
  // send the 503 that harvest() gives when it learns of the stop.
  impl_->stopping = true;
  if (impl_->harvester) impl_->harvester->stop();
  impl_->http.halt();
}

bool Server::running() const { return impl_->http.serving(); }

}  // namespace lumenor::companion
