/*
 * Runs a child program to its end on behalf of a test. The current environment is merged with the
 * overrides, the child is spawned with its standard error on a pipe, the pipe is read until it
 * ends, and only then is the child reaped for its exit status.
 */
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace lumenor::testing {

struct ProcessResult {
  int exit_status = -1;  // -1 when the process did not exit normally
  std::string standard_error;
};

// Runs a program with the given extra environment ("NAME=value", replacing
// any inherited value) and arguments, standard input from /dev/null, and
// collects its standard error.
inline ProcessResult run_program(const std::string& program, const std::vector<std::string>& env_overrides,
                                 std::vector<std::string> arguments = {}) {
  std::vector<std::string> env_storage;
  for (char** item = environ; *item != nullptr; ++item) {
    std::string entry(*item);
    bool replaced = false;
    for (const auto& override_entry : env_overrides) {
      // The name is compared with its '=' included: for an override "HOME=/x" the five characters
      // "HOME=" must match, so an inherited "HOMEPATH=..." is kept.
      if (entry.compare(0, override_entry.find('=') + 1, override_entry, 0, override_entry.find('=') + 1) == 0) {
        replaced = true;
      }
    }
    if (!replaced) env_storage.push_back(entry);
  }
  env_storage.insert(env_storage.end(), env_overrides.begin(), env_overrides.end());
  std::vector<char*> env;
  // These pointers reach into env_storage, which must not grow or change from here until the
  // spawn.
  for (auto& entry : env_storage) env.push_back(entry.data());
  env.push_back(nullptr);

  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  arguments.insert(arguments.begin(), program);
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held this write end open, the read loop below would never see the end of the
  // output.
  close(pipe_fds[1]);
  ProcessResult result;
  if (spawned != 0) {
    close(pipe_fds[0]);
    return result;
  }
  // Draining comes before waiting: a child that fills the pipe blocks until someone reads it, and
  // would never exit.
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) result.standard_error.append(buffer, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  return result;
}

}  // namespace lumenor::testing
