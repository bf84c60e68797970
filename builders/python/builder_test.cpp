/*
 * Checks the Python builder's pieces without running a build: the JSON handed to the build script,
 * the cases the no-op builder accepts, and the preparation of a bundle's python directory. The
 * JSON test goes through a small helper that parses a manifest, encodes it with a configuration
 * and reads the result back. The directory test works on a real tree under the temporary directory
 * and changes ownership, so it skips itself unless run as root. The tests share no state and can
 * run in any order.
 */
#include "builders/python/builder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "config/configuration.h"

namespace halyard::builders::python {
namespace {

namespace fs = std::filesystem;

// Plain nlohmann::json sorts its keys, so the result serves for looking up values but cannot show
// the order in which they were written.
nlohmann::json encode(config::Configuration& cfg, const char* manifestJSON, bool rebuild = false,
                      std::vector<std::string> check = {}) {
  auto m = *manifest::ParseManifest(manifestJSON);
  return nlohmann::json::parse(
      encodePythonInput(cfg, m, versioning::Version(3, 11, 4), "/mnt/python-environments", rebuild, check));
}

TEST(PythonInput, KeysValuesAndNulls) {
  auto cfg = *config::NewDefaultConfiguration();
  // 90900 ms is 90.9 s; the script gets whole seconds, rounded down, so the expected value is 90.
  cfg->Python.MaxEnvironmentBuildDuration = config::Duration(Duration(std::chrono::milliseconds(90900)));
  cfg->Python.ProhibitedPackages = {"evil-pkg"};
  auto in = encode(*cfg, R"({"metadata":{"appmode":"python-dash"},"scrivel":{"engines":["knitr","jupyter"]}})");
  std::vector<std::string> keys;
  // ordered_json keeps the keys as they stand in the text, which the order check depends on.
  const auto ordered = nlohmann::ordered_json::parse(
      encodePythonInput(*cfg, *manifest::ParseManifest("{}"), versioning::Version(3, 11, 4), "/c", false, {}));
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"PyVersion", "PackageManagerConf", "HTTPProxy", "HTTPSProxy",
                                            "CompilationConcurrency", "EnvironmentCacheDir", "Externals",
                                            "ExternalVersionMatching", "IsRebuild", "MaxEnvironmentBuildDuration",
                                            "AppMode", "ScrivelJupyterEngine", "Version", "SystemCheck",
                                            "EnvironmentCacheEnabled"}));
  EXPECT_EQ(in["PyVersion"], "3.11.4");
  EXPECT_EQ(in["MaxEnvironmentBuildDuration"], 90);
  EXPECT_TRUE(in["Externals"].is_null());
  EXPECT_TRUE(in["SystemCheck"].is_null());
  EXPECT_FALSE(in.contains("Flags"));
  EXPECT_EQ(in["ScrivelJupyterEngine"], true);
  EXPECT_EQ(in["AppMode"], "python-dash");
  // Three states must survive encoding: a manifest silent on allow_uv gives null, and an explicit
  // false gives false, as the second half checks.
  EXPECT_TRUE(in["PackageManagerConf"]["ManifestAllowsUv"].is_null());
  EXPECT_EQ(in["PackageManagerConf"]["ProhibitedPackages"], nlohmann::json({"evil-pkg"}));
  EXPECT_EQ(in["PackageManagerConf"]["PackageCacheDir"], "/mnt/python-environments/_packages_cache");

  cfg->Python.Flags = {"--prefer-binary"};
  in = encode(*cfg,
              R"({"scrivel":{"engines":["Jupyter"]},"python":{"package_manager":{"allow_uv":false,"name":"pip",
                  "package_file":"reqs.txt"}}})",
              true, {"--check"});
  // Engine names match by exact case: "Jupyter" does not count, while "jupyter" above did.
  EXPECT_EQ(in["ScrivelJupyterEngine"], false);
  EXPECT_EQ(in["PackageManagerConf"]["ManifestAllowsUv"], false);
  EXPECT_EQ(in["PackageManagerConf"]["RequiredPackagesFile"], "reqs.txt");
  EXPECT_EQ(in["IsRebuild"], true);
  EXPECT_EQ(in["SystemCheck"], nlohmann::json({"--check"}));
  EXPECT_EQ(in["Flags"], nlohmann::json({"--prefer-binary"}));
}

TEST(PythonBuilders, WhichBuilderApplies) {
  auto noop = NewNoOpBuilder();
  struct row {
    const char* version;
    bool managed, container, noopWants;
  };
  // Only the first row is accepted: managing the environment, creating a container or having an
  // empty version each turns the no-op builder down.
  for (const row& r : std::vector<row>{{"3.11.4", false, false, true},
                                       {"3.11.4", true, false, false},
                                       {"3.11.4", false, true, false},
                                       {"", false, false, false}}) {
    Requirements req;
    req.EnvironmentRequirements.PythonVersionConstraint = versioning::NewVersionConstraint(r.version, "").constraint;
    req.PythonEnvironmentManagement = r.managed;
    req.CreateContainer = r.container;
    EXPECT_EQ(noop->Buildable(req), r.noopWants) << r.version << r.managed << r.container;
  }
}

TEST(BundlePythonDir, OpensUpTheTreeAndRefusesLinks) {
  if (::geteuid() != 0) GTEST_SKIP() << "changes ownership";
  fs::path root = fs::temp_directory_path() / ("pydir-" + std::to_string(::getpid()));
  fs::create_directories(root / "bundle/python/sub");
  std::ofstream(root / "bundle/python/sub/f.txt") << "x";
  ::chmod((root / "bundle/python/sub").c_str(), 0700);
  ::chmod((root / "bundle/python/sub/f.txt").c_str(), 0600);
  std::ofstream(root / "outside") << "y";
  ::chmod((root / "outside").c_str(), 0600);
  // If the walk followed this link, the outside file would go from 0600 to 0640.
  fs::create_symlink(root / "outside", root / "bundle/python/link");
  job::mounts::Owners owners;
  owners.BuildUser = {"nobody", 65534};
  owners.SharedGroup = {"nogroup", 65534};
  ASSERT_TRUE(prepareBundlePythonDir((root / "bundle").string(), owners));
  struct stat st{};
  ASSERT_EQ(::stat((root / "bundle/python").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  ASSERT_EQ(::stat((root / "bundle/python/sub").c_str(), &st), 0);
  // The group gains read and search on directories, 0700 to 0750, but only read on files, 0600 to
  // 0640.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(::stat((root / "bundle/python/sub/f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat((root / "outside").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A python directory that is itself a link is refused, its target untouched.
  fs::create_directories(root / "b2");
  fs::create_directories(root / "target");
  ::chmod((root / "target").c_str(), 0700);
  // Here python itself is the link, so creating the directory must fail instead of accepting the
  // existing target.
  fs::create_directory_symlink(root / "target", root / "b2/python");
  auto res = prepareBundlePythonDir((root / "b2").string(), owners);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Message().starts_with("Failed to create python directory: ")) << res.error().Message();
  ASSERT_EQ(::stat((root / "target").c_str(), &st), 0);
  // The test runs as root, so an untouched target still belongs to uid 0.
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  fs::remove_all(root);
}

}  // namespace
}  // namespace halyard::builders::python
