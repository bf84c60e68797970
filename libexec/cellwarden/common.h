// Small pieces every part of the sandbox helper shares: its exit codes, how
// it reports its own failures, and a few descriptor and file helpers.
#pragma once

#include <sys/types.h>

#include <string>

namespace cellwarden {

constexpr int kExitOwn = 125;
constexpr int kExitNotExecutable = 126;
constexpr int kExitNotFound = 127;

// Prints "cellwarden: ..." on standard error and exits with code.
[[noreturn]] void die(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));
// die(kExitOwn, "what: <errno's text>").
[[noreturn]] void dieErrno(const char* what);

struct Mount {
  std::string source, target;
  bool readOnly = false;
};

bool allDigits(const std::string& s);
// Appends what fd holds to out; false on a read error (errno tells).
bool readAll(int fd, std::string& out);
// Writes text to an existing file, or dies.
void writeFile(const char* path, const std::string& text);
std::string fdPath(int fd);
// Closes every descriptor from first up but keep (none when keep < 0).
void closeFrom(unsigned first, int keep);
// Clears a secret's bytes before its memory is released.
void wipe(std::string& s);
// Makes standard input hold exactly text.
void setStdin(const std::string& text);

}  // namespace cellwarden
