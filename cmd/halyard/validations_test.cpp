/*
 * Tries the start-up checks with real shell scripts as supervisors and with configurations built
 * in memory. The Supervisor fixture runs the scripts under another account and collects the log,
 * so a test can tell a returned error from a mere warning. The later tests each loop over a table
 * of cases and compare the complete list of logged messages, which makes silence part of what is
 * checked.
 */
#include "cmd/halyard/validations.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "python/hold.h"
#include "r/hold.h"
#include "scrivel/hold.h"
#include "tensorflow/hold.h"
#include "util/spawn.h"
#include "util/testing/fs.h"
#include "zqlog/capturing_logger.h"

namespace halyard::cmd {
namespace {

using util::testing::WriteFile;

// The environment has to be called "Local", the name the checks look up. Only R is filled in;
// Python, Scrivel and TensorFlow are disabled. An empty list gives an environment that exists but
// has no latest R.
std::shared_ptr<cruntime::Environments> localWith(std::vector<versioning::InstallationPtr> rs) {
  auto r = *r::NewHoldR("nearest");
  r->Add(rs);
  return cruntime::NewEnvironments(cruntime::NewMemoryEnvironmentProvider({cruntime::NewEnvironment(
      "Local", "Local", "Local", "", r, python::DisabledHoldPy(), scrivel::DisabledHoldScrivel(),
      tensorflow::DisabledHoldTensorFlow(), "", {}, cruntime::EnvMatchingType{"any"})}));
}

class Supervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starting programs as nobody takes root. The skip also returns from SetUp, so cfg_ stays
    // null, which does no harm because gtest then leaves out the test body.
    if (::geteuid() != 0) GTEST_SKIP() << "runs the supervisor as another account";
    ::chmod(dir_.path().c_str(), 0755);
    cfg_ = *config::NewDefaultConfiguration();
    // Fixed paths, so the expected messages can be spelled out. The database folder lies within
    // the data folder.
    cfg_->Server.DataDir = "/var/lib/kelbrook-halyard";
    cfg_->Server.TempDir = "/tmp/halyard";
    cfg_->SQLite.Dir = "/var/lib/kelbrook-halyard/db";
    // Needed for the noisy script to fail: without the trial with `true`, its extra line would be
    // let through, since the R check accepts a version on any line of the output.
    cfg_->Applications.VerifySupervisorOutput = true;
  }
  // Mode 0755 lets the other account execute the script. The returned path can be used directly as
  // the supervisor setting.
  std::string script(const std::string& name, const std::string& body) {
    WriteFile(dir_ / name, "#!/bin/sh\n" + body + "\n", 0755);
    return dir_ / name;
  }
  // Only the supervisor changes between calls. Whatever else a test has set in cfg_, such as
  // Kubernetes.Enabled, stays in force for its later calls.
  Status validate(const std::string& supervisor, const cruntime::Environments& envs) {
    cfg_->Applications.Supervisor = supervisor;
    return validateSupervisor(*logger_, *cfg_, envs, *validator_);
  }
  // Compares whole messages, so a text that is merely contained in a longer one does not count.
  // Messages from earlier calls in the same test are still there.
  bool logged(const std::string& text) const {
    for (const std::string& m : logger_->Messages()) {
      if (m == text) return true;
    }
    return false;
  }

  util::testing::TempDir dir_;
  std::shared_ptr<config::Configuration> cfg_;
  std::shared_ptr<zqlog::CapturingLogger> logger_ = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
  // The supervisor runs as nobody and nogroup rather than as the root account of the test.
  std::unique_ptr<commands::CommandRunner> runner_ =
      commands::NewDirectCommandRunner("nobody", "nogroup", Duration(std::chrono::seconds(20)));
  // Declared after the logger and the runner because it refers to both: members are built in this
  // order and destroyed in reverse.
  std::unique_ptr<supervisorValidator> validator_ = NewSupervisorValidator(*logger_, *runner_);
};

// Calls the location check directly, which compares text alone, so none of these scripts has to
// exist.
TEST_F(Supervisor, MayNotLiveBeneathTheServersOwnDirectories) {
  const std::string tail =
      ". Please relocate the script and update your configuration accordingly. See \"Program Supervisors\" in the "
      "Admin Guide for more information.";
  struct Case {
    std::string supervisor, error;
  } cases[] = {
      {"/etc/kelbrook-halyard/supervisor.sh", "The Applications.Supervisor cannot reside beneath /etc/kelbrook-halyard" + tail},
      {"/var/lib/kelbrook-halyard/wrap.sh", "The Applications.Supervisor cannot reside beneath /var/lib/kelbrook-halyard" + tail},
      {"/tmp/halyard/wrap.sh", "The Applications.Supervisor cannot reside beneath /tmp/halyard" + tail},
      {"/etc/kelbrook-halyard-other/wrap.sh", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.supervisor);
    cfg_->Applications.Supervisor = c.supervisor;
    Status st = validator_->validateSupervisorLocation(*cfg_);
    // Success is compared as an empty text, so one expectation serves both the accepted and the
    // rejected paths.
    EXPECT_EQ(st ? "" : st.error().Message(), c.error);
  }
}

