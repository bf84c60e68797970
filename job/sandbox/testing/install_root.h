// For tests only: a temporary installation root holding the sandbox helper
// (and the in-session helper when given), made once per test binary and
// named by HALYARD. The run-as account must
// reach the helper, which a build tree under a private home does not allow.
// Also what the sandboxed tests ask of the host.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace halyard::job::sandbox::testing {

inline const std::string& InstallRoot(const char* helperBinary, const char* sessionBinary = nullptr) {
  // Never destroyed: the exit handler below runs after static destructors would have.
  static const std::string& root = *new const std::string([helperBinary, sessionBinary] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "halyard-sandbox-root-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    ::chmod(tmpl.c_str(), 0755);
    std::filesystem::create_directories(tmpl + "/ext");
    // A hard link where the build tree shares the file system: every test
    // process makes a root, and copies of the programs add up.
    auto place = [](const char* from, const std::string& to) {
      std::error_code ec;
      std::filesystem::create_hard_link(from, to, ec);
      if (!ec) return;
      std::filesystem::copy_file(from, to);
      ::chmod(to.c_str(), 0755);
    };
    place(helperBinary, tmpl + "/ext/cellwarden");
    if (sessionBinary != nullptr) place(sessionBinary, tmpl + "/ext/halyard-session");
    ::setenv("HALYARD", tmpl.c_str(), 1);
    std::atexit([] { std::filesystem::remove_all(InstallRoot(nullptr)); });
    return tmpl;
  }());
  return root;
}

// Makes the installation root before the first test, for binaries whose
// code fixes the project root on first use.
inline ::testing::Environment* InstallRootFirst(const char* helperBinary, const char* sessionBinary = nullptr) {
  class environment final : public ::testing::Environment {
   public:
    environment(const char* helper, const char* session) : helper_(helper), session_(session) {}
    void SetUp() override { InstallRoot(helper_, session_); }

   private:
    const char* helper_;
    const char* session_;
  };
  return ::testing::AddGlobalTestEnvironment(new environment(helperBinary, sessionBinary));
}

// What sandboxed jobs need of the host: root to switch accounts, and
// nobody/nogroup to switch to.
inline bool CanSandbox() {
  return ::geteuid() == 0 && ::getpwnam("nobody") != nullptr && ::getgrnam("nogroup") != nullptr;
}

// The version of /usr/bin/python3 ("3.11.2"), empty when it does not run.
inline std::string SystemPythonVersion() {
  FILE* p = ::popen("/usr/bin/python3 -c 'import platform; print(platform.python_version())'", "r");
  if (p == nullptr) return "";
  char buf[64] = {};
  std::string out = fgets(buf, sizeof buf, p) != nullptr ? buf : "";
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace halyard::job::sandbox::testing
