#pragma once

// Lines for the operator: one per request and per harvest outcome, on
// standard error unless the caller gives a sink of its own.

#include <functional>
#include <string>
#include <string_view>

namespace lumenor::companion {

// Receives each line without its time or line break.
using LogSink = std::function<void(std::string_view line)>;

// Hands the line to the sink; without one, writes it to standard error after
// the UTC time, in one write so that the lines of several threads never mix.
void log_line(const LogSink& sink, std::string_view line);

// One field of a line, such as a path: every byte outside printable ASCII
// (space included) written as %XX, cut after `limit` bytes, so that what a
// client sent can neither split a line nor forge a field of it.
std::string loggable(std::string_view text, std::size_t limit = 256);
// Free text, such as a harvest's outcome: only control bytes are written as %XX.
std::string loggable_text(std::string_view text, std::size_t limit = 1024);

}  // namespace lumenor::companion
