/*
 * Runs a diagnostics script in a fresh temporary directory and streams the archive it leaves there
 * as a download. Setup and Authorize settle who is calling, then handle makes the directory, runs
 * the script under a time limit, picks the archive and copies it out in blocks. A script that
 * fails or times out is only logged, and the request goes on with whatever archive is there;
 * finding none is what fails it. Failures become an error reply only until the 200 header is
 * written, and after that they are logged and end the stream.
 */
#include "api/system/diagnostics/v1/diagnostics.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/router/invoker/router_context.h"
#include "config/configuration.h"
#include "project/project.h"
#include "util/child_process.h"
#include "util/dirtree.h"
#include "util/file_info.h"
#include "util/io.h"
#include "util/fmt.h"
#include "util/spawn.h"

extern char** environ;

namespace halyard::api::system::diagnostics::v1 {
namespace {

constexpr std::string_view kOffHostMessage =
    "Diagnostic bundle download is not available for off-host (Kubernetes) deployments. Please use the "
    "kubectl-based diagnostic script documented at https://docs.halyard.example/halyard/admin/appendix/off-host/support/";

// A descriptor closed with its holder.
struct fdCloser {
  // -1 means nothing is held, so the result of a failed open can be stored here and closes
  // nothing.
  int fd = -1;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The temporary directory and all in it, removed on every way out.
struct tempDirRemover {
  std::string path;
  ~tempDirRemover() {
    // A failed removal is ignored, since a destructor has no caller to report it to.
    if (!path.empty()) (void)util::RemoveAll(path);
  }
};

Result<std::string> makeTempDir() {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp overwrites the six X characters in place, so the template has to be a writable string.
  // An empty TMPDIR counts as unset.
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/halyard-diagnostics-XXXXXX";
  // mkdtemp makes it 0700: readable by the server's user only.
  if (::mkdtemp(tmpl.data()) == nullptr) return Unexpected(util::NewPathError("mkdtemp", tmpl, errno));
  return tmpl;
}

// The server's environment with the script's four variables replacing any
// inherited ones of the same names.
std::vector<std::string> scriptEnv(const config::Configuration& cfg) {
  std::vector<std::pair<std::string, std::string>> own = {
      {"SKIP_ROOT_REQUIREMENT", "1"},
      {"HLX", project::ProjectRoot()},
      {"KELBROOK_HALYARD_BASE_URL", cfg.Server.Address},
  };
  // Without a source file the variable isn't in own, so an inherited value of it passes through to
  // the script.
  if (!cfg.SourceFiles().empty()) own.emplace_back("KELBROOK_HALYARD_CONFIG", cfg.SourceFiles().front());
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // Whole names are compared, up to the equals sign: an inherited HLX=/a is dropped, but
    // HLXTRA=/b stays. An entry without an equals sign is taken as all name.
    const std::string_view name = entry.substr(0, entry.find('='));
    const bool replaced = std::any_of(own.begin(), own.end(), [&](const auto& kv) { return kv.first == name; });
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : own) env.push_back(name + "=" + value);
  return env;
}

// Runs script in dir with its output collected; a script still running
// after limit has its process group stopped, SIGKILL following SIGTERM
// after grace. The failure, if any, and the output.
std::pair<Status, std::string> runScript(const std::string& script, const std::string& dir,
                                         std::vector<std::string> env, Duration limit, Duration grace) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends from leaking into other processes the server starts; a stray
  // copy of the write end would hold back end of file in the read loop.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {Unexpected(util::NewPathError("pipe", script, errno)), ""};
  fdCloser readEnd{fds[0]};
  util::Command cmd;
  cmd.path = script;
  cmd.args = {script, dir};
  cmd.env = std::move(env);
  cmd.dir = dir;
  // With its own group, the script and the children that stay in it can be signalled through the
  // negative pid without touching the server.
  util::CmdOwnProcessGroup(cmd);
  util::SpawnFiles files;
  // Both streams share one pipe, so messages and errors are collected in the order written.
  files.stdout_fd = fds[1];
  files.stderr_fd = fds[1];
  // The parent's write end is closed straight after this, whether or not the spawn worked. While
  // it stayed open, the read loop could never see end of file.
  auto pid = util::Spawn(cmd, files);
  ::close(fds[1]);
  if (!pid) return {Unexpected(pid.error()), ""};

