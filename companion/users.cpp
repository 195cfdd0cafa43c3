/*
 * Carries out the operator's user commands and supplies the token, hash, host and name helpers
 * that go with them. The arguments are first parsed into one checked command, and only then is a
 * storage opened, PostgreSQL when its settings are given and SQLite in a data folder otherwise.
 * The command then runs against the common storage interface. A token's text goes only to standard
 * output, while the storage receives its hash.
 */
#include "companion/users.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>

#include <cstdio>

#include "companion/server.h"
#include "companion/storage.h"
#include "models/timestamp.h"

namespace lumenor::companion {
namespace {

constexpr const char* kUserUsage =
    "usage: lumenor-companion user add [--admin] NAME [--data DIR]\n"
    "       lumenor-companion user token NAME [--data DIR]\n"
    "       lumenor-companion user remove NAME [--data DIR]\n"
    "       lumenor-companion user list [--data DIR]\n";

std::string hex(const unsigned char* bytes, std::size_t size) {
  // sodium_bin2hex also writes a terminating NUL, so the buffer needs one character more than the
  // digits: 32 bytes take 65, and 64 remain once the NUL is popped.
  std::string text(size * 2 + 1, '\0');
  sodium_bin2hex(text.data(), text.size(), bytes, size);
  text.pop_back();
  return text;
}

struct UserCommand {
  // A view into the caller's arguments, which must outlive the command; the name is a copy.
  std::string_view action;
  std::string name;
  bool admin = false;
  std::optional<std::filesystem::path> data_dir;
};

std::optional<UserCommand> parse_user_command(const std::vector<std::string_view>& arguments) {
  UserCommand command;
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == "--admin") {
      command.admin = true;
    } else if (arguments[i] == "--data" && i + 1 < arguments.size() && !arguments[i + 1].empty()) {
      // The increment consumes the folder along with its flag, so it isn't counted among the
      // words. A repeated flag replaces the earlier folder.
      command.data_dir = std::filesystem::path(arguments[++i]);
    } else {
      words.push_back(arguments[i]);
    }
  }
  if (words.empty()) return std::nullopt;
  command.action = words[0];
  const bool named = command.action == "add" || command.action == "token" || command.action == "remove";
  // "token alice" has the two words a named action needs; "list alice" has one too many and is
  // refused.
  if (named ? words.size() != 2 : (command.action != "list" || words.size() != 1)) return std::nullopt;
  if (command.admin && command.action != "add") return std::nullopt;
  if (named) command.name = words[1];
  return command;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "lumenor-companion: %s\n", message.c_str());
  return 1;
}

// The token goes alone to standard output, so that a script can take it.
void print_token(const std::string& token, const std::string& notice) {
  std::fprintf(stderr, "%s\n", notice.c_str());
  std::printf("%s\n", token.c_str());
  std::fflush(stdout);
}

int run(const UserCommand& command, Storage& storage) {
  if (command.action == "list") {
    auto users = storage.users();
    if (!users) return fail(users.failure().full());
    for (const auto& user : *users) {
      std::printf("%s%s\n", user.name.c_str(), user.admin ? " (administrator)" : "");
    }
    return 0;
  }
  if (command.action == "remove") {
    auto removed = storage.remove_user(command.name);
    if (!removed) return fail(removed.failure().full());
    // Two layers of result: an Outcome without a value means the storage failed, while a false
    // value means it answered and found no such user.
    if (!*removed) return fail("no user named " + command.name);
    std::fprintf(stderr, "Removed %s, its token and its sync documents.\n", command.name.c_str());
    return 0;
  }
  // Both remaining actions need a token. Whatever is neither list, remove nor token is treated as
  // add below, which relies on the parser having refused unknown actions.
  const std::string token = new_token();
  if (command.action == "token") {
    auto replaced = storage.replace_user_token(command.name, token_hash(token));
    if (!replaced) return fail(replaced.failure().full());
    if (!*replaced) return fail("no user named " + command.name);
    print_token(token, "New token for " + command.name + " (the old one no longer works); it is shown only now:");
    return 0;
  }
  if (auto refused = user_name_refusal(command.name)) return fail(*refused);
  auto added = storage.add_user({command.name, command.admin, token_hash(token), Timestamp::now()});
  if (!added) return fail(added.failure().full());
  if (*added == UserAdded::NameTaken) return fail("the name " + command.name + " is taken");
  print_token(token, "Added " + command.name + (command.admin ? ", an administrator" : "") +
                         ". The token, shown only now:");
  return 0;
}

}  // namespace

std::string new_token() {
  // A return of 1 means already initialised, so repeated calls are fine; only a negative value is
  // failure, and then no token may be made.
  if (sodium_init() < 0) std::abort();
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  return hex(bytes, sizeof bytes);
}

// Hashes the token's hex text, not the bytes behind it, with no key or salt. Equal tokens thus
// give equal hashes, which lets a user be looked up by hash.
std::string token_hash(std::string_view token) {
  unsigned char hash[crypto_generichash_BYTES];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(token.data()), token.size(), nullptr,
                     0);
  return hex(hash, sizeof hash);
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  std::string text(host);
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::optional<std::string> user_name_refusal(std::string_view name) {
  // Must come first, since front() and back() below are undefined on an empty view.
  if (name.empty()) return "a user needs a name";
  if (name.size() > kMaxKeyBytes) return "a name is at most " + std::to_string(kMaxKeyBytes) + " bytes";
  auto space = [](unsigned char c) { return c == ' ' || c == '\t'; };
  if (space(name.front()) || space(name.back())) return "a name neither starts nor ends with a space";
  // Unsigned, so that UTF-8 bytes from 0x80 up aren't taken for negative values and refused as
  // control characters.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return "a name holds no control characters";
  }
  return std::nullopt;
}

// Returns the exit status: 0 for success, 1 for a failure reported on standard error, 2 for a
// usage error.
int run_user_command(const std::vector<std::string_view>& arguments,
                     const std::optional<std::filesystem::path>& default_data_dir,
                     const std::optional<PostgresSettings>& database) {
  auto command = parse_user_command(arguments);
  if (!command) {
    std::fputs(kUserUsage, stderr);
    return 2;
  }
  if (database) {
    auto storage = open_postgres_storage(*database);
    if (!storage) return fail(storage.failure().full());
    return run(*command, **storage);
  }
  auto data_dir = command->data_dir ? command->data_dir : default_data_dir;
  if (!data_dir) return fail("cannot tell where the home folder is; pass --data DIR");
  std::error_code error;
  std::filesystem::create_directories(*data_dir, error);
  // The error code is tested rather than the return value, which is also false when the folder
  // already exists.
  if (error) return fail("cannot create " + data_dir->string() + ": " + error.message());
  auto storage = open_sqlite_storage(*data_dir);
  if (!storage) return fail(storage.failure().full());
  return run(*command, **storage);
}

}  // namespace lumenor::companion