// Each script gets one step further than a simpler failure would: noisy.sh and failing.sh are
// stopped at the trial with `true`, short.sh only at the one with R.
TEST_F(Supervisor, MustRunCommandsQuietlyAndRunR) {
  // The test needs an R at this path, since it is really run. The version given here is not
  // compared with what R prints; any three-part number will do.
  auto withR = localWith({versioning::NewInstallation("/usr/bin/R", versioning::Version(4, 2, 2))});
  // exec replaces the shell with the command it was handed, so output and exit status come through
  // unchanged.
  EXPECT_TRUE(validate(script("pass.sh", "exec \"$@\""), *withR));
  // Text on standard error is allowed, so this wrapper passes although it is not silent.
  EXPECT_TRUE(validate(script("stderr.sh", "echo wrapping >&2\nexec \"$@\""), *withR));

  Status noisy = validate(script("noisy.sh", "echo wrapping\nexec \"$@\""), *withR);
  ASSERT_FALSE(noisy.has_value());
  // The command in the message ends in `true`, which shows that the check stopped before R was
  // started. `true` prints nothing, so the output is the script's own line.
  EXPECT_EQ(noisy.error().Message(),
            "The Applications.Supervisor wrote something to standard out. Supervisor output should only be written to "
            "standard error to prevent Orvane Halyard from processing it. See \"Program Supervisors\" in the Admin "
            "Guide for more information.\nCommand: " + (dir_ / "noisy.sh") + " " + *util::LookPath("true") +
                "\nOutput: wrapping\n");

  // Exits without running the command at all, so the first trial already fails.
  Status failing = validate(script("failing.sh", "exit 3"), *withR);
  ASSERT_FALSE(failing.has_value());
  EXPECT_TRUE(failing.error().Message().starts_with("The Applications.Supervisor could not run a simple shell command: "))
      << failing.error().Message();

  // Passes "true" through but answers R with a two-number version.
  Status shortR = validate(script("short.sh", "case \"$1\" in */true) exec \"$@\";; esac\nprintf 4.3"), *withR);
  // For `true` the exec leaves the script before printf, so the output trial sees nothing. For R
  // the first argument is /usr/bin/R, no pattern matches, and "4.3" is printed with exit status 0:
  // the run succeeds and only the version pattern turns it down.
  ASSERT_FALSE(shortR.has_value());
  // The R expression appears in quotes because it holds spaces and other characters special to a
  // shell, while the simple arguments stay bare.
  EXPECT_EQ(shortR.error().Message(),
            "The Applications.Supervisor did not properly run R version command. See \"Program Supervisors\" in the "
            "Admin Guide for more information.\nCommand: " + (dir_ / "short.sh") +
                " /usr/bin/R --vanilla -s -e 'cat(R.version$major,R.version$minor, sep = \".\")'\nOutput: 4.3");
}

TEST_F(Supervisor, WithoutROrOnAnotherHostItIsOnlyPartlyChecked) {
  const std::string pass = script("pass.sh", "exec \"$@\"");
  // Local exists but has no R, so the result is a success with a warning.
  EXPECT_TRUE(validate(pass, *localWith({})));
  EXPECT_TRUE(logged("Warning: Applications.Supervisor cannot be fully verified without an R installation."));

  // Here there is no environment at all, and that is an error even though the script itself is
  // fine.
  Status none = validate(pass, *cruntime::NewEnvironments(cruntime::NewMemoryEnvironmentProvider({})));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "a Local environment has not been configured");

  // Makes the configuration count as off-host. The call then returns before looking for R, so the
  // lack of an installation no longer matters.
  cfg_->Kubernetes.Enabled = true;
  // Adds the second sentence to the warning; without git the message would end after "as needed."
  cfg_->Git.Available = true;
  EXPECT_TRUE(validate(pass, *localWith({})));
  EXPECT_TRUE(logged("Warning: Applications.Supervisor will not be used for content executed in Kubernetes. Configure "
                     "supervisor(s) in Launcher.ClusterDefinitions file(s) as needed. Supervisor will still be used "
                     "when executing git commands."));
  // An empty setting is accepted right away, before any check.
  EXPECT_TRUE(validate("", *localWith({})));
}

