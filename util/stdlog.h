// The standard line logger of the command-line tools: whole lines on
// standard error, each stamped "YYYY/MM/DD HH:MM:SS " in local time and
// written with one write under a lock, so lines of several threads never mix.
#pragma once

#include <string>
#include <string_view>

#include "util/fmt.h"

namespace halyard::util::stdlog {

// Stamps text, adds a line feed unless it ends with one, and writes it.
// Write errors are ignored.
void Println(std::string_view text);

template <class... Args>
void Printf(std::string_view format, const Args&... args) {
  Println(Sprintf(format, args...));
}

// Writes the line, then ends the process with status 1 at once: no
// destructor, exit handler or buffered stream of the caller runs.
[[noreturn]] void Fatal(std::string_view text);

template <class... Args>
[[noreturn]] void Fatalf(std::string_view format, const Args&... args) {
  Fatal(Sprintf(format, args...));
}

// The stamped form of text, as Println writes it (at the current time).
std::string Stamp(std::string_view text);

// Where the lines go (standard error unless changed); for tests that read
// them back from a pipe. Returns the previous descriptor.
int SetOutputFd(int fd);

}  // namespace halyard::util::stdlog
