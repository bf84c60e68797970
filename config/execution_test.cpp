/*
 * Exercises the resolution steps that settle where content runs (on this host, through Launcher or
 * in Kubernetes) and the settings that depend on it: data directory mounts, annotations, version
 * matching and containerization. The fixture builds a configuration from the catalogue defaults
 * and attaches a capturing logger. Tests switch models on that configuration or on a copy, run one
 * step and compare its status as text, in places also the logged messages. The edition is state of
 * the whole process, so it is put back around each test. Expectations that depend on privilege are
 * repeated in a child process that has given up root.
 */
#include "config/execution.h"

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/configuration.h"
#include "config/resolve_steps.h"
#include "config/runas.h"
#include "project/project.h"
#include "util/testing/fs.h"
#include "zqlog/capturing_logger.h"

namespace halyard::config {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// Folds a status into one string, so that a table can hold success and exact error text in the
// same column.
std::string result(const Status& st) { return st ? "ok" : st.error().Message(); }
// The account as resolution looks it up once, in the process that calls.
CurrentAccount me() { return LookupCurrentAccount().value(); }

// Runs fn in a child that has become the unprivileged system account.
std::string asNobody(const std::function<std::string()>& fn) {
  // The drop happens inside the child, so the test process keeps its own account for the next
  // case. If the drop fails, its reason is returned in place of fn's answer and then shows up as a
  // mismatch in the caller's comparison.
  return util::testing::RunInChild([&] {
    std::string dropped = util::testing::DropToNobody();
    return dropped.empty() ? fn() : dropped;
  });
}

class ExecutionTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs on a configuration
  // without its defaults.
  void SetUp() override {
    project::SetEditionOnPremises();
    ASSERT_TRUE(ApplyCatalogueDefaults(c_));
    logger_ = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
    // Copies of c_ log to this same logger. Tests that resolve a copy and then read logger_ rely
    // on that.
    c_.SetLogger(logger_);
  }
  // EngineSkipsTheExecutionModel changes the edition for the whole process; without this reset the
  // change would outlive the test.
  void TearDown() override { project::SetEditionOnPremises(); }

  Configuration c_;
  std::shared_ptr<zqlog::CapturingLogger> logger_;
};

// The execution model as five flags. apply writes all five, so a flag left out of the initializer
// is turned off, whatever the catalogue default or an earlier apply had set.
struct Switches {
  bool launcher = false, local = false, launcherK8s = false, k8s = false, unmounted = false;
  void apply(Configuration& c) const {
    c.Launcher.Enabled = launcher;
    c.Launcher.Local = local;
    c.Launcher.Kubernetes = launcherK8s;
    c.Kubernetes.Enabled = k8s;
    c.Applications.UnmountedExecution = unmounted;
  }
};

// Contradictory switches must give the same message for both accounts, even where the model would
// also need root. "launcher and unmounted" run as a plain user expects the contradiction and not
// needsRoot, which pins the order of the two checks.
TEST_F(ExecutionTest, ExecutionModelRejectsContradictionsAndModelsThatNeedRoot) {
  const std::string needsRoot = "The active execution model requires Halyard to run as an administrative user";
  struct Case {
    const char* name;
    Switches s;
    std::string asRoot;
    std::string asUser;
  };
  // Rows about one contradiction also set local where a plug-in is needed, so that the missing
  // plug-in is not a second possible complaint. The rows that differ between accounts are the ones
  // running content on this host: launcher local, native and unmounted.
  const std::vector<Case> cases = {
      {"launcher and unmounted", {.launcher = true, .local = true, .unmounted = true},
       "Applications.UnmountedExecution and Launcher.Enabled cannot both be true",
       "Applications.UnmountedExecution and Launcher.Enabled cannot both be true"},
      {"launcher and kubernetes", {.launcher = true, .local = true, .k8s = true},
       "Kubernetes.Enabled and Launcher.Enabled cannot both be true", "Kubernetes.Enabled and Launcher.Enabled cannot both be true"},
      {"both plug-ins", {.launcher = true, .local = true, .launcherK8s = true},
       "Launcher.Local and Launcher.Kubernetes cannot both be true", "Launcher.Local and Launcher.Kubernetes cannot both be true"},
      {"no plug-in", {.launcher = true},
       "either Launcher.Local or Launcher.Kubernetes must be true when Launcher.Enabled is true",
       "either Launcher.Local or Launcher.Kubernetes must be true when Launcher.Enabled is true"},
      {"launcher kubernetes", {.launcher = true, .launcherK8s = true}, "ok", "ok"},
      {"launcher local", {.launcher = true, .local = true}, "ok", needsRoot},
      {"kubernetes and unmounted", {.k8s = true, .unmounted = true},
       "Applications.UnmountedExecution and Kubernetes.Enabled cannot both be true",
       "Applications.UnmountedExecution and Kubernetes.Enabled cannot both be true"},
      {"kubernetes", {.k8s = true}, "ok", "ok"},
      {"native", {}, "ok", needsRoot},
      {"unmounted", {.unmounted = true}, "ok", needsRoot},
  };
  // Started as root, the test checks both columns. Started as another user it cannot gain root, so
  // just the asUser column is checked.
  const bool root = ::geteuid() == 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Configuration c = c_;
    tc.s.apply(c);
    if (root) {
      EXPECT_EQ(result(resolveExecutionModel(c, me())), tc.asRoot);
      // me() is called inside the lambda because the account has to be looked up after the drop; a
      // value taken outside would still describe root.
      EXPECT_EQ(asNobody([&c] { return result(resolveExecutionModel(c, me())); }), tc.asUser);
    } else {
      EXPECT_EQ(result(resolveExecutionModel(c, me())), tc.asUser);
    }
  }
}

