/*
 * Runs FindModeFromAppDir on real temporary directories, one per table row, and compares either
 * the mode name or the error text with a single expected string. The rows pair files that compete
 * with each other, so they pin the order of precedence and not just the single rules.
 */
#include "manifest/find_mode.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "util/testing/fs.h"

namespace halyard::manifest {
namespace {

using worker::apptypes::AppMode;

// A runtime of brisca yields the kind "session", which makes a document interactive; kStatic has
// front matter too, but no runtime in it.
constexpr std::string_view kInteractive = "---\ntitle: t\nruntime: brisca\n---\nbody\n";
constexpr std::string_view kStatic = "---\ntitle: t\n---\nbody\n";

TEST(FindModeFromAppDir, FollowsTheRulesInTheirOrder) {
  struct File {
    std::string name;
    std::string_view text;  // empty: a directory of that name
  };
  struct Case {
    std::string name;
    std::vector<File> files;
    std::string want;  // a mode name, or the error text
  } cases[] = {
      {"api file wins over app file", {{"app.R", "x"}, {"pipewright.R", "x"}}, "api"},
      {"entrypoint in any case", {{"EntryPoint.R", "x"}}, "api"},
      {"app file in upper case", {{"APP.R", "x"}, {"doc.xdm", kInteractive}}, "brisca"},
      {"subdirectory named like an app file", {{"app.r", ""}, {"pipewright.r", ""}}, "Failed to guess AppMode - unknown application type"},
      {"interactive document before server file", {{"server.R", "x"}, {"doc.xdm", kInteractive}}, "xdm-brisca"},
      {"server file before static document", {{"server.R", "x"}, {"doc.xdm", kStatic}}, "brisca"},
      {"interactive scrivel before interactive xdm", {{"a.xdm", kInteractive}, {"b.KVD", kInteractive}}, "scrivel-brisca"},
      {"static scrivel documents", {{"index.kvd", kStatic}, {"about.kvd", kStatic}}, "scrivel-brisca"},
      {"static scrivel before interactive xdm wins for the xdm", {{"a.kvd", kStatic}, {"b.XDM", kInteractive}}, "xdm-brisca"},
      {"static xdm alone", {{"report.Xdm", kStatic}}, "xdm-brisca"},
      {"python files only", {{"app.py", "x"}, {"requirements.txt", "x"}}, "Failed to guess AppMode - unknown application type"},
      {"empty directory", {}, "Failed to guess AppMode - unknown application type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each row, so files of one case cannot decide the next.
    util::testing::TempDir dir;
    for (const File& f : c.files) {
      if (f.text.empty()) {
        ASSERT_EQ(::mkdir((dir / f.name).c_str(), 0755), 0);
      } else {
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the directory is examined.
        std::ofstream(dir / f.name) << f.text;
      }
    }
    auto got = FindModeFromAppDir(dir.path());
    if (got) {
      EXPECT_EQ(got->String(), c.want);
    } else {
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

TEST(FindModeFromAppDir, AFileIsNoDirectoryToList) {
  util::testing::TempDir dir;
  std::ofstream(dir / "app.R") << "x";
  auto got = FindModeFromAppDir(dir / "app.R");
  ASSERT_FALSE(got.has_value());
  // / binds tighter than +, so the path is joined first and then placed between the two texts.
  EXPECT_EQ(got.error().Message(), "open " + dir / "app.R" + ": not a directory");
}

}  // namespace
}  // namespace halyard::manifest
