/*
 * Checks the strict cluster reader through real files, since parseCluster takes a path and not
 * text. ParseText writes a snippet to a temporary directory and parses it, and the tests then
 * compare either the filled records or the exact error message. Validation is tested apart from
 * this on clusters built in memory, because the parser itself accepts empty names.
 */
#include "cruntime/cluster_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/testing/fs.h"
#include "versioning/errors.h"

namespace halyard::cruntime {
namespace {

using util::testing::TempDir;
using util::testing::WriteFile;

// The directory lives only as long as this call. That is enough, as the file is read whole before
// parseCluster returns.
Result<cluster> ParseText(const std::string& yaml) {
  TempDir dir;
  WriteFile(dir / "cluster.yaml", yaml);
  return parseCluster(dir / "cluster.yaml");
}

// Covers block and flow mappings, quoted and unquoted versions, and an empty installation list,
// which reads the same as an absent one. The identifier key must be accepted although nothing in
// the record receives it.
TEST(ClusterFileTest, ReadsImagesInFileOrderWithInstallationsAndMatching) {
  auto c = ParseText(R"(name: Kubernetes
images:
  - name: ghcr.io/team/a:1
    identifier: ignored-id
    python:
      installations:
        - path: /opt/python/3.11.4/bin/python3
          version: 3.11.4
        - path: /opt/python/3.12.1/bin/python3
          version: "3.12.1"
    r:
      installations:
        - {path: /opt/R/4.3.2/bin/R, version: 4.3.2}
    supervisor: /usr/local/bin/wrap
    matching: exact
  - name: ghcr.io/team/b:1
    scrivel:
      installations:
        - path: /opt/scrivel/bin/scrivel
          version: 1.4.550
    tensorflow:
      installations: []
)");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->name, "Kubernetes");
  ASSERT_EQ(c->images.size(), 2u);
  const image& a = c->images[0];
  EXPECT_EQ(a.name, "ghcr.io/team/a:1");
  ASSERT_EQ(a.python.size(), 2u);
  EXPECT_EQ(a.python[0]->Executable(), "/opt/python/3.11.4/bin/python3");
  EXPECT_EQ(a.python[1]->Version().String(), "3.12.1");
  ASSERT_EQ(a.r.size(), 1u);
  EXPECT_EQ(a.r[0]->Version().String(), "4.3.2");
  EXPECT_EQ(a.supervisor, "/usr/local/bin/wrap");
  EXPECT_EQ(a.matching.Value, "exact");
  const image& b = c->images[1];
  EXPECT_EQ(b.matching.Value, "");  // absent: later treated as "any"
  ASSERT_EQ(b.scrivel.size(), 1u);
  EXPECT_TRUE(b.tensorflow.empty());
  EXPECT_TRUE(validateCluster(*c));
}

TEST(ClusterFileTest, StrictReaderFailsTheWholeFile) {
  struct Case {
    const char* label;
    std::string yaml;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"unknown image key", "name: k\nimages:\n  - name: a\n    tag: latest\n",
       "line 4: field tag not found in type fileImage"},
      {"unknown root key", "name: k\ncluster: x\n", "line 2: field cluster not found in type fileCluster"},
      {"repeated root key", "name: k\nname: j\n", "line 2: mapping key \"name\" already defined at line 1"},
      {"repeated image key", "name: k\nimages:\n  - name: a\n    matching: any\n    matching: none\n",
       "line 5: mapping key \"matching\" already defined at line 4"},
      {"unknown installation key",
       "name: k\nimages:\n  - name: a\n    r:\n      installations:\n        - {path: /R, version: 4.3.2, arch: x}\n",
       "line 6: field arch not found in type fileInstallation"},
      {"capitalised matching", "name: k\nimages:\n  - name: a\n    matching: Exact\n",
       "\"Exact\" is not a valid matching value. Must be one of: [none any exact]"},
      {"explicitly empty matching", "name: k\nimages:\n  - name: a\n    matching: \"\"\n",
       "\"\" is not a valid matching value. Must be one of: [none any exact]"},
      {"unparsable version",
       "name: k\nimages:\n  - name: a\n    python:\n      installations:\n        - {path: /py, version: three}\n",
       "three: invalid version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = ParseText(c.yaml);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
  auto bad = ParseText("name: k\nimages:\n  - name: a\n    python:\n      installations:\n        - {path: /py, version: x}\n");
  ASSERT_FALSE(bad);
  // Comparing the text alone would not notice an error that had been wrapped or rebuilt; this
  // check makes sure callers can still test for the kind.
  EXPECT_TRUE(errors::Is(bad.error(), versioning::ErrInvalidVersion));
}

// Looks just for the file name in the message, because the rest of the text comes from the file
// reader and the system.
TEST(ClusterFileTest, MissingFileIsReturnedUnchanged) {
  TempDir dir;
  auto got = parseCluster(dir / "absent.yaml");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("absent.yaml"), std::string::npos);
}

image Named(std::string name) {
  image img;
  img.name = std::move(name);
  return img;
}

// The first case has both an empty cluster name and an unnamed image, so it pins which message
// wins.
TEST(ClusterFileTest, ValidateNamesTheClusterBeforeAnyImage) {
  struct Case {
    const char* label;
    cluster c;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty cluster name wins", cluster{"", {image{}}}, "cluster name cannot be empty"},
      {"unnamed second image", cluster{"k", {Named("a"), image{}}}, "image name cannot be empty"},
      {"no images", cluster{"k", {}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto st = validateCluster(c.c);
    // Success is mapped to an empty string, so a case that wants "" demands that validation
    // passes.
    EXPECT_EQ(st ? "" : st.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace halyard::cruntime
