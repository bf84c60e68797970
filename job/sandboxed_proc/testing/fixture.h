// For tests only: a job manager and configuration for sandboxed processes
// run as nobody/nogroup through the real sandbox and in-session helpers.
// The test binary defines HALYARD_CELLWARDEN_BINARY, HALYARD_SESSION_BINARY
// and HALYARD_SOURCE_DIR.
#pragma once

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "auth/passcache/passcache.h"
#include "config/configuration.h"
#include "job/manager.h"
#include "job/sandbox/testing/install_root.h"
#include "keysmith/crypt/crypter.h"
#include "keysmith/crypt/key.h"
#include "store/testing/job_test_fixture.h"
#include "util/fmt.h"
#include "util/nlohmann_json.h"
#include "util/testing/built_program.h"

namespace halyard::job::sandboxed_proc::testing {

// Thirty-two characters, given both to the configuration and to the manager settings in SetUp, so
// that the two agree on one key.
inline const std::string kPayloadKey(32, 'k');

// Fails each request with PasswordNotFound and counts it in asked, so a test can see how often a
// password was wanted.
class countingPasswords final : public auth::passcache::PassGetter {
 public:
  Result<std::string> Get(std::string_view) override {
    ++asked;
    return Unexpected(auth::passcache::PasswordNotFound);
  }
  int asked = 0;
};

// Ties TearDown to how far SetUp got: a null cfg_ means that the test was skipped before anything
// was built.
class SandboxedJobTest : public store::testing::JobStoreTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp here, before the base fixture is set up and while cfg_ is
    // still null.
    if (!sandbox::testing::CanSandbox()) GTEST_SKIP() << "needs root and the nobody account";
    JobStoreTest::SetUp();
    root_ = sandbox::testing::InstallRoot(HALYARD_CELLWARDEN_BINARY, HALYARD_SESSION_BINARY);
    std::filesystem::create_directories(root_ + "/scripts");
    // With its default options copy_file reports an error when the target exists, so an install
    // root that already has the script is left alone.
    if (!std::filesystem::exists(root_ + "/scripts/with-locale.sh")) {
      std::filesystem::copy_file(std::string(HALYARD_SOURCE_DIR) + "/share/scripts/with-locale.sh",
                    root_ + "/scripts/with-locale.sh");
      ::chmod((root_ + "/scripts/with-locale.sh").c_str(), 0755);
    }
    cfg_ = *config::NewDefaultConfiguration();
    cfg_->Applications.RunAs = "nobody";
    cfg_->Applications.SharedRunAsUnixGroup = "nogroup";
    cfg_->SetSessionPayloadKey(kPayloadKey);
    cfg_->SetCrypter(keysmith::crypt::NewCrypter(keysmith::crypt::NewKey(), nullptr, false));
    // Read before SetConfig replaces it, because TearDown needs the earlier configuration to put
    // back.
    previous_ = config::Config();
    config::SetConfig(cfg_);

    app_ = MakeApp("sandboxed");
    ManagerSettings s;
    s.NodeName = "node-a";
    s.InstallRoot = root_;
    s.SessionPayloadKey = kPayloadKey;
    s.PidWait = Duration(std::chrono::seconds(5));
    s.IdleTimeout = Duration(0);
    manager_ = NewManager(store_, nullptr, TempDir() + "/jobs", s);
    dir_ = Sprintf("%s/jobs/%d/SBKEY00000000001", TempDir(), app_);
    // Given TempDir() as T and app_ as 7, the loop below sets 0755 on T/jobs/7, T/jobs and T, so
    // that nobody can pass through them; the chown then makes the last directory its own.
    std::filesystem::create_directories(dir_);
    // The session helper writes the job's output files as the account.
    for (std::filesystem::path d = dir_; d.string().size() > TempDir().size(); d = d.parent_path()) {
      ::chmod(d.parent_path().c_str(), 0755);
    }
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_EQ(::chown(dir_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    // The account reads the script and works in its directory.
    work_ = root_ + Sprintf("/work-%d", ::getpid());
    // The process id in the name keeps test processes that share an install root out of each
    // other's directories.
    std::filesystem::create_directories(work_);
    ::chmod(work_.c_str(), 0755);
  }
  void TearDown() override {
    // Base SetUp did not run for a skipped test, so the base TearDown must not run either.
    if (cfg_ == nullptr) return;
    config::SetConfig(previous_);
    std::filesystem::remove_all(work_);
    JobStoreTest::TearDown();
  }

  static std::string envValue(const launcher::Job& j, const std::string& name) {
    return j.Environment.ToStringMap()[name];
  }
  // Parses twice, because config.stdInput is a JSON string whose text is itself a JSON document.
  static nlohmann::json payloadOf(const launcher::Job& j) {
    return nlohmann::json::parse(nlohmann::json::parse(j.Stdin)["config"]["stdInput"].get<std::string>());
  }

  std::string root_, work_, dir_;
  int64_t app_ = 0;
  std::shared_ptr<config::Configuration> cfg_;
  std::shared_ptr<const config::Configuration> previous_;
  std::shared_ptr<Manager> manager_;
  // SetUp does not hand this to the manager; a test that wants the count has to pass it on itself.
  std::shared_ptr<countingPasswords> passwords_ = std::make_shared<countingPasswords>();
};

}  // namespace halyard::job::sandboxed_proc::testing
