// lumenor-companion: the companion server for one machine, or one of
// several processes of a group on a shared PostgreSQL database.

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/backup.h"
#include "companion/server.h"
#include "companion/users.h"
#include "platform/signals.h"

namespace {

constexpr const char* kUsage =
    "usage: lumenor-companion [--host HOST] [--port PORT] [--data DIR]\n"
    "                         [--request-deadline SECONDS] [--per-client REQUESTS]\n"
    "                         [--harvest-every SECONDS] [--mailto ADDRESS] [--notion-api URL]\n"
    "                         [--allow-host HOST]... [--credential-variable NAME]...\n"
    "                         [--database postgresql://...] [--database-connections N]\n"
    "                         [--harvest-lease SECONDS]\n"
    "       lumenor-companion --data DIR --copy-to postgresql://...\n"
    "       lumenor-companion user add [--admin] NAME | user token NAME | user remove NAME | user list\n"
    "                         [--data DIR] [--database postgresql://...]\n"
    "       lumenor-companion backup FILE [--data DIR]\n"
    "The database may also come from LUMENOR_COMPANION_DATABASE.\n";

struct Options {
  std::string host = "127.0.0.1";
  int port = 8765;
  std::optional<std::filesystem::path> data_dir;
  lumenor::companion::ConnectionLimits limits;
  lumenor::companion::HarvestSettings harvest;
  std::string notion_api{lumenor::companion::kNotionApi};
  std::string database_url;
  std::size_t database_connections = 8;
  std::string copy_to;
};

// A whole decimal number from `low` to `high`.
std::optional<long> parse_number(std::string_view text, long low, long high) {
  long number = -1;
  // from_chars takes no leading space or plus sign and stops at the first character it cannot use,
  // so the end check is needed: "80a" would otherwise read as 80. "-5" parses but falls below the
  // lower bounds used here, and a number too large for long comes back as an error.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size() || number < low || number > high) return std::nullopt;
  return number;
}

// The options, or nothing when the command line is not understood.
std::optional<Options> parse_arguments(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; i += 2) {
    std::string_view flag = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    std::string_view value = argv[i + 1];
    if (flag == "--host" && !value.empty()) {
      options.host = value;
    } else if (flag == "--port") {
      auto port = parse_number(value, 0, 65535);
      if (!port) return std::nullopt;
      options.port = static_cast<int>(*port);
    } else if (flag == "--request-deadline") {
      auto seconds = parse_number(value, 1, 86400);
      if (!seconds) return std::nullopt;
      options.limits.request_deadline = std::chrono::seconds(*seconds);
    } else if (flag == "--harvest-every") {
      auto seconds = parse_number(value, 0, 365L * 86400);
      if (!seconds) return std::nullopt;
      options.harvest.every = std::chrono::seconds(*seconds);
    } else if (flag == "--mailto" && !value.empty()) {
      options.harvest.mailto = value;
    } else if (flag == "--allow-host" && !value.empty()) {
      options.harvest.outbound.allowed_hosts.emplace_back(value);
    } else if (flag == "--credential-variable" && !value.empty()) {
      options.harvest.outbound.credential_variables.emplace_back(value);
    } else if (flag == "--notion-api" && !value.empty()) {
      options.notion_api = value;
    } else if (flag == "--per-client") {
      auto connections = parse_number(value, 1, 1024);
      if (!connections) return std::nullopt;
      options.limits.per_client = static_cast<std::size_t>(*connections);
    } else if (flag == "--database" && !value.empty()) {
      options.database_url = value;
    } else if (flag == "--copy-to" && !value.empty()) {
      options.copy_to = value;
    } else if (flag == "--database-connections") {
      auto connections = parse_number(value, 1, 1000);
      if (!connections) return std::nullopt;
      options.database_connections = static_cast<std::size_t>(*connections);
    } else if (flag == "--harvest-lease") {
      auto seconds = parse_number(value, 1, 86400);
      if (!seconds) return std::nullopt;
      options.harvest.lease_period = std::chrono::seconds(*seconds);
    } else if (flag == "--data" && !value.empty()) {
      options.data_dir = std::filesystem::path(value);
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// An unset variable and an empty one read the same.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The PostgreSQL settings for `url`, or why it is no database URL (with
// its password hidden).
std::optional<lumenor::companion::PostgresSettings> database_of(const std::string& url, std::size_t connections) {
  if (!lumenor::companion::is_postgres_url(url)) {
    std::fprintf(stderr, "lumenor-companion: %s is no postgresql:// URL\n",
                 lumenor::companion::redact_password(url).c_str());
    return std::nullopt;
  }
  lumenor::companion::PostgresSettings settings;
  settings.url = url;
  settings.pool_size = connections;
  return settings;
}

// `--data DIR --copy-to URL`: the SQLite database into an empty PostgreSQL one.
int copy_to(const Options& options) {
  auto database = database_of(options.copy_to, 1);
  if (!database) return 2;
  auto snapshot = lumenor::companion::read_sqlite_snapshot(*options.data_dir);
  if (!snapshot) {
    std::fprintf(stderr, "lumenor-companion: %s\n", snapshot.failure().full().c_str());
    return 1;
  }
  auto counts = lumenor::companion::copy_to_postgres(*snapshot, *database);
  if (!counts) {
    std::fprintf(stderr, "lumenor-companion: nothing copied: %s\n", counts.failure().full().c_str());
    return 1;
  }
  std::printf("Copied to %s: %s\n", lumenor::companion::redact_password(database->url).c_str(),
              counts->sentence().c_str());
  return 0;
}

}  // namespace

// lumenor-companion backup FILE [--data DIR]: a copy of the database while the server runs.
int back_up(const std::filesystem::path& data_dir, const char* destination) {
  auto pages = lumenor::companion::back_up_database(data_dir, destination);
  if (!pages) {
    std::fprintf(stderr, "lumenor-companion: backup failed: %s\n", pages.failure().full().c_str());
    return 1;
  }
  std::printf("Backed up %s to %s (%d pages)\n", (data_dir / "companion.db").c_str(), destination, *pages);
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "user") {
    std::vector<std::string_view> arguments;
    std::string url = environment("LUMENOR_COMPANION_DATABASE");
    for (int i = 2; i < argc; ++i) {
      if (std::string_view(argv[i]) == "--database" && i + 1 < argc) {
        url = argv[++i];
      } else {
        arguments.emplace_back(argv[i]);
      }
    }
    std::optional<lumenor::companion::PostgresSettings> database;
    if (!url.empty() && !(database = database_of(url, 1))) return 2;
    return lumenor::companion::run_user_command(arguments, lumenor::companion::default_data_dir(), database);
  }
  const bool backup = argc >= 3 && std::string_view(argv[1]) == "backup";
  auto options = backup ? parse_arguments(argc - 2, argv + 2) : parse_arguments(argc, argv);
  if (!options || (backup && argv[2][0] == '\0')) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (!options->copy_to.empty()) {
    if (!options->data_dir) {
      std::fputs("lumenor-companion: --copy-to needs --data DIR, the folder whose database is copied\n", stderr);
      return 2;
    }
    return copy_to(*options);
  }
  if (options->database_url.empty()) options->database_url = environment("LUMENOR_COMPANION_DATABASE");
  std::optional<lumenor::companion::PostgresSettings> database;
  if (!options->database_url.empty() && !(database = database_of(options->database_url, options->database_connections))) {
    return 2;
  }
  if (!options->data_dir) options->data_dir = lumenor::companion::default_data_dir();
  if (!options->data_dir) {
    std::fputs("lumenor-companion: cannot tell where the home folder is; pass --data DIR\n", stderr);
    return 1;
  }
  if (backup) return back_up(*options->data_dir, argv[2]);

  // Secrets come from the environment only, never from the command line.
  lumenor::companion::NotionSettings notion;
  notion.token = environment("LUMENOR_NOTION_TOKEN");
  notion.database_id = environment("LUMENOR_NOTION_DATABASE");
  notion.api_base = options->notion_api;
  if (options->harvest.mailto.empty()) options->harvest.mailto = environment("LUMENOR_CROSSREF_MAILTO");
  lumenor::companion::ServerSettings settings;
  settings.data_dir = *options->data_dir;
  settings.limits = options->limits;
  settings.harvest = options->harvest;
  settings.notion = notion;
  settings.database = database;
  lumenor::companion::Server server(std::move(settings));
  // Before the server starts any thread, so only the watcher receives them.
  lumenor::platform::watch_termination_signals([&server] { server.stop(); });
  auto port = server.open(options->host, options->port);
  if (!port) {
    std::fprintf(stderr, "lumenor-companion: %s\n", port.failure().full().c_str());
    return 1;
  }
  std::printf("Listening on http://%s:%d\n", options->host.c_str(), *port);
  if (database) std::printf("Database %s\n", lumenor::companion::redact_password(database->url).c_str());
  if (notion.configured()) std::printf("Notion pushes go to database %s\n", notion.database_id.c_str());
  if (!lumenor::companion::is_loopback_host(options->host)) {
    std::fputs("lumenor-companion: other machines reach this address, so every request but feeds and releases "
               "needs a user's token (lumenor-companion user add NAME)\n",
               stderr);
  }
  std::fflush(stdout);
  return server.serve() ? 0 : 1;
}
