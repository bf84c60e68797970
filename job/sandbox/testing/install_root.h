// For tests only: a temporary installation root holding the sandbox helper
// (and the in-session helper when given), made once per test binary and
// named by HALYARD. The run-as account must
// reach the helper, which a build tree under a private home does not allow.
#pragma once

#include <sys/stat.h>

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
    std::filesystem::copy_file(helperBinary, tmpl + "/ext/cellwarden");
    ::chmod((tmpl + "/ext/cellwarden").c_str(), 0755);
    if (sessionBinary != nullptr) {
      std::filesystem::copy_file(sessionBinary, tmpl + "/ext/halyard-session");
      ::chmod((tmpl + "/ext/halyard-session").c_str(), 0755);
    }
    ::setenv("HALYARD", tmpl.c_str(), 1);
    std::atexit([] { std::filesystem::remove_all(InstallRoot(nullptr)); });
    return tmpl;
  }());
  return root;
}

}  // namespace halyard::job::sandbox::testing
