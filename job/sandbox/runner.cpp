#include "job/sandbox/runner.h"

#include "project/project.h"
#include "util/child_process.h"

namespace halyard::job::sandbox {

Runner::Runner(std::string runAs, std::string sharedGroup, bool userns, std::vector<std::string> args)
    : profile_(NewSandboxProfile()),
      runAs_(std::move(runAs)),
      sharedGroup_(std::move(sharedGroup)),
      userns_(userns),
      args_(std::move(args)),
      stdout_(std::make_shared<util::SyncBuffer>()),
      stderr_(std::make_shared<util::SyncBuffer>()),
      combined_(std::make_shared<util::SyncBuffer>()) {}

std::unique_ptr<Runner> NewRunner(std::string runAs, std::string sharedGroup, bool userns,
                                  std::vector<std::string> args) {
  return std::make_unique<Runner>(std::move(runAs), std::move(sharedGroup), userns, std::move(args));
}

std::vector<std::string> Runner::CommandLine() const {
  std::vector<std::string> line = {project::Path("ext/cellwarden"), "-U", runAs_, "-G", sharedGroup_};
  if (!privileged_) line.push_back("--unprivileged");
  if (userns_) line.push_back("--userns");
  for (const std::string& m : mounts_) {
    line.push_back("-M");
    line.push_back(m);
  }
  line.push_back("--");
  line.insert(line.end(), args_.begin(), args_.end());
  return line;
}

void Runner::AddMount(std::string source, std::string target, bool readOnly) {
  mounts_.push_back(source + ":" + target + (readOnly ? ":ro" : ""));
}

Status Runner::Run() {
  std::string profile = profile_.JSON();
  util::Command cmd;
  cmd.args = CommandLine();
  cmd.path = cmd.args[0];
  // The helper gets its program's environment from the profile; nothing of
  // the server's own environment reaches it.
  cmd.env = {"PATH=/usr/local/bin:/usr/bin:/bin"};
  util::CaptureBuffers bufs{stdout_.get(), stderr_.get(), combined_.get()};
  return util::RunCaptured(cmd, profile, bufs, timeLimit_);
}

}  // namespace halyard::job::sandbox
