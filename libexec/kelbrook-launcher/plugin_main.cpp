// The local plug-in of our job launcher: it stays root and is the only part
// that starts jobs, each under the sandbox helper as the job's account, with
// a payload-key channel on descriptor 3 when the job asks for one. It takes
// its orders on descriptor 3 from the launcher service.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "job/common_proc/commands.h"
#include "job/local_process.h"
#include "job/sandbox/profile.h"
#include "launcher/job.h"
#include "libexec/kelbrook-launcher/account.h"
#include "libexec/kelbrook-launcher/conf.h"
#include "libexec/kelbrook-launcher/protocol.h"
#include "util/encoding.h"
#include "util/exit_status.h"
#include "util/fmt.h"

namespace halyard::kelbrook {
namespace {

// The launcher hands over its end of the socket pair through LocalCommand's fd3, so this number
// must agree with main.cpp. A keyed job has a descriptor 3 of its own, which is another channel.
constexpr int kChannelFd = 3;
// How long a job's in-session helper may take to report the content process.
constexpr std::chrono::seconds kPidLimit{60};

// Output of one stream of one job, handed to the service as it comes.
class outputWriter final : public io::WriteCloser {
 public:
  // The channel is held by reference and shared with the other writers, so it must outlive them.
  outputWriter(LineChannel& ch, std::string id, std::string type) : ch_(ch), id_(std::move(id)), type_(std::move(type)) {}
  io::IOResult Write(std::string_view p) override {
    (void)ch_.Send({{"event", "output"}, {"id", id_}, {"type", type_}, {"data", std::string(p)}});
    // All bytes count as taken even when Send fails, so a lost channel does not come back to the
    // job's output as a write error.
    return {p.size(), {}};
  }
  // Nothing is closed here, because the channel also carries the other stream and the other jobs.
  Status Close() override { return Ok(); }

 private:
  LineChannel& ch_;
  std::string id_, type_;
};

// Looks for the two arguments side by side: "-key-fd", "3" asks for the channel, while "-key-fd=3"
// or a final "-key-fd" does not. Writing the bound as i + 1 keeps an empty list from wrapping
// round.
bool wantsKeyChannel(const launcher::Job& job) {
  const auto args = job.Args.value_or(std::vector<std::string>{});
  for (size_t i = 0; i + 1 < args.size(); i++) {
    if (args[i] == "-key-fd" && args[i + 1] == "3") return true;
  }
  return false;
}

// Each Start runs on its own thread while Signal runs on the thread that reads orders, so procs_
// is touched only under mu_. A job is in procs_ from its launch until its Wait returns.
class plugin {
 public:
  plugin(LineChannel& ch, std::string cellwarden) : ch_(ch), cellwarden_(std::move(cellwarden)) {}

  void Start(const std::string& id, const launcher::Job& job) {
    // An error from start becomes a "failed" event; without it the service would keep the job
    // pending.
    if (auto s = start(id, job); !s) {
      (void)ch_.Send({{"event", "failed"}, {"id", id}, {"message", s.error().Message()}});
    }
  }

  void Signal(const std::string& id, int sig) {
    std::lock_guard lock(mu_);
    // The service signals only after it has seen "started", which is sent once procs_ holds the
    // job. An id not found here has therefore ended, and the order is dropped.
    if (auto it = procs_.find(id); it != procs_.end()) (void)it->second->Signal(sig);
  }

  // Must come before the first keyed job. The length is checked in start, so a key of the wrong
  // size stops keyed jobs only.
  void SetKey(std::string key) { key_ = std::move(key); }

