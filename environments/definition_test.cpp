#include "environments/definition.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/guid.h"

namespace halyard::environments {
namespace {

Definition Valid() {
  Definition d;
  d.Name = "ghcr.io/team/image:1.0";
  return d;
}

TEST(DefinitionTest, ValidateReturnsTheFirstFailureInFieldOrder) {
  struct Case {
    const char* label;
    std::function<void(Definition&)> edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"minimal", [](Definition&) {}, ""},
      {"name before matching", [](Definition& d) { d.Name = ""; d.Matching = "Any"; }, "name must not be empty"},
      {"matching before title", [](Definition& d) { d.Matching = "Any"; d.Title = ""; },
       "invalid matching type \"Any\""},
      {"present empty title", [](Definition& d) { d.Title = ""; }, "title must be between 1 and 64 characters"},
      {"title before description",
       [](Definition& d) {
         d.Title = std::string(65, 'x');
         d.Description = "\t";
       },
       "title must be between 1 and 64 characters"},
      {"present empty description", [](Definition& d) { d.Description = ""; }, ""},
      {"description before guid",
       [](Definition& d) {
         d.Description = "\t";
         d.GUID = "nope";
       },
       "description must not contain control characters other than newline"},
      {"guid not a uuid", [](Definition& d) { d.GUID = "not-a-uuid"; }, "guid is not a valid UUID"},
      {"guid version 1", [](Definition& d) { d.GUID = "6ba7b810-9dad-11d1-80b4-00c04fd430c8"; },
       "guid must be a valid RFC 4122 v4 UUID"},
      {"guid version 4", [](Definition& d) { d.GUID = "3f0b5a38-8f7e-4c1e-9a43-2a1f6c9b7d10"; }, ""},
      {"guid before paths",
       [](Definition& d) {
         d.GUID = "x";
         d.Python.List = {{"3.11", ""}};
       },
       "guid is not a valid UUID"},
      {"empty path in r list", [](Definition& d) { d.R.List = {{"4.3.2", "/opt/R/4.3.2/bin/R"}, {"4.2", ""}}; },
       "installation path \"\": installation path must not be empty"},
      {"python paths before scrivel",
       [](Definition& d) {
         d.Scrivel.List = {{"1.4", "relative/scrivel"}};
         d.Python.List = {{"3.11", "/opt/python/"}};
       },
       "installation path \"/opt/python/\": installation path must be clean (no relative components)"},
      {"r before tensorflow",
       [](Definition& d) {
         d.TensorFlow.List = {{"2.15", "tf"}};
         d.R.List = {{"4.3", "R"}};
       },
       "installation path \"R\": installation path must be absolute"},
      {"versions supervisor and volumes not examined",
       [](Definition& d) {
         d.Python.List = {{"not a version", "/usr/bin/python3"}};
         d.Supervisor = "";
         d.VolumeMounts = {VolumeMount{}};
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Definition d = Valid();
    c.edit(d);
    auto st = d.Validate();
    EXPECT_EQ(st ? "" : st.error().Message(), c.want);
  }
}

TEST(DefinitionTest, ToRecordFillsDefaultsAndKeepsAbsentFieldsAbsent) {
  Definition d = Valid();
  store::EnvironmentRecord rec = d.ToRecord(true);
  EXPECT_TRUE(rec.Guid.IsNil());
  EXPECT_EQ(rec.Title.String, d.Name);
  EXPECT_TRUE(rec.Title.Valid);
  EXPECT_FALSE(rec.Description.Valid);
  EXPECT_FALSE(rec.Supervisor.Valid);
  EXPECT_EQ(rec.ClusterName, "Kubernetes");
  EXPECT_EQ(rec.EnvironmentType, "Kubernetes");
  EXPECT_EQ(rec.Matching, "any");
  EXPECT_EQ(rec.ManagedBy.String, "config");
  EXPECT_TRUE(rec.ManagedBy.Valid);
  EXPECT_TRUE(rec.Python().empty());
  EXPECT_TRUE(rec.Volumes.empty());
}

TEST(DefinitionTest, ToRecordCopiesGivenFieldsInstallationsAndVolumes) {
  Definition d = Valid();
  d.GUID = "3f0b5a38-8f7e-4c1e-9a43-2a1f6c9b7d10";
  d.Title = "Team image";
  d.Description = "";
  d.Matching = "exact";
  d.Supervisor = "/usr/local/bin/wrap";
  d.Python.List = {{"3.11.4", "/opt/python/3.11.4/bin/python3"}, {"3.12", "/opt/python/3.12/bin/python3"}};
  d.Scrivel.List = {{"1.4.550", "/opt/scrivel/bin/scrivel"}};
  d.R.List = {{"4.3.2", "/opt/R/4.3.2/bin/R"}};
  d.TensorFlow.List = {{"2.15.0", "/usr/bin/tensorflow_model_server"}};
  d.VolumeMounts = {
      VolumeMount{VolumeSource{"nfs", "files.example.com", "/export/data", std::nullopt}, VolumeTarget{"/mnt/data", true}},
      VolumeMount{VolumeSource{"pvc", std::nullopt, std::nullopt, "claim-1"}, VolumeTarget{"/mnt/claim", std::nullopt}},
  };

  store::EnvironmentRecord rec = d.ToRecord(true);
  EXPECT_EQ(rec.Guid.String(), d.GUID);
  EXPECT_EQ(rec.Title.String, "Team image");
  EXPECT_TRUE(rec.Description.Valid);  // present and empty stays present
  EXPECT_EQ(rec.Description.String, "");
  EXPECT_EQ(rec.Matching, "exact");
  EXPECT_EQ(rec.Supervisor.String, "/usr/local/bin/wrap");

  auto py = rec.Python();
  ASSERT_EQ(py.size(), 2u);
  EXPECT_EQ(py[0].Version, "3.11.4");
  EXPECT_EQ(py[0].Path, "/opt/python/3.11.4/bin/python3");
  EXPECT_EQ(py[1].Version, "3.12");
  EXPECT_EQ(py[0].InstallationType, "Python");
  ASSERT_EQ(rec.Scrivel().size(), 1u);
  EXPECT_EQ(rec.Scrivel()[0].InstallationType, "Scrivel");
  ASSERT_EQ(rec.R().size(), 1u);
  EXPECT_EQ(rec.R()[0].InstallationType, "R");
  ASSERT_EQ(rec.TensorFlow().size(), 1u);
  EXPECT_EQ(rec.TensorFlow()[0].InstallationType, "TensorFlow");

  ASSERT_EQ(rec.Volumes.size(), 2u);
  EXPECT_EQ(rec.Volumes[0].VolumeType, "nfs");
  EXPECT_EQ(rec.Volumes[0].NFSHost.String, "files.example.com");
  EXPECT_EQ(rec.Volumes[0].NFSExportPath.String, "/export/data");
  EXPECT_FALSE(rec.Volumes[0].PVCName.Valid);
  EXPECT_TRUE(rec.Volumes[0].ReadOnly);
  EXPECT_EQ(rec.Volumes[1].TargetPath, "/mnt/claim");
  EXPECT_FALSE(rec.Volumes[1].NFSHost.Valid);
  EXPECT_EQ(rec.Volumes[1].PVCName.String, "claim-1");
  EXPECT_FALSE(rec.Volumes[1].ReadOnly);  // absent read_only is writable

  EXPECT_TRUE(d.ToRecord(false).Volumes.empty());
}

}  // namespace
}  // namespace halyard::environments