// Launcher without a plug-in is an error in the on-premises edition (the "no plug-in" row above),
// so "ok" here shows that the step was skipped and not that the settings passed.
TEST_F(ExecutionTest, EngineSkipsTheExecutionModel) {
  project::SetEditionEngine();
  Switches{.launcher = true}.apply(c_);
  EXPECT_EQ(result(resolveExecutionModel(c_, me())), "ok");
}

TEST_F(ExecutionTest, LauncherKubernetesNeedsHalyardDir) {
  Switches{.launcher = true, .launcherK8s = true}.apply(c_);
  c_.Launcher.HalyardDir = "";
  EXPECT_EQ(result(resolveLauncherHalyardDir(c_)), "Launcher.HalyardDir must be configured when Launcher.Kubernetes is true");
  c_.Launcher.HalyardDir = "/opt/halyard";
  EXPECT_EQ(result(resolveLauncherHalyardDir(c_)), "ok");
}

// Runs one table against both sections that can mount a data directory, since their rules and
// messages differ just in the section name. Two targets are not always an error: a claim together
// with a directory is refused, while a claim together with an NFS host wins and logs that the host
// is ignored.
TEST_F(ExecutionTest, OffHostDataDirNeedsExactlyOneMountTarget) {
  struct Case {
    const char* name;
    std::string dir, pvc, nfs;
    std::string want;  // "Sec" stands for the section name
    // Empty when the row makes no statement about logging.
    std::string log;
  };
  const std::vector<Case> cases = {
      {"pvc and dir", "/d", "claim", "", "Sec.DataDir and Sec.DataDirPVCName cannot both be defined", ""},
      {"pvc and nfs", "", "claim", "nfs.example", "ok",
       "Sec.DataDirPVCName and Sec.DataDirNFSHost are both configured. Sec.DataDirNFSHost will be ignored"},
      {"pvc", "", "claim", "", "ok", "The content data directory is configured to use a Kubernetes PersistentVolumeClaim: claim"},
      {"nfs without path", "", "", "nfs.example",
       "Sec.DataDir must contain the NFS export path when Sec.DataDirNFSHost is configured", ""},
      {"nfs", "/export", "", "nfs.example", "ok", "The content data directory is configured to use a raw NFS Volume: nfs.example:/export"},
      {"nothing", "", "", "",
       "cannot determine how to mount the Halyard data directory into content pods. See Sec.DataDirPVCName, "
       "Sec.DataDirNFSHost, and Sec.DataDir to configure a PVC, NFS location, or local directory as the mount target",
       ""},
      {"host and export in dir", "nfs.example:/export", "", "",
       "Sec.DataDir must not contain a \":\" character. If you are attempting to mount an NFS directory to a content pod, "
       "you should use either Sec.DataDirPVCName or Sec.DataDirNFSHost",
       ""},
      {"host path", "/srv/halyard", "", "", "ok", "The content data directory is configured to use a local host path: /srv/halyard"},
  };
  const auto named = [](std::string s, const std::string& section) {
    // Replaces the three letters and leaves the dot, so "Sec.DataDir" becomes "Launcher.DataDir".
    // Searching from the start each time still ends, because neither section name brings a new
    // "Sec." into the text.
    for (size_t at; (at = s.find("Sec.")) != std::string::npos;) s.replace(at, 3, section);
    return s;
  };
  for (const std::string section : {"Launcher", "Kubernetes"}) {
    for (const Case& tc : cases) {
      SCOPED_TRACE(section + ": " + tc.name);
      Configuration c = c_;
      if (section == "Launcher") {
        Switches{.launcher = true, .launcherK8s = true}.apply(c);
        c.Launcher.DataDir = tc.dir;
        c.Launcher.DataDirPVCName = tc.pvc;
        c.Launcher.DataDirNFSHost = tc.nfs;
      } else {
        Switches{.k8s = true}.apply(c);
        c.Kubernetes.DataDir = tc.dir;
        c.Kubernetes.DataDirPVCName = tc.pvc;
        c.Kubernetes.DataDirNFSHost = tc.nfs;
      }
      // Messages such as the one for a local host path do not name the section. Without clearing,
      // a message from the Launcher round would satisfy the same row in the Kubernetes round.
      logger_->Clear();
      EXPECT_EQ(result(resolveOffHostDataDir(c)), named(tc.want, section));
      if (!tc.log.empty()) {
        EXPECT_THAT(logger_->Messages(), Contains(named(tc.log, section)));
      }
    }
  }
  // On this host nothing is mounted into pods, so nothing is checked.
  EXPECT_EQ(result(resolveOffHostDataDir(c_)), "ok");
}