  std::mutex mu;
  std::condition_variable cv;
  bool reaped = false;
  bool timedOut = false;
  // This thread blocks in read until the output ends, so a second one keeps the time. It sleeps
  // until reaped is set or limit has passed, then sends SIGTERM and sleeps again for up to grace
  // before SIGKILL. A script that ends in time wakes it early and gets no signal.
  std::thread stopper([&] {
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, limit.chrono(), [&] { return reaped; })) return;
    timedOut = true;
    ::kill(-*pid, SIGTERM);
    if (cv.wait_for(lock, grace.chrono(), [&] { return reaped; })) return;
    ::kill(-*pid, SIGKILL);
  });
  // Output is drained before Wait because a script that fills the pipe blocks until someone reads,
  // and would never exit. End of file comes once every process holding the write end has closed
  // it, including background children of the script.
  std::string output;
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(readEnd.fd, buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  Status waited = util::Wait(*pid);
  {
    // reaped is set under the lock so the stopper can't miss the change between testing it and
    // going to sleep.
    std::lock_guard lock(mu);
    reaped = true;
  }
  cv.notify_all();
  // The join has to come before timedOut is read and before the locals that the thread holds by
  // reference go away.
  stopper.join();
  // A timeout hides the wait status, which would only tell how the stopped script ended. The
  // output so far is returned either way.
  if (timedOut) return {Unexpected(Errorf("timed out after %v", limit)), output};
  return {waited, output};
}

// The first name in order matching diagnostic-*.tar.gz.
Result<std::string> findDiagnosticTarball(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    // The length is that of a match with nothing in place of the star, 18 characters, so
    // diagnostic-.tar.gz itself qualifies.
    if (name.size() >= std::string_view("diagnostic-.tar.gz").size() && name.starts_with("diagnostic-") &&
        name.ends_with(".tar.gz")) {
      names.push_back(name);
    }
  }
  const std::string pattern = dir + "/diagnostic-*.tar.gz";
  // When the directory can't be opened the loop runs zero times, so ec is tested before the empty
  // list to report the real cause.
  if (ec) return Unexpected(Errorf("failed to find diagnostic tarball: %s", ec.message()));
  if (names.empty()) {
    return Unexpected(Errorf("failed to find diagnostic tarball: %w",
                             errors::New(Sprintf("no diagnostic tarball found matching %s", pattern))));
  }
  // Directory order is unspecified; sorting makes the choice repeatable when there are several
  // archives.
  std::sort(names.begin(), names.end());
  return dir + "/" + names.front();
}

// Gives the server's local time in the form 20300102-030405, 15 characters. localtime_r fills the
// caller's struct, so concurrent requests share no buffer.
std::string localStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char out[32];
  std::strftime(out, sizeof out, "%Y%m%d-%H%M%S", &local);
  return out;
}

class downloadEndpoint final : public router::invoker::RawInvoker {
 public:
  explicit downloadEndpoint(Options options) : options_(std::move(options)) {}

  Status Setup(const Context& ctx) override {
    // Whatever kept the caller from being identified is reported as 24. The correlation id comes
    // next because handle logs through its logger.
    if (!caller_.Setup(ctx)) return Unexpected(NewApiUserError(24));
    return correlation_.Setup(ctx);
  }
  Status Authorize() override {
    if (caller_.Role != auth::authroles::AuthRoleAdministrator) return Unexpected(NewApiUserError(22));
    return Ok();
  }

