/*
 * Compares the JSON of the build input with exact text, so key order, indentation and escapes all
 * count. One test covers the default input; the other takes a single input through empty
 * overrides, one override and text that cannot be encoded.
 */
#include "job/inputs/build/build_input.h"

#include <gtest/gtest.h>

namespace halyard::job::inputs::build {
namespace {

TEST(BuildInputTest, EmptyInputWritesEveryKey) {
  auto text = BuildpackBuildInput{}.JSON();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({
  "halyard": {
    "version": "",
    "directory": "",
    "address": ""
  },
  "content": {
    "mode": "",
    "directory": ""
  },
  "python": {
    "environment_manager": "",
    "executable": "",
    "version": "",
    "uv": {
      "cache_dir": ""
    }
  },
  "r": {
    "package_manager": "",
    "executable": "",
    "version": "",
    "lockbox": {
      "cache_dir": "",
      "repository_overrides": null
    }
  }
})");
}

TEST(BuildInputTest, OverridesAndEscapes) {
  BuildpackBuildInput in;
  in.HalyardConfig.Address = "https://h.example/?a=1&b=<2>";
  // Present but empty, unlike the default, and so expected as {} and not as null.
  in.BuildpackRConfig.LockboxConfig.RepositoryOverrides = std::map<std::string, std::string>{};
  auto empty = in.JSON();
  ASSERT_TRUE(empty);
  EXPECT_NE(empty->find(R"("repository_overrides": {})"), std::string::npos) << *empty;
  EXPECT_NE(empty->find(R"("address": "https://h.example/?a=1\u0026b=\u003c2\u003e")"), std::string::npos) << *empty;

  in.BuildpackRConfig.LockboxConfig.RepositoryOverrides = std::map<std::string, std::string>{{"CRAN", "https://r"}};
  auto one = in.JSON();
  ASSERT_TRUE(one);
  // The entry lies inside four nested objects at two spaces each, hence the eight spaces before
  // it.
  EXPECT_NE(one->find("\"repository_overrides\": {\n        \"CRAN\": \"https://r\"\n      }"), std::string::npos)
      << *one;

  in.ContentConfig.Mode = std::string("\xff");  // not UTF-8
  auto bad = in.JSON();
  ASSERT_FALSE(bad);
  // Searching backwards from position 0 is a starts-with test; the cause after the prefix is left
  // open.
  EXPECT_EQ(bad.error().Message().rfind("failed to marshal build config to JSON: ", 0), 0u);
}

}  // namespace
}  // namespace halyard::job::inputs::build
