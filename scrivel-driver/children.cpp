#include "scrivel-driver/children.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include "util/capture.h"
#include "util/child_process.h"
#include "util/file_info.h"
#include "util/spawn.h"

extern char** environ;

namespace halyard::scriveldriver {

namespace {

util::Command command(const std::string& program, const std::vector<std::string>& args) {
  util::Command cmd;
  cmd.path = program;
  cmd.args.push_back(program);
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  for (char** e = environ; *e != nullptr; ++e) cmd.env.emplace_back(*e);
  util::CmdKillOnExit(cmd, SIGKILL);
  return cmd;
}

// Standard error on the driver's own, standard output through a pipe.
ChildOutput runWithDriverErrors(const util::Command& cmd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {Unexpected(util::NewPathError("pipe", "", errno)), ""};
  util::SpawnFiles files;
  files.stdout_fd = fds[1];
  files.stderr_fd = 2;
  Result<pid_t> pid = util::Spawn(cmd, files);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return {Unexpected(pid.error()), ""};
  }
  Result<std::string> out = util::ReadAll(fds[0], "|0");
  ::close(fds[0]);
  Status st = util::Wait(*pid);
  return {std::move(st), out ? *out : std::string()};
}

}  // namespace

ChildOutput RunOutput(const std::string& program, const std::vector<std::string>& args, ErrorOutput errors) {
  util::Command cmd = command(program, args);
  if (errors == ErrorOutput::kDriver) return runWithDriverErrors(cmd);
  util::SyncBuffer out;
  util::CaptureBuffers bufs;
  if (errors == ErrorOutput::kCombined) {
    bufs.combined = &out;
  } else {
    bufs.stdout_buf = &out;
  }
  Status st = util::RunCaptured(cmd, std::nullopt, bufs, Duration());
  return {std::move(st), out.String()};
}

Status RunForeground(const std::string& program, const std::vector<std::string>& args) {
  util::SpawnFiles files;
  files.stdout_fd = 1;
  files.stderr_fd = 2;
  HY_TRY_ASSIGN(pid_t pid, util::Spawn(command(program, args), files));
  return util::Wait(pid);
}

std::string TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t b = text.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  size_t e = text.find_last_not_of(kSpace);
  return std::string(text.substr(b, e - b + 1));
}

}  // namespace halyard::scriveldriver
