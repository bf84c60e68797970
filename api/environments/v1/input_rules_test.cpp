/*
 * Pins down the volume and installation rules through the public functions. The volume tests start
 * from a valid mount built by Nfs() or Pvc() and change only what the case is about, so the
 * expected message can be traced to that change. Tables drive the cases where the order of rules
 * matters, and separate tests cover the reported position, the untouched input and the trimmed
 * stored records.
 */
#include "api/environments/v1/input_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/api_error.h"

namespace halyard::api::environments::v1 {
namespace {

// A mount that keeps the nfs rules. ReadOnly is set to false rather than left out, because a
// missing value breaks a rule while false does not.
volumeMountDTO Nfs() {
  volumeMountDTO m;
  m.Source.VolumeType = "nfs";
  m.Source.NFSHost = "files.example.com";
  m.Source.NFSExportPath = "/export/data";
  m.Target.Path = "/mnt/data";
  m.Target.ReadOnly = false;
  return m;
}

// The pvc counterpart: the nfs fields stay unset, since a non-blank one would break a rule for
// this type.
volumeMountDTO Pvc() {
  volumeMountDTO m;
  m.Source.VolumeType = "pvc";
  m.Source.PVCName = "claim-1";
  m.Target.Path = "/mnt/claim";
  m.Target.ReadOnly = true;
  return m;
}

// The numbered labels follow the order of the tests in BrokenRule, so a new rule or a changed
// order there should be mirrored here. Unnumbered cases cover valid mounts and the precedence
// between two rules.
TEST(VolumeRulesTest, FirstBrokenRuleIsReportedWithItsText) {
  struct Case {
    const char* label;
    volumeMountDTO mount;
    std::string want;  // rule text, "" when valid
  };
  // Takes the mount by value, edits that copy and returns it, which lets each table row state its
  // one difference inline. The edit is a generic parameter because every lambda has its own type.
  auto with = [](volumeMountDTO m, auto edit) {
    edit(m);
    return m;
  };
  const std::vector<Case> cases = {
      {"nfs ok", Nfs(), ""},
      {"pvc ok", Pvc(), ""},
      {"type in capitals with spaces", with(Nfs(), [](auto& m) { m.Source.VolumeType = "  NFS "; }), ""},
      {"nfs with blank claim", with(Nfs(), [](auto& m) { m.Source.PVCName = ""; }), ""},
      {"target with spaces", with(Nfs(), [](auto& m) { m.Target.Path = "  /mnt/x  "; }), ""},
      {"1 blank target", with(Nfs(), [](auto& m) { m.Target.Path = "   "; }),
       "invalid volume_mount.target.path - should not be a blank string"},
      {"2 relative target", with(Nfs(), [](auto& m) { m.Target.Path = "mnt"; }),
       "invalid volume_mount.target.path - must start with a single '/'"},
      {"3 doubled slash", with(Nfs(), [](auto& m) { m.Target.Path = "//mnt"; }),
       "invalid volume_mount.target.path - cannot start with multiple slashes"},
      {"4 root alone", with(Nfs(), [](auto& m) { m.Target.Path = "/"; }),
       "invalid volume_mount.target.path - must be at least two characters in length"},
      {"5 no read_only", with(Nfs(), [](auto& m) { m.Target.ReadOnly.reset(); }),
       "invalid volume_mount.target.read_only - missing required field"},
      {"target rules before read_only",
       with(Nfs(),
            [](auto& m) {
              // Two rules are broken at once: "/" is too short and read_only is missing. The
              // length message is expected because the target path is tested first.
              m.Target.Path = "/";
              m.Target.ReadOnly.reset();
            }),
       "invalid volume_mount.target.path - must be at least two characters in length"},
      {"6 blank type", with(Nfs(), [](auto& m) { m.Source.VolumeType = " "; }),
       "invalid volume_mount.source.volume_type - missing required field"},
      {"7 nfs without host", with(Nfs(), [](auto& m) { m.Source.NFSHost.reset(); }),
       "invalid volume_mount.source.nfs_host - should be provided when specifying a nfs volume_type"},
      {"8 nfs blank export", with(Nfs(), [](auto& m) { m.Source.NFSExportPath = " "; }),
       "invalid volume_mount.source.nfs_export_path - must be provided when specifying a nfs volume_type"},
      {"9 nfs relative export", with(Nfs(), [](auto& m) { m.Source.NFSExportPath = "export"; }),
       "invalid volume_mount.source.nfs_export_path - must start with a single '/'"},
      {"10 nfs export doubled slash", with(Nfs(), [](auto& m) { m.Source.NFSExportPath = "//export"; }),
       "invalid volume_mount.source.nfs_export_path - cannot start with multiple slashes"},
      {"11 nfs with claim", with(Nfs(), [](auto& m) { m.Source.PVCName = "claim"; }),
       "invalid volume_mount.source.pvc_name - should not be provided when specifying a nfs volume_type"},
      {"12 pvc without claim", with(Pvc(), [](auto& m) { m.Source.PVCName = "  "; }),
       "invalid volume_mount.source.pvc_name - should be provided when specifying a pvc volume_type"},
      {"13 pvc with host", with(Pvc(), [](auto& m) { m.Source.NFSHost = "files"; }),
       "invalid volume_mount.source.nfs_host - should not be provided when specifying a pvc volume_type"},
      {"14 pvc with export", with(Pvc(), [](auto& m) { m.Source.NFSExportPath = "/export"; }),
       "invalid volume_mount.source.nfs_export_path - should not be provided when specifying a pvc volume_type"},
      {"15 other type", with(Nfs(), [](auto& m) { m.Source.VolumeType = "hostpath"; }),
       "invalid volume_mount.source.volume_type - Valid values are 'nfs' or 'pvc'"},
  };
  for (const auto& c : cases) {
    // Adds the label to any failure below, as the assertions themselves do not say which row was
    // running.
    SCOPED_TRACE(c.label);
    auto got = validateVolumeMountInput({c.mount});
    if (c.want.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(got) << got.error().Message();
      continue;
    }
    // error() is meaningful only for a failed result, so this has to stop the test before the
    // lines below read it. The same holds for the null check on e before its fields are used.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "Error within volume_mount #0: " + c.want);
    const ApiError* e = AsApiError(got.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, 254);
    EXPECT_TRUE(e->IsUser);
    EXPECT_EQ(e->ResponseCode, 400);
  }
}

TEST(VolumeRulesTest, PositionOfTheFailingVolumeIsZeroBasedAndListIsNotRewritten) {
  // Three mounts are sent: index 0 is valid, index 1 lacks its claim and index 2 is blank
  // throughout. The expected "#1" shows both that counting starts at 0 and that checking stops
  // before the third.
  volumeMountDTO bad = Pvc();
  bad.Source.PVCName.reset();
  auto got = validateVolumeMountInput({Nfs(), bad, volumeMountDTO{}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "Error within volume_mount #1: invalid volume_mount.source.pvc_name - should be provided when specifying a "
            "pvc volume_type");

  // The type passes because it is compared as "nfs", yet the returned list must still hold " NFS "
  // with its spaces and capitals.
  volumeMountDTO spaced = Nfs();
  spaced.Source.VolumeType = " NFS ";
  auto ok = validateVolumeMountInput({spaced});
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[0].Source.VolumeType, " NFS ");
}

TEST(VolumeRulesTest, StoredVolumesAreTrimmedAndLowerCased) {
  volumeMountDTO m = Nfs();
  m.Source.VolumeType = "  NFS ";
  m.Source.NFSHost = " files.example.com ";
  // An empty claim is allowed on an nfs mount, and the record must keep it as given; compare the
  // second record, whose nfs fields were never set and must come out as null.
  m.Source.PVCName = "";
  m.Target.Path = "  /mnt/data  ";
  m.Target.ReadOnly = true;
  auto recs = hydrateVolumeRecords({m, Pvc()});
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].VolumeType, "nfs");
  EXPECT_EQ(recs[0].NFSHost.String, "files.example.com");
  EXPECT_EQ(recs[0].NFSExportPath.String, "/export/data");
  EXPECT_TRUE(recs[0].PVCName.Valid);  // given as a text, though empty
  EXPECT_EQ(recs[0].TargetPath, "/mnt/data");
  EXPECT_TRUE(recs[0].ReadOnly);
  EXPECT_EQ(recs[1].VolumeType, "pvc");
  EXPECT_FALSE(recs[1].NFSHost.Valid);
  EXPECT_FALSE(recs[1].NFSExportPath.Valid);
  EXPECT_EQ(recs[1].PVCName.String, "claim-1");
}