TEST_F(ExecutionTest, AnnotationsSplitAtOneEqualsSignWithQualifiedNames) {
  using Map = std::map<std::string, std::string>;
  // Covers trimming around both name and value, a prefixed name, an empty value and a repeated
  // name. "team" appears twice, first as "data" and then as "later", and the later one must
  // remain.
  auto ok = validateAnnotations({" team = data", "example.com/owner=ops", "empty=", "team=later"});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, (Map{{"team", "later"}, {"example.com/owner", "ops"}, {"empty", ""}}));

  struct Case {
    std::string entry;
    std::string want;
  };
  // Compared character by character, including the double spaces between the examples.
  const std::string nameRule =
      "name part must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an alphanumeric "
      "character (e.g. 'MyName',  or 'my.name',  or '123-abc', regex used for validation is "
      "'([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]')";
  // "=value" breaks two rules at once and so shows the complaints joined by ";". The name of 64
  // letters is one over the limit; the same entry with 63 letters is accepted at the end of the
  // test.
  const std::vector<Case> cases = {
      {"a=b=c", "invalid annotation: [a b c]"},
      {"novalue", "invalid annotation: [novalue]"},
      {"=value", " is not a valid annotation name: name part must be non-empty;" + nameRule},
      {"-bad=x", "-bad is not a valid annotation name: " + nameRule},
      {"Example.com/x=1",
       "Example.com/x is not a valid annotation name: prefix part a lowercase RFC 1123 subdomain must consist of lower case "
       "alphanumeric characters, '-' or '.', and must start and end with an alphanumeric character (e.g. 'example.com', "
       "regex used for validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')"},
      {std::string(64, 'a') + "=1", std::string(64, 'a') + " is not a valid annotation name: name part must be no more than 63 characters"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.entry);
    auto got = validateAnnotations({tc.entry});
    // Fatal, because the next line asks for an error that a successful result does not have.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), tc.want);
  }
  EXPECT_TRUE(validateAnnotations({std::string(63, 'a') + "=1"}));
}

