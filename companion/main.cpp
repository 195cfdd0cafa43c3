// lumenor-companion: the companion server for one machine.

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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
    "       lumenor-companion user add [--admin] NAME | user token NAME | user remove NAME | user list\n"
    "                         [--data DIR]\n"
    "       lumenor-companion backup FILE [--data DIR]\n";

struct Options {
  std::string host = "127.0.0.1";
  int port = 8765;
  std::optional<std::filesystem::path> data_dir;
  lumenor::companion::ConnectionLimits limits;
  lumenor::companion::HarvestSettings harvest;
  std::string notion_api{lumenor::companion::kNotionApi};
};

// A whole decimal number from `low` to `high`.
std::optional<long> parse_number(std::string_view text, long low, long high) {
  long number = -1;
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
    } else if (flag == "--data" && !value.empty()) {
      options.data_dir = std::filesystem::path(value);
    } else {
      return std::nullopt;
    }
  }
  return options;
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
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
    return lumenor::companion::run_user_command({argv + 2, argv + argc}, lumenor::companion::default_data_dir());
  }
  const bool backup = argc >= 3 && std::string_view(argv[1]) == "backup";
  auto options = backup ? parse_arguments(argc - 2, argv + 2) : parse_arguments(argc, argv);
  if (!options || (backup && argv[2][0] == '\0')) {
    std::fputs(kUsage, stderr);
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
  lumenor::companion::Server server(std::move(settings));
  // Before the server starts any thread, so only the watcher receives them.
  lumenor::platform::watch_termination_signals([&server] { server.stop(); });
  auto port = server.open(options->host, options->port);
  if (!port) {
    std::fprintf(stderr, "lumenor-companion: %s\n", port.failure().full().c_str());
    return 1;
  }
  std::printf("Listening on http://%s:%d\n", options->host.c_str(), *port);
  if (notion.configured()) std::printf("Notion pushes go to database %s\n", notion.database_id.c_str());
  if (!lumenor::companion::is_loopback_host(options->host)) {
    std::fputs("lumenor-companion: other machines reach this address, so every request but feeds and releases "
               "needs a user's token (lumenor-companion user add NAME)\n",
               stderr);
  }
  std::fflush(stdout);
  return server.serve() ? 0 : 1;
}
