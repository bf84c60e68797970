#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "util/nlohmann_json.h"
#include "util/spawn.h"
#include "util/testing/fs.h"

namespace halyard {
namespace {

using util::testing::TempDir;
using util::testing::WriteFile;

const std::string kScript = std::string(HALYARD_SOURCE_ROOT) + "/share/python/package_info.py";

struct ProgramRun {
  std::string out;
  bool ok = false;
};

// Runs path with args and exactly env, returning its standard output and
// whether it exited with status 0.
ProgramRun RunProgram(const std::string& path, std::vector<std::string> args, std::vector<std::string> env) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  util::Command cmd;
  cmd.path = path;
  cmd.args = std::move(args);
  cmd.env = std::move(env);
  util::SpawnFiles files;
  files.stdout_fd = out[1];
  auto pid = util::Spawn(cmd, files);
  ::close(out[1]);
  ProgramRun run;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) run.out.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  if (!pid) return run;
  run.ok = util::Wait(*pid).has_value();
  return run;
}

// The upstream part of an installed Debian package's version without a
// repack suffix (66.1.1-1+deb12u2 and 66.1.1+dfsg-1 give 66.1.1), or "" when
// it is not installed.
std::string DebianUpstreamVersion(const std::string& pkg) {
  ProgramRun r = RunProgram("/usr/bin/dpkg-query", {"dpkg-query", "-W", "-f=${Version}", pkg}, {});
  if (!r.ok) return "";
  std::string v = r.out;
  if (auto colon = v.find(':'); colon != std::string::npos) v = v.substr(colon + 1);
  v = v.substr(0, v.rfind('-'));
  return v.substr(0, v.find('+'));
}

TEST(PackageInfoTest, ReportsDebianToolsInEmptyEnvironment) {
  const std::string setuptools = DebianUpstreamVersion("python3-setuptools");
  const std::string pip = DebianUpstreamVersion("python3-pip");
  ASSERT_NE(setuptools, "") << "python3-setuptools is not installed (scripts/install-deps)";
  ASSERT_NE(pip, "") << "python3-pip is not installed (scripts/install-deps)";

  ProgramRun r = RunProgram("/usr/bin/python3", {"/usr/bin/python3", kScript}, {});
  ASSERT_TRUE(r.ok) << r.out;
  // One line, the compact object with the keys in this order.
  EXPECT_EQ(r.out, "{\"errors\":[],\"exec_dir\":\"/usr/bin\",\"setuptools\":\"" + setuptools + "\",\"pip\":\"" +
                       pip + "\"}\n");
}

TEST(PackageInfoTest, ToolsFoundOrMissingOrBrokenNeverFailTheRun) {
  // A directory put first on the interpreter's path with hand-made package
  // metadata: an old setuptools, and a pip whose metadata has no version.
  TempDir site;
  std::filesystem::create_directories(site / "setuptools-40.7.3.dist-info");
  WriteFile(site / "setuptools-40.7.3.dist-info/METADATA", "Metadata-Version: 2.1\nName: setuptools\nVersion: 40.7.3\n");
  std::filesystem::create_directories(site / "pip-0.dist-info");
  WriteFile(site / "pip-0.dist-info/METADATA", "Metadata-Version: 2.1\nName: pip\n");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string setuptools;
    std::string pip;
  };
  const std::vector<Case> cases = {
      // -S leaves out every site directory: neither tool is installed.
      {"no site packages", {"/usr/bin/python3", "-S", kScript}, {}, "", ""},
      {"stand-in metadata", {"/usr/bin/python3", kScript}, {"PYTHONPATH=" + site.path()}, "40.7.3", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun r = RunProgram("/usr/bin/python3", c.args, c.env);
    ASSERT_TRUE(r.ok) << r.out;
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.out;
    EXPECT_EQ(j["errors"], nlohmann::json::array());
    EXPECT_EQ(j["exec_dir"], "/usr/bin");
    EXPECT_EQ(j["setuptools"], c.setuptools);
    EXPECT_EQ(j["pip"], c.pip);
  }
}

}  // namespace
}  // namespace halyard
