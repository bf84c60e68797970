// For tests only: the sandboxed-job fixture with the data, temporary and
// mount directories laid out as on a server and a git process factory over
// the real owners service. Unmounted execution unless a test says otherwise.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "apps/runas/owners.h"
#include "apps/runas/permissions.h"
#include "job/gitproc/gitproc.h"
#include "job/sandboxed_proc/testing/fixture.h"
#include "store/content_config.h"

namespace halyard::job::gitproc::testing {

class GitJobTest : public sandboxed_proc::testing::SandboxedJobTest {
 protected:
  void SetUp() override {
    SandboxedJobTest::SetUp();
    if (cfg_ == nullptr) return;
    if (!std::filesystem::exists(root_ + "/scripts/git-askpass.sh")) {
      std::filesystem::copy_file(std::string(HALYARD_SOURCE_DIR) + "/share/scripts/git-askpass.sh",
                                 root_ + "/scripts/git-askpass.sh");
      ::chmod((root_ + "/scripts/git-askpass.sh").c_str(), 0755);
    }
    cfg_->Applications.UnmountedExecution = true;
    // Temporary files beside, not inside, the data directory the sandbox
    // masks.
    data_ = TempDir() + "/data";
    cfg_->Server.DataDir = data_;
    cfg_->Server.jobsDir = data_ + "/jobs";
    cfg_->Server.gitCacheDir = data_ + "/git";
    cfg_->Server.TempDir = TempDir() + "/tmp";
    cfg_->Server.workspacesDir = cfg_->Server.TempDir + "/halyard-workspaces";
    cfg_->Applications.appsDir = data_ + "/apps";
    cfg_->SQLite.Dir = TempDir() + "/db";
    for (const std::string& d : {cfg_->Server.gitCacheDir, cfg_->Server.jobsDir, cfg_->Server.TempDir,
                                 cfg_->SQLite.Dir, cfg_->Applications.appsDir, data_ + "/bundles"}) {
      std::filesystem::create_directories(d);
      ::chmod(d.c_str(), 0755);
    }
    ::chmod(cfg_->Server.TempDir.c_str(), 01777);
    ::chmod(data_.c_str(), 0755);
    ::chmod(TempDir().c_str(), 0755);
    store::SetContentSettingsSource([d = data_] {
      store::ContentSettings s;
      s.NodeName = "node-a";
      s.PreventDuplicateTasks = true;
      s.DataDir = d;
      return s;
    });
    owners_ = apps::runas::NewOwnersService([] { return config::Config(); });
    factory_ = NewGitProcFactory(sandboxed_proc::ProcServices{owners_, apps::runas::NewPermissionsManager(*cfg_),
                                                              manager_, passwords_,
                                                              sandboxed_proc::NewDefaultScriptCommandMaker()});
  }
  // Bind mounts instead, with the mount points outside the data directory.
  void useBindMounts() {
    const std::string mnt = work_ + "/mnt";
    cfg_->Applications.UnmountedExecution = false;
    cfg_->Mount.BaseDir = mnt;
    cfg_->Mount.tempDir = mnt + "/tmp";
    cfg_->Mount.emptyDir = mnt + "/empty";
    cfg_->Mount.jobDir = mnt + "/job";
    cfg_->Mount.gitCacheDir = mnt + "/git";
    for (const std::string& d : {cfg_->Mount.tempDir, cfg_->Mount.emptyDir, cfg_->Mount.jobDir,
                                 cfg_->Mount.gitCacheDir}) {
      std::filesystem::create_directories(d);
    }
    ::chmod(mnt.c_str(), 0755);
  }

  std::string data_;
  std::shared_ptr<apps::runas::OwnersService> owners_;
  std::shared_ptr<GitProcFactory> factory_;
};

}  // namespace halyard::job::gitproc::testing
