#include "companion/server.h"

#include <sys/socket.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <rapidjson/reader.h>

#include "models/companion_json.h"
#include "models/json_io.h"
#include "models/records.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "text/utf8.h"

namespace lumenor::companion {
namespace {

namespace fs = std::filesystem;

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "text/plain; charset=utf-8";
};

Reply text(int status, std::string body) { return Reply{status, std::move(body)}; }
Reply json_reply(int status, std::string body) { return Reply{status, std::move(body), "application/json"}; }

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xF];
  }
  return out;
}

// A release file name that stays inside releases/: one plain segment.
bool is_safe_segment(std::string_view name) {
  return !name.empty() && name.front() != '.' && name.find_first_of(std::string_view("/\\\0", 3)) == name.npos;
}

// The guid and title a Notion push must carry; other keys are kept as sent.
struct PushHead {
  std::string guid;
  std::string title;
};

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
  fields.require(0, in.last_offset());
  fields.require(1, in.last_offset());
  return head;
}

// Writes numbers as they were written (the base class would quote them).
struct VerbatimNumberWriter : rapidjson::Writer<rapidjson::StringBuffer> {
  using Writer::Writer;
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
  reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag>(stream, writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

class Store {
 public:
  explicit Store(fs::path root) : root_(std::move(root)) {}

  Outcome<Unit> create_folders() const {
    for (const fs::path& folder : {root_ / "sync", root_ / "notion", root_ / "releases"}) {
      std::error_code error;
      fs::create_directories(folder, error);
      if (error) return Failure::of("cannot create " + folder.string() + ": " + error.message());
    }
    return Unit{};
  }

  Reply push_sync(const std::string& key, const std::string& body) const {
    if (auto refused = refuse_long_key(key)) return *refused;
    auto payload = from_json<SyncPayload>(body);
    if (!payload) return text(400, payload.failure().full());
    std::optional<std::string> alias;
    if (payload->user && !payload->user->empty() && *payload->user != key) alias = *payload->user;
    if (alias) {
      if (auto refused = refuse_long_key(*alias)) return *refused;
    }
    payload->last_updated = to_rfc3339(Timestamp::now());
    payload->updated_by = key;
    std::string document = to_json(*payload);
    if (!platform::replace_file(sync_path(key), document) ||
        (alias && !platform::replace_file(sync_path(*alias), document))) {
      return text(500, "could not store the document");
    }
    return text(200, alias ? "Stored under " + key + " and " + *alias : "Stored under " + key);
  }

  Reply pull_sync(const std::string& key) const {
    if (auto refused = refuse_long_key(key)) return *refused;
    auto document = platform::read_file(sync_path(key));
    if (!document) return text(404, "nothing stored under " + key);
    return json_reply(200, std::move(document).value());
  }

  Reply push_to_notion(const std::string& body) const {
    auto head = json::read_text<PushHead>(body, [](json::Cursor& in) { return json::read_whole(in, read_push_head); });
    if (!head) return text(400, head.failure().full());
    fs::path log = root_ / "notion" / "pushed.jsonl";
    auto previous = platform::read_file(log);
    std::string lines = previous ? std::move(previous).value() : std::string();
    lines += compact(body);
    lines += '\n';
    if (!platform::replace_file(log, lines)) return text(500, "could not log the article");
    return text(200, "Saved locally: " + head->title);
  }

  Reply check_notion_user(const std::string& name) const {
    auto names = platform::read_file(root_ / "notion_users.txt");
    if (names) {
      std::string_view rest = *names;
      while (!rest.empty()) {
        std::size_t end = std::min(rest.find('\n'), rest.size());
        std::string_view line = trim(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (!line.empty() && line.front() != '#' && line == name) return text(200, name);
      }
    }
    return text(404, "no Notion user named " + name);
  }

  Reply list_journals() const {
    auto journals = load_journals();
    if (!journals) return text(500, journals.failure().full());
    return json_reply(200, to_json(*journals));
  }

  Reply add_journals(const std::string& body) const {
    auto added = journals_from_json(body);
    if (!added) return text(400, added.failure().full());
    auto journals = load_journals();
    if (!journals) return text(500, journals.failure().full());
    std::set<std::string, std::less<>> names;
    for (const auto& journal : *journals) names.insert(journal.short_name);
    for (const auto& journal : *added) {
      if (trim(journal.short_name).empty()) return text(400, "every journal needs a short_name");
      if (!names.insert(journal.short_name).second) return text(409, "duplicate: " + journal.short_name);
    }
    journals->insert(journals->end(), added->begin(), added->end());
    if (!save_journals(*journals)) return text(500, "could not store the journals");
    return json_reply(201, "{\"added\":" + std::to_string(added->size()) + ",\"total\":" +
                               std::to_string(journals->size()) + "}");
  }

  Reply delete_journal(const std::string& short_name) const {
    auto journals = load_journals();
    if (!journals) return text(500, journals.failure().full());
    if (std::erase_if(*journals, [&](const JournalConfig& j) { return j.short_name == short_name; }) == 0) {
      return text(404, "no journal with short_name " + short_name);
    }
    if (!save_journals(*journals)) return text(500, "could not store the journals");
    return text(200, "Removed " + short_name);
  }

  Reply latest_release() const {
    auto latest = platform::read_file(root_ / "releases" / "latest.json");
    if (!latest) return text(404, "no release published");
    return json_reply(200, std::move(latest).value());
  }

  Reply release_file(const std::string& name) const {
    fs::path path = root_ / "releases" / name;
    std::error_code error;
    if (!is_safe_segment(name) || !fs::is_regular_file(path, error)) return text(404, "no such file");
    auto bytes = platform::read_file(path);
    if (!bytes) return text(404, "no such file");
    return Reply{200, std::move(bytes).value(), "application/octet-stream"};
  }

 private:
  static std::optional<Reply> refuse_long_key(const std::string& key) {
    if (key.size() <= kMaxKeyBytes) return std::nullopt;
    return text(400, "key longer than " + std::to_string(kMaxKeyBytes) + " bytes");
  }

  fs::path sync_path(const std::string& key) const { return root_ / "sync" / (hex(key) + ".json"); }
  fs::path journals_path() const { return root_ / "journals.json"; }

  Outcome<std::vector<JournalConfig>> load_journals() const {
    auto stored = platform::read_file(journals_path());
    if (!stored) return std::vector<JournalConfig>{};
    auto journals = journals_from_json(*stored);
    if (!journals) return std::move(journals).failure().context("journals.json");
    return journals;
  }

  bool save_journals(const std::vector<JournalConfig>& journals) const {
    return platform::replace_file(journals_path(), to_json(journals));
  }

  fs::path root_;
};

}  // namespace

std::optional<fs::path> default_data_dir() {
  // The program's own folder is <data home>/lumenor; this one sits beside it.
  auto program_dir = platform::data_dir();
  if (!program_dir) return std::nullopt;
  return program_dir->parent_path() / "lumenor-companion";
}

struct Server::Impl {
  explicit Impl(fs::path data_dir) : store(std::move(data_dir)) {}

  // Every handler runs under one lock: the server's threads never touch the
  // files at the same time.
  httplib::Server::Handler guarded(std::function<Reply(const httplib::Request&)> handle) {
    return [this, handle = std::move(handle)](const httplib::Request& request, httplib::Response& response) {
      Reply reply;
      {
        std::lock_guard lock(mutex);
        reply = handle(request);
      }
      response.status = reply.status;
      response.set_content(reply.body, reply.content_type);
    };
  }

  void add_routes() {
    auto key = [](const httplib::Request& request) { return std::string(request.matches[1]); };
    http.Post(R"(/sync/(.+))", guarded([&](const auto& r) { return store.push_sync(key(r), r.body); }));
    http.Get(R"(/sync/(.+))", guarded([&](const auto& r) { return store.pull_sync(key(r)); }));
    http.Post("/notion/push", guarded([&](const auto& r) { return store.push_to_notion(r.body); }));
    http.Get(R"(/notion/user/(.+))", guarded([&](const auto& r) { return store.check_notion_user(key(r)); }));
    http.Get("/config/journals", guarded([&](const auto&) { return store.list_journals(); }));
    http.Post("/config/journals", guarded([&](const auto& r) { return store.add_journals(r.body); }));
    http.Delete(R"(/config/journals/(.+))", guarded([&](const auto& r) { return store.delete_journal(key(r)); }));
    // "latest" first: routes are tried in the order they were added.
    http.Get("/releases/latest", guarded([&](const auto&) { return store.latest_release(); }));
    http.Get(R"(/releases/(.+))", guarded([&](const auto& r) { return store.release_file(key(r)); }));
  }

  Store store;
  httplib::Server http;
  std::mutex mutex;
  std::atomic<bool> serving{false};
  std::atomic<bool> stop_requested{false};
};

Server::Server(fs::path data_dir) : impl_(std::make_unique<Impl>(std::move(data_dir))) {
  impl_->http.set_payload_max_length(kMaxBodyBytes);
  // The library's default, SO_REUSEPORT, would let a second server share a
  // port already in use; SO_REUSEADDR only allows a quick restart.
  impl_->http.set_socket_options([](int socket) {
    int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  impl_->add_routes();
}

Server::~Server() = default;

Outcome<int> Server::open(const std::string& host, int port) {
  if (auto created = impl_->store.create_folders(); !created) return std::move(created).failure();
  int bound = port == 0 ? impl_->http.bind_to_any_port(host) : (impl_->http.bind_to_port(host, port) ? port : -1);
  if (bound < 0) {
    return Failure::of("cannot listen on " + host + ":" + std::to_string(port) + " (in use, or not an address here)");
  }
  return bound;
}

bool Server::serve() {
  impl_->serving = true;
  bool ok = impl_->stop_requested || impl_->http.listen_after_bind();
  impl_->serving = false;
  return ok;
}

void Server::stop() {
  // Stopping before the accept loop runs does nothing, so wait for it: either
  // serve() sees the request before listening, or this sees it serving.
  impl_->stop_requested = true;
  while (impl_->serving && !impl_->http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl_->http.stop();
}

bool Server::running() const { return impl_->http.is_running(); }

}  // namespace lumenor::companion