TEST_F(ExecutionTest, AnnotationMapsAreStoredOnlyWhenBothListsAreValid) {
  Switches{.launcher = true, .launcherK8s = true}.apply(c_);
  // With no annotations configured the step still stores maps, present but empty, so a set map
  // means "resolved" and not "has entries".
  ASSERT_EQ(result(resolveKubernetesAnnotations(c_)), "ok");
  ASSERT_TRUE(c_.Launcher.kubernetesInteractiveContentAnnotationsMap && c_.Launcher.kubernetesRenderedContentAnnotationsMap);
  EXPECT_TRUE(c_.Launcher.kubernetesInteractiveContentAnnotationsMap->empty());
  EXPECT_TRUE(c_.Launcher.kubernetesRenderedContentAnnotationsMap->empty());

  Configuration c = c_;
  // The copy inherits the maps stored by the successful call above. They must be cleared, or the
  // final check could not tell an old map from one stored by the failing call.
  c.Launcher.kubernetesInteractiveContentAnnotationsMap.reset();
  c.Launcher.kubernetesRenderedContentAnnotationsMap.reset();
  c.Launcher.KubernetesInteractiveContentAnnotations = {"good=1"};
  c.Launcher.KubernetesRenderedContentAnnotations = {"bad"};
  EXPECT_EQ(result(resolveKubernetesAnnotations(c)),
            "Launcher.KubernetesRenderedContentAnnotation is not valid: invalid annotation: [bad]");
  // The interactive list {"good=1"} is valid by itself, yet its map stays unset because the
  // rendered list failed.
  EXPECT_FALSE(c.Launcher.kubernetesInteractiveContentAnnotationsMap);

  Configuration k = c_;
  // c_ still has Launcher switched on; apply turns it off as well, which leaves Kubernetes as the
  // sole model.
  Switches{.k8s = true}.apply(k);
  k.Kubernetes.InteractiveContentAnnotation = {"a=b=c"};
  EXPECT_EQ(result(resolveKubernetesAnnotations(k)), "Kubernetes.InteractiveContentAnnotation is not valid: invalid annotation: [a b c]");
  k.Kubernetes.InteractiveContentAnnotation = {"a=1"};
  k.Kubernetes.RenderedContentAnnotation = {"b = 2"};
  ASSERT_EQ(result(resolveKubernetesAnnotations(k)), "ok");
  EXPECT_EQ(k.Kubernetes.renderedContentAnnotationsMap->at("b"), "2");
}

TEST_F(ExecutionTest, VersionMatchingDefaultsOnlyWhenUnset) {
  resolveVersionMatching(c_);
  EXPECT_EQ(c_.R.VersionMatching->String(), "nearest");
  EXPECT_EQ(c_.Python.VersionMatching->String(), "major-minor");
  // Filling in defaults must be silent. The count of two messages further down also depends on it,
  // since both calls write to the same logger.
  EXPECT_TRUE(logger_->Messages().empty());

  Configuration c = c_;
  c.R.VersionMatching = VersionMatchingType("exact");
  c.Python.VersionMatching = PythonVersionMatchingType("exact");
  resolveVersionMatching(c);
  EXPECT_EQ(c.R.VersionMatching->String(), "exact");
  auto m = logger_->Messages();
  // Fatal, so that m[0] and m[1] below exist.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_THAT(m[0], ::testing::StartsWith("Warning: R.VersionMatching is configured but it is encouraged to rely on version "
                                          "matching via content manifest.json. See more at https://"));
  EXPECT_THAT(m[1], HasSubstr("Warning: Python.VersionMatching is configured"));
}

TEST_F(ExecutionTest, ContainerizationNeedsOffHostAndBuildSettings) {
  struct Case {
    const char* name;
    std::function<void(Configuration&)> set;
    std::string want;
  };
  // Each row starts again from the defaults, so the repository is unset in the rows before
  // "complete". That the build image and platform rows name their own setting shows that both are
  // checked before the repository.
  const std::vector<Case> cases = {
      {"on host", [](Configuration&) {}, "off-host execution must be enabled to use containerization"},
      {"no build image", [](Configuration& c) { c.Buildpacks.DefaultBuildImage = ""; },
       "Buildpacks.DefaultBuildImage is required when containerization is enabled"},
      {"no platform", [](Configuration& c) { c.Buildpacks.PlatformAPIVersion = ""; },
       "Buildpacks.PlatformAPIVersion is required when containerization is enabled"},
      {"no repository", [](Configuration&) {}, "Buildpacks.ContentImageRepository is required when containerization is enabled"},
      {"complete", [](Configuration& c) { c.Buildpacks.ContentImageRepository = "registry.example/content"; }, "ok"},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    Configuration c = c_;
    c.EarlyAccess.Containerization = true;
    // The first row must stay first: it is the one that keeps execution on this host.
    if (i > 0) Switches{.k8s = true}.apply(c);
    cases[i].set(c);
    EXPECT_EQ(result(resolveContainerizationSettings(c)), cases[i].want);
  }
  // With containerization off, the same on-host configuration that failed in the first row is
  // accepted.
  EXPECT_EQ(result(resolveContainerizationSettings(c_)), "ok");
}

}  // namespace
}  // namespace halyard::config
