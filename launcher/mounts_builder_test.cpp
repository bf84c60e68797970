/*
 * Checks which mounts Add refuses, with what message, and what the builder holds afterwards. The
 * first test runs a table of single mounts, each against a new builder already holding the same
 * three server mounts. The second sends one list through a refusal and compares the log line by
 * line. The helpers repeat the message texts instead of sharing them with the builder, so a change
 * of wording there has to be made here as well.
 */
#include "launcher/mounts_builder.h"

#include <gtest/gtest.h>

#include "job/jogger/listening_logger.h"
#include "util/fmt.h"

namespace halyard::launcher {
namespace {

// Keeps every line with its level.
class RecordingLogger final : public job::jogger::SimpleLogger {
 public:
  std::vector<std::string> lines;
  void Logv(zqlog::Level level, std::string_view format, std::span<const Value> args) override {
    // Any level besides Error and Debug is kept as "OTHER", so a line logged at an unexpected
    // level fails the comparison instead of vanishing.
    lines.push_back(std::string(level == zqlog::Level::Error ? "ERROR " : level == zqlog::Level::Debug ? "DEBUG " : "OTHER ") +
                    VSprintf(format, args));
  }
  // Drops the context and goes through Logv, so both ways of logging leave the same kind of line.
  void LogvCtx(const Context&, zqlog::Level level, std::string_view format, std::span<const Value> args) override {
    Logv(level, format, args);
  }
};

const ManagerType kApp = ManagerType::kApplication;
const ManagerType kUser = ManagerType::kUser;

// src and esrc are equal whenever this message is due, since the rule fires on equal sources only.
std::string sourceInUse(const std::string& src, const std::string& esrc, const std::string& edst) {
  return Sprintf(
      "mount source %q is already in use by another mount (%q -> %q): please modify the execution environment to use "
      "a different mount source.",
      src, esrc, edst);
}
// dst and edst may differ here, because a destination above or below a present one clashes too.
std::string destinationInUse(const std::string& dst, const std::string& esrc, const std::string& edst) {
  return Sprintf(
      "mount destination %q is already in use by another mount (%q -> %q): please modify the execution environment "
      "to use a different mount destination.",
      dst, esrc, edst);
}
std::string reserved(const std::string& dst) {
  return Sprintf(
      "mount destination %q is reserved for the runtime tools: please modify the execution environment to use a "
      "different mount destination.",
      dst);
}

TEST(MountsBuilder, UserMountsThatClashAreRefusedWithTheirMessage) {
  // Each of these sets fills in the settings of one rule and leaves the others off, so a refusal
  // by a setting can be traced to that rule.
  const MountBuilderParams claim{.LauncherDataDirPVCName = "data"};
  // The doubled and the trailing slash are there to show that the setting is cleaned before it is
  // compared.
  const MountBuilderParams nfs{.LauncherDataDirNFSHost = "nfs1", .LauncherDataDir = "/exports//halyard/"};
  const MountBuilderParams tools{.LauncherRuntimeProvidesHalyard = true};
  // These are application mounts, so Add takes them unchecked under every parameter set. "/data"
  // and "/data2" share a text prefix without nesting, and "/mnt/deep/inner" gives the cases a
  // mount to cover from above.
  const std::vector<Mount> present = {NewMountHostReadOnly("/srv/a", "/data", kApp),
                                      NewMountHostReadOnly("/srv/b", "/data2", kApp),
                                      NewMountHostReadOnly("/srv/e", "/mnt/deep/inner", kApp)};
  struct Case {
    const char* name;
    MountBuilderParams params;
    Mount mount;
    std::string want;  // empty when accepted
  };
  // The wanted destinations are in cleaned form: "/data/" is reported as "/data" and
  // "/mnt/x/../deep" as "/mnt/deep". Sources are compared as spelled, so "/srv/a/" does not match
  // "/srv/a".
  const Case cases[] = {
      {"data claim itself", claim, NewMountPVC("data", "", "/mnt/d", kUser),
       "mount source \"data\" uses the same PVC as the `Launcher.DataDirPVCName` configuration setting: please modify "
       "the execution environment to use a different PVC."},
      {"data claim with a sub-path", claim, NewMountPVC("data", "apps/1", "/mnt/d", kUser), ""},
      {"other claim", claim, NewMountPVC("other", "", "/mnt/d", kUser), ""},
      {"data NFS export, data directory cleaned", nfs, NewMountNFS("nfs1", "/exports/halyard", "/mnt/d", kUser),
       "mount source \"nfs1:/exports/halyard\" uses the same NFS as the `Launcher.DataDirNFSHost` and "
       "`Launcher.DataDir` configuration settings: please modify the execution environment to use a different NFS."},
      {"data NFS export spelled with a trailing slash", nfs, NewMountNFS("nfs1", "/exports/halyard/", "/mnt/d", kUser),
       ""},
      {"NFS host alone is not the data directory", MountBuilderParams{.LauncherDataDirNFSHost = "nfs1"},
       NewMountNFS("nfs1", "", "/mnt/d", kUser), ""},
      {"runtime tools path", tools, NewMountHostReadOnly("/srv/x", "/opt/kelbrook-halyard/ext", kUser),
       reserved("/opt/kelbrook-halyard/ext")},
      {"runtime tools as a plain prefix", tools, NewMountHostReadOnly("/srv/x", "/opt/kelbrook-halyard2/", kUser),
       reserved("/opt/kelbrook-halyard2")},
      {"runtime tools path when the image does not carry them", {},
       NewMountHostReadOnly("/srv/x", "/opt/kelbrook-halyard/ext", kUser), ""},
      {"server's own mount on the runtime tools path", tools,
       NewMountHostReadOnly("/srv/x", "/opt/kelbrook-halyard/ext", kApp), ""},
      {"same source", {}, NewMountHostReadOnly("/srv/a", "/other", kUser), sourceInUse("/srv/a", "/srv/a", "/data")},
      {"same source spelled differently", {}, NewMountHostReadOnly("/srv/a/", "/other", kUser), ""},
      {"same destination once cleaned", {}, NewMountHostReadOnly("/srv/c", "/data/", kUser),
       destinationInUse("/data", "/srv/a", "/data")},
      {"nested below a mount", {}, NewMountHostReadOnly("/srv/c", "/data/x", kUser),
       destinationInUse("/data/x", "/srv/a", "/data")},
      {"holding a mount below it", {}, NewMountHostReadOnly("/srv/c", "/mnt/x/../deep", kUser),
       destinationInUse("/mnt/deep", "/srv/e", "/mnt/deep/inner")},
      // The root is compared through "//", which no cleaned path begins with.
      {"the root above every mount", {}, NewMountHostReadOnly("/srv/c", "/", kUser), ""},
      {"sharing only a text prefix", {}, NewMountHostReadOnly("/srv/c", "/data2x", kUser), ""},
      // The first present mount that clashes names the message, whichever rule it breaks.
      {"destination clash before a source clash", {}, NewMountHostReadOnly("/srv/b", "/data", kUser),
       destinationInUse("/data", "/srv/a", "/data")},
      {"server's own mounts are not compared", {}, NewMountHostReadOnly("/srv/a", "/data", kApp), ""},
  };
  for (const Case& c : cases) {
    // Adds the case's name to a failure, which would otherwise show only a line shared by the
    // whole table.
    SCOPED_TRACE(c.name);
    // A new builder for each case keeps an accepted mount from clashing with a later case. The
    // null logger also takes Add down its path without logging, refusals included.
    MountsBuilder b = NewMountsBuilder(c.params, nullptr);
    ASSERT_TRUE(b.Add(present));
    Status st = b.Add(c.mount);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
      // The three present mounts and the accepted one.
      EXPECT_EQ(b.Mounts().size(), 4u);
      continue;
    }
    // Has to stop the test here, as the lines below read an error that exists only after a
    // refusal.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    // The caller must be able to get the refused mount back out of the general error, not just its
    // text.
    const ValidationError* v = errors::As<ValidationError>(st.error());
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->Message(), c.want);
    EXPECT_EQ(v->Mount().MountPath, c.mount.MountPath);
    // The refused mount was not appended, and the three before it are untouched.
    EXPECT_EQ(b.Mounts().size(), 3u);
  }
}

