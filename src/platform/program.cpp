/*
 * Finds the running program's file and arguments through /proc, names the place for its
 * predecessor, and starts a program as a child process. Together, running_program and
 * program_arguments supply what start_program takes to launch the same command again. Failures
 * come back as an Outcome, except that unreadable arguments give an empty list.
 */
#include "platform/program.h"

#include <spawn.h>

#include <cstring>

#include "platform/files.h"

extern char** environ;

namespace lumenor::platform {

std::filesystem::path previous_program_path(const std::filesystem::path& program) {
  std::filesystem::path previous = program;
#if defined(_WIN32)
  // replace_extension adds the dot itself: app.exe becomes app.exe.old.
  previous.replace_extension("exe.old");
#else
  previous += ".old";
#endif
  return previous;
}

Outcome<std::filesystem::path> running_program() {
  std::error_code error;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return Failure::of(error.message()).context("could not find the running program");
  return program;
}

std::vector<std::string> program_arguments() {
  std::vector<std::string> arguments;
  auto command_line = read_file("/proc/self/cmdline");
  if (!command_line) return arguments;
  // NUL-terminated words; the first is the program name.
  const std::string& words = *command_line;
  std::size_t start = words.find('\0');
  while (start != std::string::npos && start + 1 < words.size()) {
    std::size_t end = words.find('\0', start + 1);
    // For "prog\0-v\0a\0", start is 4 and end 7, giving "-v"; then "a" from 8, and start 9 ends
    // the loop. Empty arguments are kept.
    arguments.push_back(words.substr(start + 1, end == std::string::npos ? end : end - start - 1));
    start = end;
  }
  return arguments;
}

Outcome<pid_t> start_program(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // These pointers lead into `words`, which must not grow or go away before the spawn.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptors this process opened without close-on-exec are not handed on.
  int result = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  if (result == 0) result = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The posix_spawn family returns the error number rather than setting errno.
  if (result != 0) return Failure::of(std::strerror(result)).context("could not start " + program.string());
  return pid;
}

}  // namespace lumenor::platform
