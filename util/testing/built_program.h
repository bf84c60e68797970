// The path of a program of this build that a test runs. CMake gives it
// relative to the test program (halyard_test_programs), so a test object is
// the same in every build folder and the second build of make test takes it
// from the compiler cache; it is made absolute here, beside the running
// test program.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace halyard::util::testing {

// A stable C string: callers pass it to exec and keep it in constants.
inline const char* BuiltProgram(const char* relative) {
  static std::mutex mu;
  static std::map<std::string, std::string, std::less<>> paths;
  std::lock_guard lock(mu);
  auto it = paths.find(relative);
  if (it == paths.end()) {
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    it = paths.emplace(relative, (self.parent_path() / relative).lexically_normal().string()).first;
  }
  return it->second.c_str();
}

}  // namespace halyard::util::testing
