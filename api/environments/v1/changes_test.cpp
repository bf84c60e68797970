/*
 * Pins down which differences count as a change and which do not. Installations are checked
 * through a table of list pairs, volumes through copies of one record that each alter a single
 * aspect.
 */
#include "api/environments/v1/changes.h"

#include <gtest/gtest.h>

#include <vector>

#include "store/guid.h"

namespace halyard::api::environments::v1 {
namespace {

// The version comes first here, although the compared text starts with the path.
store::InstallationRecord Inst(std::string version, std::string path) {
  store::InstallationRecord r;
  r.Version = std::move(version);
  r.Path = std::move(path);
  return r;
}

TEST(ChangesTest, InstallationsCompareAsSortedPathVersionTexts) {
  const auto a = Inst("3.11.4", "/py311"), b = Inst("3.12.1", "/py312");
  store::InstallationRecord aOtherId = a;
  aOtherId.Id = store::InstallationId(99);
  struct Case {
    const char* label;
    std::vector<store::InstallationRecord> before, after;
    bool want;
  };
  // In "repeat counts" both lists hold two entries, so the size check passes; the sorted texts
  // then differ in second place, "/py311,3.11.4" against "/py312,3.12.1".
  const std::vector<Case> cases = {
      {"same", {a, b}, {a, b}, false},
      {"reordered", {a, b}, {b, a}, false},
      {"identifiers ignored", {a}, {aOtherId}, false},
      {"both empty", {}, {}, false},
      {"added", {a}, {a, b}, true},
      {"repeat counts", {a, a}, {a, b}, true},
      {"version changed", {a}, {Inst("3.11.5", "/py311")}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(installationsChanged(c.before, c.after), c.want);
  }
}

TEST(ChangesTest, VolumesIgnoreTheirOwnIdsAndTreatNullAsEmpty) {
  store::VolumeRecord v;
  v.EnvironmentGuid = store::NewGUID();
  v.VolumeType = "nfs";
  v.NFSHost = store::NullString{"files", true};
  v.NFSExportPath = store::NullString{"/export", true};
  v.TargetPath = "/mnt";
  // Same environment and same settings under a new identifier and GUID, as when a volume is
  // deleted and created again.
  store::VolumeRecord recreated = v;
  recreated.Id = store::VolumeMountId(7);
  recreated.Guid = store::NewGUID();
  store::VolumeRecord emptyClaim = v;
  emptyClaim.PVCName = store::NullString{"", true};
  store::VolumeRecord readOnly = v;
  readOnly.ReadOnly = true;
  store::VolumeRecord otherEnv = v;
  otherEnv.EnvironmentGuid = store::NewGUID();

  EXPECT_FALSE(volumesChanged({v}, {recreated}));
  EXPECT_FALSE(volumesChanged({v}, {emptyClaim}));
  EXPECT_TRUE(volumesChanged({v}, {readOnly}));
  EXPECT_TRUE(volumesChanged({v}, {otherEnv}));
  EXPECT_TRUE(volumesChanged({v}, {}));
  // Combines reordering with re-creation: after sorting, both sides hold the same two texts, one
  // ending in "false" and one in "true".
  EXPECT_FALSE(volumesChanged({v, readOnly}, {readOnly, recreated}));
}

}  // namespace
}  // namespace halyard::api::environments::v1
