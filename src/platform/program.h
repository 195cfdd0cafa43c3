#pragma once

// The running program as a file and a process: what self-update needs from
// the operating system.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "models/outcome.h"

namespace lumenor::platform {

// The platform a release asset must name to be installed here.
#if defined(_WIN32)
inline constexpr std::string_view kPlatformName = "windows-x86_64";
#else
inline constexpr std::string_view kPlatformName = "linux-x86_64";
#endif

// Where an update keeps the program file it replaced: beside it, with ".old"
// appended (Windows: the extension becomes "exe.old").
std::filesystem::path previous_program_path(const std::filesystem::path& program);

// The path of the running program's file.
Outcome<std::filesystem::path> running_program();

// The running process's command-line arguments, without the program name.
std::vector<std::string> program_arguments();

// Starts `program` with `arguments` (no shell), keeping only the standard
// streams open in the new process. Returns its process id.
Outcome<pid_t> start_program(const std::filesystem::path& program, const std::vector<std::string>& arguments);

}  // namespace lumenor::platform
