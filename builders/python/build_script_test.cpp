// The environment build script on its own, run by this process's
// interpreter against a wheel the test writes, pip offline.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "util/fmt.h"

namespace halyard::builders::python {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives each test a fresh root with a tiny wheel, an empty cache and the version of the
// interpreter in use. The tests then start the real script through run() and judge it by exit
// status, output and the files it leaves.
class BuildScript : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name depends on the process id alone, so successive tests reuse the path and rely on
    // TearDown having removed it.
    root_ = fs::temp_directory_path() / Sprintf("build-script-%d", ::getpid());
    fs::create_directories(root_ / "wheels");
    fs::create_directories(root_ / "cache");
    // A wheel is a zip archive with the package and its dist-info directory, so the standard
    // zipfile module is enough to make one.
    std::ofstream(root_ / "wheel.py") << R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1] + "/onepkg-2.0-py3-none-any.whl", "w") as z:
    z.writestr("onepkg/__init__.py", "")
    z.writestr("onepkg-2.0.dist-info/METADATA", "Metadata-Version: 2.1\nName: onepkg\nVersion: 2.0\n")
    z.writestr("onepkg-2.0.dist-info/WHEEL", "Wheel-Version: 1.0\nGenerator: t\nRoot-Is-Purelib: true\nTag: py3-none-any\n")
    z.writestr("onepkg-2.0.dist-info/RECORD", "")
)PY";
    ASSERT_EQ(std::system(("/usr/bin/python3 " + (root_ / "wheel.py").string() + " " + (root_ / "wheels").string())
                              .c_str()),
              0);
    // The version is printed without a newline because it is later compared and passed on
    // verbatim.
    FILE* p = ::popen("/usr/bin/python3 -c 'import platform; print(platform.python_version(), end=\"\")'", "r");
    char buf[32] = {};
    ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
    ::pclose(p);
    version_ = buf;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs the script in bundle; its exit status and output.
  std::pair<int, std::string> run(const fs::path& bundle, nlohmann::json overrides = nlohmann::json::object()) {
    fs::create_directories(bundle);
    nlohmann::json in = {{"PyVersion", version_},
                         {"PackageManagerConf", {{"PackageCacheDir", (root_ / "cache/_packages_cache").string()}}},
                         {"EnvironmentCacheDir", (root_ / "cache").string()},
                         {"EnvironmentCacheEnabled", true},
                         {"MaxEnvironmentBuildDuration", 60}};
    // A merge patch replaces just the keys named: {"PyVersion": "3.0.1"} leaves the other defaults
    // alone. Lists are replaced whole, and a null would remove its key.
    in.merge_patch(overrides);
    std::ofstream(bundle / "input.json") << in.dump();
    // The server gives its jobs a private mask.
    const std::string cmd = "umask 077 && cd " + bundle.string() + " && PIP_NO_INDEX=1 PIP_FIND_LINKS=" + (root_ / "wheels").string() +
                            " /usr/bin/python3 " + HALYARD_SOURCE_ROOT "/share/python/build_environment.py < input.json > out.txt 2>&1";
    int status = std::system(cmd.c_str());
    // std::system returns a wait status, from which the exit code must be extracted. The output
    // holds stdout and stderr together.
    return {WEXITSTATUS(status), slurp(bundle / "out.txt")};
  }
  // The default asks for the package in the test wheel; an empty string writes an empty
  // requirements file, so there is nothing to install.
  fs::path bundle(const std::string& name, const std::string& requirements = "onepkg==2.0\n") {
    fs::path b = root_ / name;
    fs::create_directories(b);
    std::ofstream(b / "requirements.txt") << requirements;
    return b;
  }

  fs::path root_;
  std::string version_;
};

// The whole output is compared, so a second message or a traceback would fail the test. The
// builder watches for the same status, 16, to warn about a changed installation.
TEST_F(BuildScript, AnotherInterpreterVersionSaysSoOnceAndExits16) {
  auto [code, out] = run(bundle("a"), {{"PyVersion", "3.0.1"}});
  EXPECT_EQ(code, 16);
  EXPECT_EQ(out, "This Python is version " + version_ + ", not the expected 3.0.1\n");
}