// Expected codes are 173 for a path and 174 for a version, with 0 standing for success.
TEST(InstallationRulesTest, PathIsCheckedBeforeVersionInListOrder) {
  struct Case {
    const char* label;
    std::vector<installationDTO> list;
    int want;  // 0 when valid
  };
  // The last row tells entry order from rule order: its first entry has a good path and a bad
  // version, its second a bad path. Checking entry by entry gives 174, whereas checking all paths
  // before any version would give 173.
  const std::vector<Case> cases = {
      {"valid", {{"3.11.4", "/opt/python/bin/python3"}, {"4.3.2-patched", "/opt/R/bin/R"}}, 0},
      {"empty list", {}, 0},
      {"both bad gives the path error", {{"3.11", "opt/python"}}, 173},
      {"bad version", {{"3.11", "/opt/python/bin/python3"}}, 174},
      {"first bad entry wins", {{"3.11", "/ok"}, {"3.11.4", "relative"}}, 174},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = validateInstallations(c.list);
    if (c.want == 0) {
      ASSERT_TRUE(got);
      // Only the size is compared here; the contents of the returned list are not examined.
      EXPECT_EQ(got->size(), c.list.size());
      continue;
    }
    ASSERT_FALSE(got);
    const ApiError* e = AsApiError(got.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, c.want);
  }
}

}  // namespace
}  // namespace halyard::api::environments::v1
