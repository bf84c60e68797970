#include "examples/cmd/examplegen/generate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/testing/program.h"
#include "util/testing/built_program.h"
#include "util/testing/fs.h"

namespace halyard::examplegen {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

cmdtest::ProgramRun examplegen(const std::vector<std::string>& args, const std::string& cwd = "") {
  return cmdtest::RunProgram(EXAMPLEGEN_BINARY, args, "", {}, cwd);
}

// A manifest entry and its directory with a thumbnail and one file.
std::string entry(const util::testing::TempDir& dir, const std::string& name, const std::string& extra = "") {
  util::testing::WriteFile(dir / (name + "/thumb.png"), "png");
  util::testing::WriteFile(dir / (name + "/app.py"), "print(1)\n");
  return "- name: " + name + "\n  type: python-api\n  title: Title " + name + "\n  description: About " + name +
         "\n  thumbnail: thumb.png\n" + (extra.empty() ? "  files: [app.py]\n" : extra);
}

TEST(ExamplegenTest, ReadmeBlocksAreSeparatedByOneEmptyLine) {
  const std::string note = "<!-- NOTE: this file is generated -->\n";
  struct Case {
    std::string name;
    std::string extra;
    std::string want;
  };
  const Case cases[] = {
      {"full",
       "  files: [app.py]\n  requirements: [fastapi]\n  links:\n    - href: /docs/\n      text: Docs\n",
       "# Title full\n\n## About this example\n\nAbout full\n\n## Learn more\n\n* [Docs](/docs/)\n\n## "
       "Requirements\n\n* fastapi\n\n" + note},
      {"bare", "", "# Title bare\n\n## About this example\n\nAbout bare\n\n\n\n" + note},
      {"links", "  files: [app.py]\n  links:\n    - href: a\n      text: A\n    - href: b\n      text: B\n",
       "# Title links\n\n## About this example\n\nAbout links\n\n## Learn more\n\n* [A](a)\n* [B](b)\n\n\n" + note},
      {"reqs", "  files: [app.py]\n  requirements: [x, y]\n",
       "# Title reqs\n\n## About this example\n\nAbout reqs\n\n\n## Requirements\n\n* x\n* y\n\n" + note},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::testing::TempDir dir;
    util::testing::WriteFile(dir / "m.yml", entry(dir, c.name, c.extra));
    cmdtest::ProgramRun r = examplegen({"-manifest", dir / "m.yml"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(util::testing::ReadFile(dir / (c.name + "/README.md")), c.want);
  }
  util::testing::TempDir dir;
  util::testing::WriteFile(dir / "m.yml", entry(dir, "full", cases[0].extra));
  ASSERT_EQ(examplegen({"-manifest", dir / "m.yml"}).status, 0);
  std::string readme = util::testing::ReadFile(dir / "full/README.md");
  EXPECT_EQ(std::count(readme.begin(), readme.end(), '\n'), 15);
}

TEST(ExamplegenTest, RefusesTheFirstInvalidExampleAndStopsThere) {
  struct Case {
    std::string name;
    std::string manifest;  // {dir} stands for the scratch directory
    std::string want;      // the message after "ERROR: "
  };
  const Case cases[] = {
      {"thumbnail is a directory",
       "- name: one\n  type: t\n  title: T\n  description: D\n  thumbnail: pics\n  files: [app.py]\n",
       "invalid example: example one: thumbnail must be a regular file: pics"},
      {"files empty", "- name: one\n  type: t\n  title: T\n  description: D\n  thumbnail: thumb.png\n  files: []\n",
       "invalid example: example one: files cannot be empty"},
      {"files absent", "- name: one\n  type: t\n  title: T\n  description: D\n  thumbnail: thumb.png\n",
       "invalid example: example one: files cannot be empty"},
      {"file is a directory",
       "- name: one\n  type: t\n  title: T\n  description: D\n  thumbnail: thumb.png\n  files: [app.py, pics]\n",
       "invalid example: example one: files entries must be regular files: pics"},
      {"no title", "- name: one\n  type: t\n  description: D\n  thumbnail: thumb.png\n  files: [app.py]\n",
       "invalid example: example one: title cannot be empty"},
      {"no directory", "- name: two\n  type: t\n  title: T\n  description: D\n  thumbnail: x\n  files: [a]\n",
       "invalid example: example two: cannot inspect directory location: stat {dir}/two: no such file or directory"},
      {"not a list", "name: [", "failed to list examples: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::testing::TempDir dir;
    util::testing::WriteFile(dir / "one/thumb.png", "png");
    util::testing::WriteFile(dir / "one/app.py", "1");
    fs::create_directories(dir / "one/pics");
    util::testing::WriteFile(dir / "m.yml", c.manifest);
    cmdtest::ProgramRun r = examplegen({"-manifest", dir / "m.yml"});
    EXPECT_EQ(r.status, 1);
    std::string want = c.want;
    if (size_t at = want.find("{dir}"); at != std::string::npos) want.replace(at, 5, dir.path());
    EXPECT_THAT(r.err, HasSubstr(" ERROR: " + want));
    EXPECT_FALSE(fs::exists(dir / "one/README.md"));
  }

  util::testing::TempDir dir;
  std::string manifest = entry(dir, "first") + entry(dir, "second", "  files: []\n") + entry(dir, "third");
  util::testing::WriteFile(dir / "m.yml", manifest);
  cmdtest::ProgramRun r = examplegen({"-manifest", dir / "m.yml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("ERROR: invalid example: example second: files cannot be empty\n"));
  EXPECT_TRUE(fs::exists(dir / "first/README.md"));
  EXPECT_FALSE(fs::exists(dir / "third/README.md"));
}

TEST(ExamplegenTest, LinkedThumbnailPassesAndReRunsRewriteTheSameText) {
  util::testing::TempDir dir;
  std::string manifest = entry(dir, "one");
  manifest.replace(manifest.find("thumbnail: thumb.png"), 20, "thumbnail: link.png");
  util::testing::WriteFile(dir / "m.yml", manifest);
  fs::create_symlink("thumb.png", dir / "one/link.png");
  ASSERT_EQ(examplegen({"-manifest", dir / "m.yml"}).status, 0);
  std::string first = util::testing::ReadFile(dir / "one/README.md");
  ASSERT_EQ(examplegen({"-manifest", dir / "m.yml"}).status, 0);
  EXPECT_EQ(util::testing::ReadFile(dir / "one/README.md"), first);
}

TEST(ExamplegenTest, ShippedExamplesAreValidFromTheDefaultManifest) {
  util::testing::TempDir dir;
  fs::copy(std::string(HALYARD_SOURCE_ROOT) + "/share/examples", dir / "examples", fs::copy_options::recursive);
  cmdtest::ProgramRun r = examplegen({}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* name : {"hello", "static-site"}) {
    SCOPED_TRACE(name);
    std::string readme = util::testing::ReadFile(dir / ("examples/" + std::string(name) + "/README.md"));
    EXPECT_TRUE(readme.starts_with("# ")) << readme;
    EXPECT_TRUE(readme.ends_with("\n<!-- NOTE: this file is generated -->\n")) << readme;
  }
  EXPECT_EQ(examplegen({"-nope"}, dir.path()).status, 2);
  cmdtest::ProgramRun help = examplegen({"-h"}, dir.path());
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.err, HasSubstr("Path to jumpstart examples manifest"));
}

}  // namespace
}  // namespace halyard::examplegen