TEST_F(BuildScript, StaleLocksAreReplacedAndBrokenEnvironmentsRebuilt) {
  auto a = bundle("a");
  fs::create_directories(a / "python");
  // A build that died: its process is gone.
  std::ofstream(a / "python/build.lock") << "999999999 1\n";
  auto [code, out] = run(a);
  ASSERT_EQ(code, 0) << out;
  EXPECT_NE(out.find("Replacing stale build lock"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(a / "python/build.lock"));
  // The link leads into the shared cache, so damage done through env also hits the next bundle
  // with the same requirements.
  const fs::path env = fs::read_symlink(a / "python/env");

  fs::remove(env / "bin/python");
  // Bundle b has the requirements of a and must come upon the broken environment. The check on env
  // below shows that it was rebuilt at the same path.
  auto [again, out2] = run(bundle("b"), {{"IsRebuild", true}});
  ASSERT_EQ(again, 0) << out2;
  EXPECT_NE(out2.find("no longer runs; rebuilding it"), std::string::npos) << out2;
  EXPECT_TRUE(fs::exists(env / "bin/python"));
  EXPECT_EQ(slurp(root_ / "b/python/environment-freeze.txt"), "onepkg==2.0\n");
}

TEST_F(BuildScript, WithoutTheCacheTheBundleKeepsItsOwnEnvironment) {
  auto a = bundle("a", "");
  auto [code, out] = run(a, {{"EnvironmentCacheEnabled", false}});
  ASSERT_EQ(code, 0) << out;
  EXPECT_TRUE(fs::is_directory(a / "python/env"));
  // is_directory follows links, so this second check is what proves the environment is the
  // bundle's own.
  EXPECT_FALSE(fs::is_symlink(a / "python/env"));
  // Nothing to install: no pip in the environment either.
  EXPECT_FALSE(fs::exists(a / "python/env/bin/pip"));
  EXPECT_TRUE(fs::is_empty(root_ / "cache"));
  EXPECT_EQ(slurp(a / "python/environment-freeze.txt"), "");
}

TEST_F(BuildScript, ASystemCheckRunsItsScriptInTheNewEnvironmentAndItsFailureFailsTheBuild) {
  // The script exits with its first argument and prints whether sys.prefix differs from
  // sys.base_prefix, which is true inside a virtual environment.
  std::ofstream(root_ / "check.py") << "import sys\nprint('argv', sys.argv[1:], sys.prefix != sys.base_prefix)\n"
                                       "sys.exit(int(sys.argv[1]))\n";
  const std::string script = (root_ / "check.py").string();
  struct Case {
    std::string status;
    int code;
    std::string tail;
  };
  // A check that exits with 3 makes the build exit with 1: the script's own status appears in the
  // message, not as the exit code.
  for (const Case& c : std::vector<Case>{{"0", 0, "argv ['0', 'x'] True\n"},
                                         {"3", 1, "argv ['3', 'x'] True\nERROR: System check " + script +
                                                      " failed with status 3\n"}}) {
    SCOPED_TRACE(c.status);
    auto [code, out] = run(bundle("check" + c.status, ""), {{"SystemCheck", {script, c.status, "x"}}});
    EXPECT_EQ(code, c.code) << out;
    EXPECT_NE(out.find("Running system check " + script + "\n" + c.tail), std::string::npos) << out;
  }
}

TEST_F(BuildScript, EnvironmentsAreOpenToTheSharedGroupUnderThePrivateMask) {
  // Both bits are needed on a directory: read to list it, execute to pass through it. Links are
  // not followed.
  auto groupMayEnter = [](const fs::path& p) {
    const fs::perms m = fs::symlink_status(p).permissions();
    return (m & fs::perms::group_read) != fs::perms::none && (m & fs::perms::group_exec) != fs::perms::none;
  };
  auto a = bundle("a");
  auto [code, out] = run(a);
  ASSERT_EQ(code, 0) << out;
  const fs::path env = fs::read_symlink(a / "python/env");
  // Climbs from the environment to just below the cache root, since one closed level would shut
  // the group out of everything beneath it.
  for (fs::path level = env; level != root_ / "cache"; level = level.parent_path()) {
    EXPECT_TRUE(groupMayEnter(level)) << level;
  }
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(env)) {
    if (e.is_directory() && !e.is_symlink()) {
      EXPECT_TRUE(groupMayEnter(e.path())) << e.path();
    } else if (e.path().filename() == "__init__.py" && e.path().parent_path().filename() == "onepkg") {
      files++;
      EXPECT_NE(fs::status(e.path()).permissions() & fs::perms::group_read, fs::perms::none) << e.path();
    }
  }
  // Shows that the walk did reach the installed package; without the count, an empty tree would
  // pass.
  EXPECT_EQ(files, 1);

  // One built under an older, private mask is opened when reused.
  for (fs::path level = env / "lib"; level != root_ / "cache"; level = level.parent_path()) {
    fs::permissions(level, fs::perms::owner_all);
  }
  auto [again, out2] = run(bundle("b"));
  ASSERT_EQ(again, 0) << out2;
  EXPECT_NE(out2.find("Reusing environment"), std::string::npos) << out2;
  for (fs::path level = env; level != root_ / "cache"; level = level.parent_path()) {
    EXPECT_TRUE(groupMayEnter(level)) << level;
  }
  // The climb above starts at env, so lib, which was also closed, needs its own check.
  EXPECT_TRUE(groupMayEnter(env / "lib"));
}

}  // namespace
}  // namespace halyard::builders::python