// The error is due only when R is enabled, content runs on this host and the file is absent; each
// of the other cases changes one of these and must log nothing.
TEST(RListenLibrary, AMissingLibraryIsAnErrorOnlyWhereRContentRunsHere) {
  util::testing::TempDir root;
  const std::string library = root.path() + "/ext/listen-pin.so";
  const std::string missing = "Error: " + library +
                              " is missing from the installation: R applications and APIs cannot listen for requests "
                              "and fail at their first one until it is restored.";
  const struct {
    const char* name;
    bool rEnabled;
    bool offHost;
    bool present;
    std::vector<std::string> want;
  } cases[] = {
      {"missing", true, false, false, {missing}},
      {"present", true, false, true, {}},
      {"R off", false, false, false, {}},
      {"content runs elsewhere", true, true, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one root, so the folder is cleared to keep a library written by one case
    // from being found by the next.
    std::filesystem::remove_all(root.path() + "/ext");
    // An empty file is enough, as only its existence is tested.
    if (c.present) WriteFile(library, "", 0644);
    auto cfg = *config::NewDefaultConfiguration();
    cfg->R.Enabled = c.rEnabled;
    cfg->Kubernetes.Enabled = c.offHost;
    // Joined with "ext" and the file name, this gives the same path as library, which the expected
    // message quotes.
    cfg->Launcher.HalyardDir = root.path();
    cfg->Launcher.HalyardExtDir = "ext";
    auto logger = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
    checkRListenLibrary(*logger, *cfg);
    EXPECT_EQ(logger->Messages(), c.want);
  }
}

// Content has its own /tmp, /var/tmp and /dev/shm: what the settings and
// the inherited environment name there is told at start-up, and nothing
// else is (the installation root, which jobs carry over, included).
TEST(HostTmpPaths, EachPathContentCannotSeeIsNamedWithItsSource) {
  // Takes the part that differs, source and path, and puts the fixed text of the warning around
  // it.
  auto notice = [](const std::string& prefix) {
    return "Sandboxed content has its own /tmp, /var/tmp and /dev/shm, without the host's files: " + prefix +
           ", which content cannot see; place it elsewhere";
  };
  // Some entries yield several paths, others must yield none. PIP_FIND_LINKS gives /tmp/wheels
  // and, from the file address, /tmp/more, but not /srv/wheels. HALYARD and SCRIPT are the root
  // and a file in it, while ROOTLIKE only begins with the same letters and is reported. TMPLIKE
  // and URL contain "/tmp" without lying in it.
  const std::vector<std::string> env = {"PIP_FIND_LINKS=/tmp/wheels /srv/wheels file:///tmp/more",
                                        "PATH=/usr/bin:/tmp/x/bin:/var/tmp/y/bin",
                                        "SHM=/dev/shm/z",
                                        "HALYARD=/tmp/root",
                                        "SCRIPT=/tmp/root/scripts/x.sh",
                                        "ROOTLIKE=/tmp/rooted",
                                        "TMPDIR=/tmp",
                                        "PWD=/tmp/x/h",
                                        "OLDPWD=/tmp/x",
                                        "EMPTY=",
                                        "TMPLIKE=/tmpfoo",
                                        "URL=http://h/tmp/y"};
  // want follows the order of logging: interpreters, then repositories, then variables as listed
  // in env, with the paths of one value from left to right.
  const struct {
    const char* name;
    bool offHost, inherit;
    std::vector<std::string> want;
  } cases[] = {
      {"sandboxed here",
       false,
       true,
       {notice("Python.Executable names /tmp/venv/bin/python3"),
        notice("RPackageRepository.Local.URL names /tmp/repo"),
        notice("the environment variable PIP_FIND_LINKS names /tmp/wheels"),
        notice("the environment variable PIP_FIND_LINKS names /tmp/more"),
        notice("the environment variable PATH names /tmp/x/bin"),
        notice("the environment variable PATH names /var/tmp/y/bin"),
        notice("the environment variable SHM names /dev/shm/z"),
        notice("the environment variable ROOTLIKE names /tmp/rooted")}},
      {"no inherited environment but the search path",
       false,
       false,
       {notice("Python.Executable names /tmp/venv/bin/python3"),
        notice("RPackageRepository.Local.URL names /tmp/repo"),
        notice("the environment variable PATH names /tmp/x/bin"),
        notice("the environment variable PATH names /var/tmp/y/bin")}},
      {"content runs elsewhere", true, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = *config::NewDefaultConfiguration();
    cfg->Kubernetes.Enabled = c.offHost;
    cfg->Applications.InheritSystemEnvVars = c.inherit;
    // Of the two interpreters only the second lies under /tmp; the first must not be mentioned.
    cfg->Python.Executables = config::StringSliceType(std::vector<std::string>{"/usr/bin/python3", "/tmp/venv/bin/python3"});
    cfg->RPackageRepository["Local"].URL = "file:///tmp/repo";
    // A web address splits at its colon into "https" and "//cran.example/", so it gives no
    // warning.
    cfg->RPackageRepository["CRAN"].URL = "https://cran.example/";
    auto logger = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
    noticeHostTmpPaths(*logger, *cfg, env, "/tmp/root");
    // Compares complete lists, so a surplus warning or a changed order fails as well as a missing
    // one.
    EXPECT_EQ(logger->Messages(), c.want);
  }
}

}  // namespace
}  // namespace halyard::cmd