 private:
  Status start(const std::string& id, const launcher::Job& job) {
    if (job.User.empty()) return Unexpected(errors::New("the job names no user"));
    // The job carries a group number but the helper is given a name, so a group that cannot be
    // looked up fails the job before anything runs.
    HY_TRY_ASSIGN(std::string groupName, GroupName(static_cast<gid_t>(job.Container.RunAsGroupId)));
    const std::vector<launcher::Mount> mounts = job.Mounts.value_or(std::vector<launcher::Mount>{});
    for (const launcher::Mount& m : mounts) {
      if (!std::holds_alternative<launcher::HostMount>(m.MountSourceValue.Source)) {
        return Unexpected(errors::New("mount source is not a host mount"));
      }
    }
    job::LocalCommand lc;
    // The full line reads, for example: helper -U svc -G staff -W /work, the mount arguments, then
    // -- /bin/sh -c CMD.
    lc.cmd.args = {cellwarden_, "-U", job.User, "-G", groupName};
    if (!job.WorkingDirectory.empty()) {
      lc.cmd.args.push_back("-W");
      lc.cmd.args.push_back(job.WorkingDirectory);
    }
    HY_TRY_ASSIGN(std::vector<std::string> mountArgs, job::common_proc::MountsToSandboxArgs(mounts));
    lc.cmd.args.insert(lc.cmd.args.end(), mountArgs.begin(), mountArgs.end());
    // Ends the helper's own options, so that a job argument such as "-W" is left to the job.
    lc.cmd.args.push_back("--");
    lc.cmd.args.push_back(job.Exe);
    const auto args = job.Args.value_or(std::vector<std::string>{});
    lc.cmd.args.insert(lc.cmd.args.end(), args.begin(), args.end());
    lc.cmd.path = cellwarden_;
    lc.cmd.env = job.Environment.ToStringPairs();
    lc.cmd.dir = job.WorkingDirectory;
    // The helper's standard input carries the sandbox profile, and the job's own input travels
    // inside it.
    lc.stdinText = job::sandbox::JobToSandboxProfile(job, job.Stdin).JSON();
    lc.stdout = std::make_shared<outputWriter>(ch_, id, "stdout");
    lc.stderr = std::make_shared<outputWriter>(ch_, id, "stderr");

    const bool keyed = wantsKeyChannel(job);
    job::session::KeyChannel kc;
    if (keyed) {
      if (key_.size() != 32) return Unexpected(errors::New("the launcher holds no payload key"));
      HY_TRY_ASSIGN(kc, job::NewPidChannel(key_, job.WorkingDirectory));
      lc.fd3 = kc.helperEnd;
    }
    auto started = job::StartLocalProcess(std::move(lc));
    // This process's copy goes whether or not the start succeeded; only the child needs that end.
    if (keyed) ::close(kc.helperEnd);
    if (!started) {
      if (keyed) ::close(kc.serverEnd);
      return Unexpected(started.error());
    }
    std::shared_ptr<job::LocalProcess> proc = std::move(*started);
    // Without a key channel the helper's own process id is reported; with one, the id that arrives
    // over the channel replaces it.
    int64_t pid = proc->Pid();
    if (keyed) {
      auto content = job::AwaitContentPid(kc.serverEnd, kPidLimit, proc->Pid());
      ::close(kc.serverEnd);
      if (!content) {
        // There is no return here: the process is still registered and reported as started, and
        // the thread below then reports its end.
        job::TerminateIncompleteLaunch(*proc, content.error(), [](std::string_view format, const Error& e) {
          const Value arg(e);
          std::fprintf(stderr, "kelbrook-local-launcher: %s\n", VSprintf(format, std::span<const Value>(&arg, 1)).c_str());
        });
      } else {
        pid = *content;
      }
    }
    {
      std::lock_guard lock(mu_);
      // Registered before "started" goes out, since the service may answer that event at once with
      // a SIGKILL for a cancelled job.
      procs_[id] = proc;
    }
    (void)ch_.Send({{"event", "started"}, {"id", id}, {"pid", pid}});
    // Begun only after "started" was sent, so "exit" cannot overtake it. The thread holds its own
    // reference to the process, which outlasts the erase from procs_.
    std::thread([this, id, proc] {
      auto w = proc->Wait();
      const auto exit = util::ExitCodeFromError(w);
      int code = exit.first;
      const bool known = exit.second;
      int sig = 0;
      if (!w) {
        if (const auto* e = errors::As<util::ExitError>(w.error()); e && WIFSIGNALED(e->WaitStatus())) {
          sig = WTERMSIG(e->WaitStatus());
        }
      }
      if (w) code = 0;
      // An end with no known exit code becomes 256, which no exit status from 0 to 255 can equal.
      if (!w && !known) code = 256;
      {
        std::lock_guard lock(mu_);
        procs_.erase(id);
      }
      (void)ch_.Send({{"event", "exit"}, {"id", id}, {"code", code}, {"signal", sig}});
    }).detach();
    return Ok();
  }

  LineChannel& ch_;
  std::string cellwarden_;
  std::string key_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<job::LocalProcess>> procs_;
};

int run(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kelbrook-local-launcher PLUGIN-CONF\n");
    return 2;
  }
  auto conf = ReadConfFile(argv[1]);
  if (!conf) {
    std::fprintf(stderr, "kelbrook-local-launcher: %s\n", conf.error().Message().c_str());
    return 1;
  }
  std::string cellwarden = (*conf)[""]["cellwarden-path"];
  if (cellwarden.empty()) {
    std::fprintf(stderr, "kelbrook-local-launcher: cellwarden-path is not set\n");
    return 1;
  }
  LineChannel ch(kChannelFd);
  plugin p(ch, cellwarden);
  for (;;) {
    auto m = ch.Receive();
    if (!m) return 0;  // the service has gone; its jobs die with us
    const std::string op = m->value("op", "");
    if (op == "init") {
      // A key that is not valid hex is dropped without an answer; key_ then stays empty and start
      // refuses keyed jobs.
      auto key = util::HexDecode(m->value("key", ""));
      if (key) p.SetKey(std::move(*key));
    } else if (op == "start") {
      // Read before the job is parsed, so that a job that cannot be parsed is still reported under
      // its id.
      const std::string id = m->value("id", "");
      auto job = launcher::UnmarshalJob((*m)["job"].dump());
      if (!job) {
        (void)ch.Send({{"event", "failed"}, {"id", id}, {"message", job.error().Message()}});
        continue;
      }
      // Starting waits for the helper's process id; orders keep coming.
      std::thread([&p, id, j = std::move(*job)] { p.Start(id, j); }).detach();
    } else if (op == "signal") {
      p.Signal(m->value("id", ""), m->value("signal", 0));
    }
  }
}

}  // namespace
}  // namespace halyard::kelbrook

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  return halyard::kelbrook::run(argc, argv);
}