TEST(MountsBuilder, ARefusalKeepsTheMountsBeforeItAndDropsTheRest) {
  auto logger = std::make_shared<RecordingLogger>();
  MountsBuilder b = NewMountsBuilder({}, logger);
  // The third mount lies below the first one's "/data" and is refused. The fourth clashes with
  // nothing, so its absence later shows that the loop ended at the refusal.
  Status st = b.Add({NewMountHostReadOnly("/srv/a", "/data", kUser), NewMountNFS("nfs1", "/x/", "/mnt//x/", kUser),
                     NewMountHostReadOnly("/srv/c", "/data/sub", kUser), NewMountHostReadOnly("/srv/d", "/d", kUser)});
  ASSERT_FALSE(st);
  const std::string message = destinationInUse("/data/sub", "/srv/a", "/data");
  EXPECT_EQ(st.error().Message(), message);
  ASSERT_EQ(b.Mounts().size(), 2u);
  EXPECT_EQ(b.Mounts()[0].Src(), "/srv/a");
  // The NFS source keeps its trailing slash, while the log below shows the destination "/mnt//x/"
  // as "/mnt/x".
  EXPECT_EQ(b.Mounts()[1].Src(), "nfs1:/x/");

  // Add logs a mount before checking it, so the refused one leaves a DEBUG and an ERROR line, and
  // the fourth, never reached, leaves none.
  const std::vector<std::string> want = {
      "DEBUG Adding host mount(read-only=true) [user]: /srv/a -> /data",
      "DEBUG Adding nfs mount(read-only=false) [user]: nfs1:/x/ -> /mnt/x",
      "DEBUG Adding host mount(read-only=true) [user]: /srv/c -> /data/sub",
      "ERROR Invalid host mount(read-only=true) [user]: /srv/c -> /data/sub: " + message,
  };
  EXPECT_EQ(logger->lines, want);

  // The builder goes on taking mounts after a refusal.
  ASSERT_TRUE(b.Add(NewMountHostReadOnly("/srv/d", "/d", kUser)));
  EXPECT_EQ(b.Mounts().size(), 3u);
}

}  // namespace
}  // namespace halyard::launcher
