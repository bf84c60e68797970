#include "engine/raw_job.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <mutex>

#include "job/local_process.h"
#include "util/exit_status.h"
#include "util/leak_checker.h"
#include "util/nlohmann_json.h"

extern char** environ;

namespace halyard::engine {

namespace {

using Clock = std::chrono::system_clock;

std::vector<std::string> ownEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

class rawJob final : public RawJob {
 public:
  rawJob(const store::storetypes::JobKey& key, int64_t appId, store::storetypes::VariantId variantId,
         store::storetypes::BundleId bundleId, job::jobtag::Tag tag, std::optional<nlohmann::json> attachment)
      : leakChecker_(util::NewLeakChecker()),
        key_(key),
        tag_(std::move(tag)),
        attachment_(std::move(attachment)),
        appId_(appId),
        variantId_(variantId),
        bundleId_(bundleId) {}

  // Launch-time wiring, before the job is handed out.
  void start(std::unique_ptr<job::LocalProcess> p, Clock::time_point startTime) {
    cmd_ = std::move(p);
    startTime_ = startTime;
  }

  int64_t AppId() const override { return appId_; }
  store::storetypes::BundleId BundleId() const override { return bundleId_; }
  store::storetypes::VariantId VariantId() const override { return variantId_; }
  store::storetypes::JobKey Key() const override { return key_; }
  job::jobtag::Tag Tag() const override { return tag_; }

  Status Close() override {
    (void)leakChecker_->Close();
    (void)Kill();
    return Ok();
  }

  ::halyard::Duration Duration() const override {
    const Clock::time_point end = EndTime();
    if (end == Clock::time_point{} || startTime_ == Clock::time_point{}) return std::chrono::seconds(-1);
    return end - startTime_;
  }
  Clock::time_point EndTime() const override {
    std::lock_guard lock(mu_);
    return endTime_;
  }
  Clock::time_point StartTime() const override { return startTime_; }
  std::optional<::halyard::Error> Error() const override {
    std::lock_guard lock(mu_);
    return err_;
  }
  int ExitCode() const override {
    std::lock_guard lock(mu_);
    if (!waited_) return -1;
    if (!err_) return 0;
    const auto* exit = errors::As<util::ExitError>(*err_);
    if (exit == nullptr || !WIFEXITED(exit->WaitStatus())) return -1;
    return WEXITSTATUS(exit->WaitStatus());
  }
  bool Exited() const override {
    std::lock_guard lock(mu_);
    return waited_ && util::EndedByExit(err_);
  }

  Status GetAttachment(nlohmann::json& destination) const override {
    try {
      destination = nlohmann::json::parse(attachment_ ? attachment_->dump() : "null");
    } catch (const nlohmann::json::exception& e) {
      return Unexpected(errors::New(e.what()));
    }
    return Ok();
  }

  // The child supervises itself: there is no helper in front of it.
  int PPid() const override { return Pid(); }
  int Pid() const override { return cmd_ ? cmd_->Pid() : 0; }

  Status Signal(int sig) override {
    if (!cmd_) return Unexpected(errors::New("can't signal an unstarted job"));
    return cmd_->Signal(sig);
  }
  Status Kill() override { return Signal(SIGKILL); }
  Status Stop() override { return Signal(SIGINT); }

  Status Wait() override {
    Status waited = cmd_ ? cmd_->Wait() : Status(Unexpected(errors::New("can't wait for an unstarted job")));
    std::lock_guard lock(mu_);
    waited_ = true;
    if (!waited) err_ = waited.error();
    endTime_ = Clock::now();
    return waited;
  }

 private:
  std::unique_ptr<util::LeakChecker> leakChecker_;
  const store::storetypes::JobKey key_;
  const job::jobtag::Tag tag_;
  const std::optional<nlohmann::json> attachment_;
  const int64_t appId_;
  const store::storetypes::VariantId variantId_;
  const store::storetypes::BundleId bundleId_;
  std::unique_ptr<job::LocalProcess> cmd_;
  Clock::time_point startTime_;
  mutable std::mutex mu_;
  std::optional<::halyard::Error> err_;
  Clock::time_point endTime_;
  bool waited_ = false;
};

}  // namespace

Result<std::shared_ptr<RawJob>> launchRawJob(const store::storetypes::JobKey& key, int64_t appId,
                                             store::storetypes::VariantId variantId,
                                             store::storetypes::BundleId bundleId, const job::jobtag::Tag& tag,
                                             const std::optional<nlohmann::json>& attachment,
                                             const launcher::Job& description, std::shared_ptr<io::Writer> stdout,
                                             std::shared_ptr<io::Writer> stderr) {
  job::LocalCommand command;
  command.cmd.path = description.Command;
  command.cmd.args.push_back(description.Command);
  if (description.Args) {
    command.cmd.args.insert(command.cmd.args.end(), description.Args->begin(), description.Args->end());
  }
  command.cmd.dir = description.WorkingDirectory;
  const auto& values = description.Environment.values;
  command.cmd.env = values && !values->empty() ? description.Environment.ToStringPairs() : ownEnvironment();
  command.stdinText = description.Stdin;
  command.stdout = std::move(stdout);
  command.stderr = std::move(stderr);

  auto job = std::make_shared<rawJob>(key, appId, variantId, bundleId, tag, attachment);
  const Clock::time_point startTime = Clock::now();
  auto started = job::StartLocalProcess(std::move(command));
  if (!started) {
    (void)job->Close();
    return Unexpected(started.error());
  }
  job->start(std::move(*started), startTime);
  return std::shared_ptr<RawJob>(std::move(job));
}

}  // namespace halyard::engine
