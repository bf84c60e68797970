// A process creator whose processes are real children: the stand-in
// content server of the worker tests and benchmarks, told per start how to
// behave (answer at once, late, never, with 500, or exit).
#pragma once

#include <signal.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "job/hostport/hostport.h"
#include "job/local_process.h"
#include "util/exit_status.h"
#include "util/ports.h"
#include "worker/process.h"

namespace halyard::worker::workertest {

// A content process that is a real child: the test server program.
class childProc final : public Process {
 public:
  // The thread starts in the body, when the other fields are set, because its lambda reads lp_ and
  // writes code_, err_ and reaped_ through this.
  childProc(std::unique_ptr<job::LocalProcess> lp, std::shared_ptr<job::hostport::HostPorter> hp)
      : lp_(std::move(lp)), hp_(std::move(hp)), closed_(util::MakeChannel<bool>()), pid_(lp_->Pid()) {
    waiter_ = std::thread([this] {
      Status st = lp_->Wait();
      auto [code, isExit] = util::ExitCodeFromError(st);
      // An end that carries no exit code is reported as 0, so GetError is needed to tell it from a
      // clean exit. err_ is a plain field, written before reaped_ and the close; a caller may read
      // it once CloseChannel has closed.
      code_ = isExit ? code : 0;
      if (!st) err_ = st.error();
      reaped_ = true;
      closed_->Close();
    });
  }
  // Destroying a live child kills it first, since the join waits until lp_->Wait returns and would
  // otherwise last as long as the child. The join is needed because the waiter uses this.
  ~childProc() override {
    if (!reaped_) (void)lp_->Signal(SIGKILL);
    waiter_.join();
  }
  SignalChannel CloseChannel() override { return closed_; }
  std::optional<Error> GetError() override { return err_; }
  int ExitCode() override { return code_; }
  std::shared_ptr<job::hostport::ConfiguredHostPorter> GetServerHostPorter() override {
    return job::hostport::NewRemoteIdHostPorter("local", hp_);
  }
  JobKey GetJobKey() override { return JobKey("job-" + std::to_string(pid_)); }
  JobSecret GetJobSecret() override { return JobSecret("secret"); }
  Status Kill() override { return signal(SIGKILL); }
  int ProcID() override { return pid_; }
  Status RunSessionPings(const Context&, CancelFunc, std::shared_ptr<job::jogger::Logger>,
                         std::shared_ptr<instrumentation::appmetrics::MetricsWriter>,
                         std::shared_ptr<instrumentation::appmetrics::ConnCounter>) override {
    return Ok();
  }
  Status Stop() override { return signal(SIGTERM); }
  bool reaped() const { return reaped_; }
  pid_t pid() const { return pid_; }

 private:
  // Stop and Kill both end here. Once the child is reaped they get ErrProcessFinished;
  // workerImpl::Stop checks for a finished process and then neither waits nor kills.
  Status signal(int sig) {
    if (reaped_) return Unexpected(ErrProcessFinished);
    return lp_->Signal(sig);
  }
  std::unique_ptr<job::LocalProcess> lp_;
  std::shared_ptr<job::hostport::HostPorter> hp_;
  SignalChannel closed_;
  pid_t pid_;
  std::atomic<bool> reaped_{false};
  std::atomic<int> code_{0};
  std::optional<Error> err_;
  std::thread waiter_;
};

// Starts the test server with the next queued modes, else the default.
class testCreator final : public ProcessCreator {
 public:
  explicit testCreator(std::string program) : program_(std::move(program)) {}
  bool CanCreate(const AppSpec&) override { return true; }
  // Takes one queued entry, or else the defaults, per call, starts the program with a port and
  // keeps the child in procs_. mu_ is released while the process starts, so a slow start holds up
  // neither queue nor procs.
  Result<std::shared_ptr<Process>> Create(const Context&, std::shared_ptr<job::jogger::Logger> logger, const AppSpec&,
                                          const std::string&, const WorkerId&, std::shared_ptr<util::CloseScope>,
                                          std::shared_ptr<events::PrescientEmitter>) override {
    std::vector<std::string> modes;
    {
      std::lock_guard lock(mu_);
      if (!queued_.empty()) {
        modes = queued_.front();
        queued_.pop_front();
      } else {
        modes = defaults_;
      }
      // Counted before anything can fail, so starts() may exceed the size of procs().
      starts_++;
    }
    // Tested on the first mode alone, before a port is asked for or a process exists; a queued
    // entry is used up all the same.
    if (!modes.empty() && modes[0] == "create-fails") return Unexpected(errors::New("no room for it"));
    auto hp = job::hostport::NewLocalHostPorter(util::DefaultPortFinder());
    HY_TRY_ASSIGN(auto addr, hp->ListenHostPort());
    job::LocalCommand c;
    c.cmd.path = program_;
    // args[0] is the program itself, then come the port and the modes: with port 4000 and the
    // default modes the child gets "4000 now".
    c.cmd.args = {program_, std::to_string(addr.port)};
    c.cmd.args.insert(c.cmd.args.end(), modes.begin(), modes.end());
    c.stdout = job::jogger::NewLoggerWriter(logger, job::jogger::SourceStdout);
    HY_TRY_ASSIGN(auto lp, job::StartLocalProcess(std::move(c)));
    auto p = std::make_shared<childProc>(std::move(lp), hp);
    std::lock_guard lock(mu_);
    procs_.push_back(p);
    return std::shared_ptr<Process>(p);
  }

  void queue(std::vector<std::string> modes) {
    std::lock_guard lock(mu_);
    queued_.push_back(std::move(modes));
  }
  void setDefault(std::vector<std::string> modes) {
    std::lock_guard lock(mu_);
    defaults_ = std::move(modes);
  }
  // Returns a copy of the list, so a test can walk it while Create appends; the shared pointers
  // keep the children from being destroyed meanwhile.
  std::vector<std::shared_ptr<childProc>> procs() {
    std::lock_guard lock(mu_);
    return procs_;
  }
  int starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }

 private:
  std::string program_;
  std::mutex mu_;
  std::deque<std::vector<std::string>> queued_;
  std::vector<std::string> defaults_{"now"};
  std::vector<std::shared_ptr<childProc>> procs_;
  int starts_ = 0;
};

}  // namespace halyard::worker::workertest
