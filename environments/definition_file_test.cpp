#include "environments/definition_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halyard::environments {
namespace {

TEST(DefinitionFileTest, LenientReaderKeepsFileOrderAndIgnoresUnknownAndRepeatedKeys) {
  auto defs = ParseDefinitions(R"(- name: ghcr.io/team/a:1
  guid: 3f0b5a38-8f7e-4c1e-9a43-2a1f6c9b7d10
  title: Team A
  title: ignored repeat
  description: ""
  matching: exact
  supervisor: /usr/local/bin/wrap
  colour: blue
  python:
    installations:
      - {version: 3.11.4, path: /opt/python/3.11.4/bin/python3}
  r:
    installations:
      - {version: "4.3", path: /opt/R/4.3/bin/R}
  volume_mounts:
    - source: {volume_type: nfs, nfs_host: files, nfs_export_path: /export}
      target: {path: /mnt/data, read_only: true}
    - source: {volume_type: pvc, pvc_name: claim}
      target: {path: /mnt/claim}
- name: ghcr.io/team/b:1
)");
  ASSERT_TRUE(defs) << defs.error().Message();
  ASSERT_EQ(defs->size(), 2u);
  const Definition& a = (*defs)[0];
  EXPECT_EQ(a.Name, "ghcr.io/team/a:1");
  EXPECT_EQ(a.Title.value_or("?"), "Team A");
  ASSERT_TRUE(a.Description.has_value());
  EXPECT_EQ(*a.Description, "");
  EXPECT_EQ(a.Matching, "exact");
  ASSERT_EQ(a.Python.List.size(), 1u);
  EXPECT_EQ(a.Python.List[0].Path, "/opt/python/3.11.4/bin/python3");
  ASSERT_EQ(a.R.List.size(), 1u);
  EXPECT_EQ(a.R.List[0].Version, "4.3");  // kept as written
  ASSERT_EQ(a.VolumeMounts.size(), 2u);
  EXPECT_EQ(a.VolumeMounts[0].Target.ReadOnly, std::optional<bool>(true));
  EXPECT_FALSE(a.VolumeMounts[1].Target.ReadOnly.has_value());
  EXPECT_FALSE(a.VolumeMounts[1].Source.NFSHost.has_value());
  const Definition& b = (*defs)[1];
  EXPECT_FALSE(b.Title.has_value());
  EXPECT_FALSE(b.Description.has_value());
  EXPECT_FALSE(b.Supervisor.has_value());
  EXPECT_EQ(b.GUID, "");
  EXPECT_TRUE(a.Validate());
}

TEST(DefinitionFileTest, EmptyFilesHoldNothingAndOtherShapesFail) {
  struct Case {
    const char* label;
    std::string yaml;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"empty text", "", true},
      {"empty list", "[]", true},
      {"root mapping", "name: a\n", false},
      {"title as mapping", "- name: a\n  title: {x: 1}\n", false},
      {"read_only not a flag", "- name: a\n  volume_mounts:\n    - target: {path: /m, read_only: maybe}\n", false},
      {"syntax error", "- name: [a\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = ParseDefinitions(c.yaml);
    EXPECT_EQ(got.has_value(), c.ok);
    if (got) {
      EXPECT_TRUE(got->empty());
    }
  }
}

TEST(DefinitionFileTest, ScalarsFollowYamlsNullAndBooleanWordsAndAliasesResolve) {
  struct Case {
    const char* label;
    std::string yaml;
    std::string want;  // title|read_only of the first definition, or the error
  };
  auto describe = [](const Result<std::vector<Definition>>& got) -> std::string {
    if (!got) return got.error().Message();
    if (got->empty()) return "none";
    const Definition& d = got->front();
    std::string out = d.Title ? "'" + *d.Title + "'" : "absent";
    if (!d.VolumeMounts.empty() && d.VolumeMounts[0].Target.ReadOnly) {
      out += *d.VolumeMounts[0].Target.ReadOnly ? "|true" : "|false";
    }
    return out + "|" + std::to_string(got->size());
  };
  auto mount = [](const std::string& ro) {
    return "- name: a\n  volume_mounts:\n    - target: {path: /m, read_only: " + ro + "}\n";
  };
  const std::vector<Case> cases = {
      {"tilde", "- name: a\n  title: ~\n", "absent|1"},
      {"empty value", "- name: a\n  title:\n", "absent|1"},
      {"quoted null is text", "- name: a\n  title: \"null\"\n", "'null'|1"},
      {"quoted empty is text", "- name: a\n  title: ''\n", "''|1"},
      {"yes", mount("yes"), "absent|true|1"},
      {"Off", mount("Off"), "absent|false|1"},
      {"TRUE", mount("TRUE"), "absent|true|1"},
      {"mixed case is no boolean", mount("tRue"), "line 3: read_only must be true or false"},
      {"an alias repeats its anchor", "- &base {name: a, title: Shared}\n- *base\n", "'Shared'|2"},
      {"an unknown alias", "- name: *nope\n", "yaml: line 1: unknown anchor"},
      {"only the first document", "- name: a\n---\n- name: b\n- name: c\n", "absent|1"},
      {"only comments", "# nothing here\n", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(describe(ParseDefinitions(c.yaml)), c.want);
  }
  auto broken = ParseDefinitions("- name: [a\n");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().Message().rfind("yaml: line 2: ", 0), 0u) << broken.error().Message();
}

}  // namespace
}  // namespace halyard::environments
