/*
 * Runs the diagnostics download end to end: small shell scripts stand in for the installed one,
 * and the tests look at the HTTP reply and at what is left on disk. SetUp points TMPDIR at a
 * scratch directory of the fixture, ServeScript writes a script and starts a server whose route
 * runs it, and Download requests the archive. A test therefore calls ServeScript before Download,
 * and can call the pair again for each case of a table.
 */
#include "api/system/diagnostics/v1/diagnostics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "api/router/testing/endpoint_fixture.h"
#include "config/configuration.h"
#include "util/testing/env.h"

namespace halyard::api::system::diagnostics::v1 {
namespace {

namespace fs = std::filesystem;

class DiagnosticsTest : public router::testing::EndpointTest {
 protected:
  void SetUp() override {
    router::testing::EndpointTest::SetUp();
    admin_ = Confirmed("ada", "administrator");
    // A directory of its own, so that whatever a request leaves behind shows up there and nothing
    // else does.
    tmp_ = TempDir() + "/scratch";
    fs::create_directories(tmp_);
    tmpEnv_ = std::make_unique<util::testing::ScopedEnv>("TMPDIR", tmp_.c_str());
  }
  void TearDown() override {
    tmpEnv_.reset();
    router::testing::EndpointTest::TearDown();
  }
  // A script of body serving the download, stopped after limit.
  void ServeScript(const std::string& body, Duration limit = kScriptTimeLimit) {
    // The counter gives each script its own path, script-1.sh and then script-2.sh, so a later
    // case never rewrites the file of an earlier one.
    const std::string script = TempDir() + "/script-" + std::to_string(++scripts_) + ".sh";
    // The script gets its private directory as first argument and moves there, so the bodies can
    // name archives by relative path; if the move fails it exits before the body can write
    // elsewhere. The temporary stream closes at the end of the statement, so the text is on file
    // before the script runs.
    std::ofstream(script) << "#!/bin/sh\ncd \"$1\" || exit 9\n" << body << "\n";
    fs::permissions(script, fs::perms::owner_all);
    auto services = router::testing::PasswordRouteServices(store_);
    ASSERT_TRUE(services);
    services->switches["Server.DiagnosticsDownloadEnabled"] = true;
    // The options are captured by value, so the factory does not depend on this call's arguments
    // staying alive. One second of kill grace replaces the ten of the header to keep the hung
    // cases short.
    makers_ = {{"api/system/diagnostics/v1", "downloadEndpoint",
                [script, limit](const router::RouteServices&, router::SharedObjects&) -> Result<router::AnyFactory> {
                  return router::AnyFactory(NewDownloadFactory({script, limit, std::chrono::seconds(1)}));
                }}};
    Serve(*services, makers_);
  }
  router::testing::Reply Download(const store::UserRecord* as = nullptr) {
    return server_->Do("GET", "/__api__/v1/system/diagnostics", "",
                       {"X-Test-User: " + std::to_string((as ? *as : admin_).Id)});
  }
  // Empty after a request means that its private directory was removed along with the archive.
  bool ScratchIsEmpty() const { return fs::is_empty(tmp_); }

