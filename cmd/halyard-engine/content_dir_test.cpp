/*
 * Checks the steps that turn the engine's arguments into an app spec, calling them directly on
 * temporary files and without starting an engine. The tables hold one expected text per case,
 * compared with the result or log line on success and with the error message on failure. A
 * capturing logger shows which source decided the content mode.
 */
#include "cmd/halyard-engine/content_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/configuration.h"
#include "util/testing/fs.h"
#include "versioning/installation.h"
#include "worker/appspec/local.h"
#include "zqlog/capturing_logger.h"

namespace halyard::cmd::engine {
namespace {

using worker::apptypes::AppMode;

TEST(ContentDir, ValidatesTheDirectoryAsGivenAndAnswersItAbsolute) {
  util::testing::TempDir dir;
  std::ofstream(dir / "app.R") << "x";
  // Relative to the working directory of the test, which is also what validateAppDir resolves
  // against, so the result must lead back to dir.path().
  const std::string relative = std::filesystem::relative(dir.path()).string();
  // The cases cover a path that needs cleaning, a relative path, and a plain file, which passes
  // because only existence is asked for.
  struct Case {
    std::string appDir, want;
  } cases[] = {
      {"", "--appdir is required"},
      {dir.path() + "/./", dir.path()},
      {relative, dir.path()},
      {dir / "app.R", dir / "app.R"},
      {dir / "missing", "Could not find " + dir / "missing" + ": stat " + dir / "missing" +
                            ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.appDir);
    auto got = validateAppDir(c.appDir);
    // A wrong outcome fails in either branch, since a path never equals the expected error text
    // and an error never equals the expected path.
    if (got) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

TEST(ContentDir, ModeIsForcedThenFromTheManifestThenInferred) {
  util::testing::TempDir dir;
  std::ofstream(dir / "app.R") << "x";
  std::ofstream(dir / "with-mode.json") << R"({"metadata": {"appmode": "python-api"}})";
  std::ofstream(dir / "without-mode.json") << R"({"metadata": {"entrypoint": "app"}})";
  std::ofstream(dir / "broken.json") << "{";

  // The cases step down the order of precedence: the forced mode beats a manifest that names
  // python-api, that manifest beats the app.R beside it, and app.R decides only when no manifest
  // is given.
  struct Case {
    std::string name, manifestFile;
    AppMode forced;
    std::string want;  // the log line, or the error
  } cases[] = {
      {"forced over manifest", "with-mode.json", AppMode::PythonFastAPI,
       "Directory '" + dir.path() + "' contains 'python-fastapi' content (forced)."},
      {"manifest over files", "with-mode.json", AppMode::Unknown,
       "Directory '" + dir.path() + "' contains 'python-api' content (manifest)."},
      {"manifest without a mode", "without-mode.json", AppMode::Unknown, "Unrecognized app mode: "},
      {"files", "", AppMode::Unknown, "Directory '" + dir.path() + "' contains 'brisca' content (inferred)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = getManifest(c.manifestFile.empty() ? "" : dir / c.manifestFile);
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    // Tells a manifest that was not asked for from one that was read, as both count as success.
    EXPECT_EQ(m->has_value(), !c.manifestFile.empty());
    auto log = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
    auto got = getAppMode(*log, dir.path(), *m, c.forced);
    if (got) {
      // Comparing the whole list also shows that a choice is logged exactly once.
      EXPECT_EQ(log->Messages(), std::vector<std::string>{c.want});
    } else {
      EXPECT_EQ(got.error().Message(), c.want);
      // A mode that could not be settled must leave no line claiming one.
      EXPECT_TRUE(log->Messages().empty());
    }
  }

  auto broken = getManifest(dir / "broken.json");
  ASSERT_FALSE(broken.has_value());
  // The error keeps its type on the way through getManifest, so callers can recognise a ReadError
  // without comparing texts.
  EXPECT_TRUE(errors::As<manifest::ReadError>(broken.error()) != nullptr) << broken.error().Message();

  auto log = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
  // With neither a forced mode nor a manifest the path has to be listed, and a plain file fails
  // there although validateAppDir accepts it.
  auto listing = getAppMode(*log, dir / "app.R", std::nullopt, AppMode::Unknown);
  ASSERT_FALSE(listing.has_value());
  EXPECT_EQ(listing.error().Message(), "open " + dir / "app.R" + ": not a directory");
}

TEST(ContentDir, SpecificationRunsOnTheHeldRuntimesWithTheDefaultScheduler) {
  config::Configuration cfg;
  cfg.Default_Scheduler.MaxProcesses = 9;
  // The two limits differ so that the result shows its source: 3 comes from the unnamed entry, 9
  // would mean the fallback was used.
  cfg.Scheduler[""].MaxProcesses = 3;
  auto r = versioning::NewInstallation("/usr/bin/R", versioning::Version());
  // R is given with an empty version and Python not at all, which must stay distinguishable:
  // "unknown" for the first and an empty text for the second.
  auto md = worker::appspec::NewEngineAppMetadata("", r, nullptr);
  auto spec = getAppSpec(cfg, "/srv/api/", AppMode::API, md);
  EXPECT_EQ(spec.RVersion, "unknown");
  EXPECT_EQ(spec.PyVersion, "");
  EXPECT_EQ(spec.SchedOpts.MaxProcesses, 3);
  EXPECT_TRUE(spec.ProcessLogEnabled);
  // The trailing slash of "/srv/api/" must not leave the short name empty.
  EXPECT_EQ(spec.ShortName, "api");
  EXPECT_EQ(spec.Mode, AppMode::API);
}

}  // namespace
}  // namespace halyard::cmd::engine
