/*
 * Tests the path from a command to a holder that serves one installation. The first test runs the
 * look-up against real files in a temporary directory and checks the result and the log together;
 * the second replaces the look-up with a stub and checks the holder's answers and its refusal to
 * grow.
 */
#include "versioning/single_holder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "util/spawn.h"
#include "util/testing/fs.h"
#include "zqlog/base_logger.h"
#include "zqlog/capturing_logger.h"

namespace halyard::versioning {
namespace {

TEST(SingleHolder, ResolvesTheCommandOnlyToAnExecutableFile) {
  util::testing::TempDir dir;
  const std::string exe = dir / "R";
  // The temporary stream closes at the end of the statement, so the file exists before chmod sets
  // its execute bits. The file "plain" below gets no such call and stays non-executable.
  std::ofstream(exe) << "#!/bin/sh\n";
  ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
  const std::string plain = dir / "plain";
  std::ofstream(plain) << "";
  ASSERT_EQ(::mkdir((dir / "bin").c_str(), 0755), 0);
  const LookPathFunc inDir = [&](std::string_view f) { return util::LookPathIn(f, dir.path()); };

  struct Case {
    std::string command, runtime, article, want;
  } cases[] = {
      {"R", "R", "an", exe},
      {exe, "R", "an", exe},
      {"python3.99", "Python", "a", "Could not locate a Python installation using 'python3.99'"},
      {plain, "R", "an", "Could not locate an R installation using '" + plain + "'"},
      {dir / "bin", "Python", "a", "Could not locate a Python installation using '" + dir / "bin" + "'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto log = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
    auto got = LocateSingleInstallation(*log, c.command, c.runtime, c.article, inDir);
    // A leading slash marks a row that expects success, want then being the path; the error texts
    // start with "Could".
    if (c.want.starts_with("/")) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ((*got)->Executable(), c.want);
      EXPECT_EQ((*got)->Version().String(), "unknown");
      EXPECT_EQ(log->Messages(), std::vector<std::string>{"Using " + c.runtime + " at " + c.want});
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.want);
      EXPECT_TRUE(log->Messages().empty());
    }
  }
}

TEST(SingleHolder, AnswersEveryLookUpWithItsInstallationAndRefusesAdditions) {
  auto log = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
  // Echoes the command as its own path, so /usr/bin/R need not exist on the machine.
  const LookPathFunc found = [](std::string_view f) -> Result<std::string> { return std::string(f); };
  auto h = NewSingleHolder<Installations>(*log, "/usr/bin/R", "R", "an", found);
  ASSERT_TRUE(h.has_value());
  const Installations& holder = **h;
  ASSERT_EQ(holder.All().size(), 1u);
  // Copies the pointer, since All returns its vector by value and the temporary ends with this
  // statement.
  const InstallationPtr one = holder.All()[0];
  EXPECT_EQ(holder.Latest(), one);
  EXPECT_EQ(holder.Matching(), "nearest");
  for (std::string v : {"", "4.3.2", "not a version"}) {
    SCOPED_TRACE(v);
    auto got = holder.Get(v);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, one);
  }
  // Neither 9.9.9 nor >=10 describes the held installation, whose version is 0.0.0, yet it is
  // still the answer.
  auto matched = holder.Match(NewVersionConstraint("9.9.9", ">=10").constraint);
  ASSERT_TRUE(matched.has_value());
  EXPECT_EQ(*matched, one);

  try {
    (*h)->Add({NewInstallation("/opt/R/4.3.2/bin/R", Version(4, 3, 2))});
    ADD_FAILURE() << "Add returned";
  } catch (const zqlog::Panic& p) {
    EXPECT_EQ(p.Message(), "halyard-engine does not support additional R installations");
  }
}

}  // namespace
}  // namespace halyard::versioning