  store::UserRecord admin_;
  std::string tmp_;
  std::unique_ptr<util::testing::ScopedEnv> tmpEnv_;
  std::vector<router::EndpointMaker> makers_;
  int scripts_ = 0;
};

// The archive decides the reply, not the exit status: a script that exits 1 still delivers
// "partial". With two archives the first by name wins, so "a" is expected although
// diagnostic-b.tar.gz was written earlier. A file with another name counts as no archive and gives
// 500 with an empty body.
TEST_P(DiagnosticsTest, DeliversTheFirstArchiveTheScriptLeaves) {
  struct Case {
    std::string name, script;
    int status;
    std::string body;
  } cases[] = {
      {"one archive", "printf one > diagnostic-host.tar.gz", 200, "one"},
      {"a failed script's archive", "printf partial > diagnostic-host.tar.gz; echo broke; exit 1", 200, "partial"},
      {"the first of two", "printf b > diagnostic-b.tar.gz; printf a > diagnostic-a.tar.gz", 200, "a"},
      {"another name only", "printf x > report.tar.gz", 500, ""},
      {"no archive", "exit 0", 500, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServeScript(c.script);
    auto r = Download();
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body, c.body);
    if (c.status == 200) {
      EXPECT_EQ(r.headers["content-type"], "application/gzip");
      EXPECT_EQ(r.headers["content-length"], std::to_string(c.body.size()));
      EXPECT_TRUE(std::regex_match(r.headers["content-disposition"],
                                   std::regex(R"(attachment; filename="halyard-diagnostic-\d{8}-\d{6}\.tar\.gz")")))
          << r.headers["content-disposition"];
      EXPECT_EQ(r.headers["cache-control"], "no-cache, no-store, must-revalidate");
    }
    EXPECT_TRUE(ScratchIsEmpty());
  }
}

// Ignored signals stay ignored in child processes, so in the second case the sleeps ignore SIGTERM
// as the shell does, and only the SIGKILL to the group ends them. The archive is written before
// the sleep, so there is something to serve.
TEST_P(DiagnosticsTest, AHungScriptIsStoppedWithItsGroupAndItsArchiveStillServed) {
  struct Case {
    std::string name, script;
  } cases[] = {
      {"sleeps", "printf late > diagnostic-h.tar.gz; sleep 60"},
      {"ignores the terminate signal", "printf late > diagnostic-h.tar.gz; trap '' TERM; sleep 60 & wait; sleep 60"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServeScript(c.script, std::chrono::seconds(1));
    const auto started = std::chrono::steady_clock::now();
    auto r = Download();
    // Limit and grace add up to about 2 seconds while a sleep left to finish takes 60, so 20 tells
    // the two apart even on a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "late");
    EXPECT_TRUE(ScratchIsEmpty());
  }
}

TEST_P(DiagnosticsTest, TheScriptSeesItsOwnVariablesOverTheInherited) {
  util::testing::ScopedEnv inherited("SKIP_ROOT_REQUIREMENT", "0");
  // Outside the private directory, so the file can still be read once the request has ended.
  const std::string seen = TempDir() + "/seen";
  cfg_->Server.Address = "https://halyard.example.com/";
  ServeScript("env | grep -e '^SKIP_ROOT_REQUIREMENT=' -e '^KELBROOK_HALYARD_BASE_URL=' -e '^HLX=' > " + seen +
              "; pwd >> " + seen + "; printf x > diagnostic-h.tar.gz");
  ASSERT_EQ(Download().status, 200);
  std::ifstream in(seen);
  std::stringstream got;
  got << in.rdbuf();
  // Both checks are needed: an environment holding the name twice, with 1 and with 0, would pass
  // the first alone.
  EXPECT_NE(got.str().find("SKIP_ROOT_REQUIREMENT=1\n"), std::string::npos) << got.str();
  EXPECT_EQ(got.str().find("SKIP_ROOT_REQUIREMENT=0"), std::string::npos) << got.str();
  EXPECT_NE(got.str().find("KELBROOK_HALYARD_BASE_URL=https://halyard.example.com/\n"), std::string::npos);
  EXPECT_NE(got.str().find("HLX="), std::string::npos);
  // The script's working directory lies under the scratch directory, which shows that TMPDIR was
  // followed.
  EXPECT_NE(got.str().find(tmp_ + "/halyard-diagnostics-"), std::string::npos) << got.str();
}

TEST_P(DiagnosticsTest, RefusesOffHostServersAndOthers) {
  store::UserRecord pat = Confirmed("pat", "publisher");
  // The script creates this marker, so its absence shows that a refusal came before the script was
  // started, not after.
  const std::string ran = TempDir() + "/ran";
  struct Case {
    std::string name;
    bool kubernetes, launcher, launcherKubernetes;
    int status, code;
  } cases[] = {
      {"kubernetes", true, false, false, 404, 2},
      {"a kubernetes launcher", false, true, true, 404, 2},
      {"a local launcher", false, true, false, 200, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_->Kubernetes.Enabled = c.kubernetes;
    cfg_->Launcher.Enabled = c.launcher;
    cfg_->Launcher.Kubernetes = c.launcherKubernetes;
    // A marker from an earlier case would look like a run; removing a file that does not exist is
    // no error.
    fs::remove(ran);
    ServeScript("touch " + ran + "; printf x > diagnostic-h.tar.gz");
    auto r = Download();
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(router::testing::APICodeOf(r), c.code);
    EXPECT_EQ(fs::exists(ran), c.status == 200);
  }
  // The configuration of the last case, a local launcher, still applies and allows the download,
  // so these two refusals are due to the caller alone.
  EXPECT_EQ(router::testing::APICodeOf(Download(&pat)), 22);
  EXPECT_EQ(server_->Do("GET", "/__api__/v1/system/diagnostics").status, 401);
}

HALYARD_INSTANTIATE_BACKENDS(DiagnosticsTest);

}  // namespace
}  // namespace halyard::api::system::diagnostics::v1