  void Handle(router::RouterContext& rc) override {
    // handle returns an error only before the response has started, so this reply can't land in
    // the middle of an archive.
    if (Status s = handle(rc); !s) rc.ReplyError(s.error());
  }

 private:
  Status handle(router::RouterContext& rc) {
    auto cfg = config::Config();
    if (!cfg) return Unexpected(errors::New("no configuration"));
    // Refused before a directory is made or a process started.
    if (cfg->IsOffHostExecution()) return Unexpected(NewApiUserErrorWithCustomMessage(2, std::string(kOffHostMessage)));
    auto made = makeTempDir();
    if (!made) return Unexpected(Errorf("failed to create temp directory: %w", made.error()));
    // Declared ahead of archive, so it is destroyed after it: the descriptor is closed first, then
    // the directory goes, also on each early return below.
    tempDirRemover dir{*made};
    const std::string script = options_.script.empty() ? project::Path("scripts/run-diagnostics.sh") : options_.script;
    struct stat st {};
    // Only a missing script is reported here. Other stat errors fall through to the spawn, whose
    // failure is logged like that of the script itself.
    if (::stat(script.c_str(), &st) != 0 && errno == ENOENT) {
      return Unexpected(Errorf("diagnostic script not found at %s", script));
    }
    auto [ran, output] = runScript(script, dir.path, scriptEnv(*cfg), options_.timeLimit, options_.killGrace);
    if (!ran) {
      correlation_.CorrelationIDLogger->Warnf(
          "Diagnostic script completed with error (some diagnostics may be missing): %v, output: %s", ran.error(),
          output);
    }
    HY_TRY_ASSIGN(std::string tarball, findDiagnosticTarball(dir.path));
    // O_NOFOLLOW makes the open fail if the archive's name is a symlink, so the script's directory
    // can't point the download at another file.
    fdCloser archive{::open(tarball.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (archive.fd < 0) {
      return Unexpected(Errorf("failed to open diagnostic tarball: %w", util::NewPathError("open", tarball, errno)));
    }
    struct stat info {};
    // The size is read from the open descriptor, so Content-Length describes the same file that is
    // streamed, even if the name changes meanwhile.
    if (::fstat(archive.fd, &info) != 0) {
      return Unexpected(Errorf("failed to stat diagnostic tarball: %w", util::NewPathError("stat", tarball, errno)));
    }
    rc.SetResponseHeader("Content-Disposition", "attachment; filename=\"halyard-diagnostic-" + localStamp() + ".tar.gz\"");
    rc.SetResponseHeader("Content-Type", "application/gzip");
    rc.SetResponseHeader("Content-Length", std::to_string(info.st_size));
    rc.Writer->WriteHeader(200);
    char buf[65536];
    while (true) {
      const ssize_t n = ::read(archive.fd, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        // A read interrupted by a signal has moved no data and is simply repeated.
        if (errno == EINTR) continue;
        correlation_.CorrelationIDLogger->Errorf("Error streaming diagnostic tarball: %v",
                                                 util::NewPathError("read", tarball, errno));
        break;
      }
      if (io::IOResult w = rc.Writer->Write(std::string_view(buf, static_cast<size_t>(n))); !w) {
        correlation_.CorrelationIDLogger->Errorf("Error streaming diagnostic tarball: %v", *w.err);
        break;
      }
    }
    // Reached after a broken stream too. The status and headers are already out, so the client can
    // tell only from receiving fewer bytes than Content-Length.
    return Ok();
  }

  Options options_;
  apicontext::DemandsUser caller_;
  apicontext::DemandsCorrelationID correlation_;
};

}  // namespace

router::invoker::RawInvokerFactory NewDownloadFactory(Options options) {
  // The closure keeps its own copy of the options and hands another to each endpoint, so requests
  // share no state through them.
  return [options]() -> std::unique_ptr<router::invoker::RawInvoker> {
    return std::make_unique<downloadEndpoint>(options);
  };
}

}  // namespace halyard::api::system::diagnostics::v1
