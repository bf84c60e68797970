// Test helpers that run a command line through sh and collect what it
// printed, for tests that drive curl, openssl and helper programs. Only
// tests include this.
#pragma once

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

namespace halyard::util::testing {

// s as one sh word: in single quotes, each inner quote closed and escaped.
inline std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

struct ShellResult {
  // The exit status; -1 when sh could not start or the command was killed.
  int status = -1;
  // Standard output only (append " 2>&1" to the command for both streams).
  std::string output;
};

inline ShellResult RunShell(const std::string& command) {
  ShellResult r;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[65536];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) r.output.append(buf, n);
  const int st = ::pclose(p);
  r.status = st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Runs an account tool (useradd, groupadd, userdel, ...); they refuse to run
// while another one, maybe a test running alongside, holds the account
// files' lock, so a failure is tried again for about five seconds.
inline bool RunAccountTool(const std::string& command) {
  for (int attempt = 0; attempt < 50; attempt++) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace halyard::util::testing
