#include <mutex>

#include "commands/commands.h"
#include "job/common_proc/commands.h"
#include "job/jogger/jogger.h"
#include "launcher/jobs.h"
#include "launcher/wait.h"
#include "util/fmt.h"
#include "zqlog/logger.h"

namespace halyard::commands {

namespace {

// The image start-up tasks run in where the launcher runs containers.
constexpr std::string_view kStartupImage = "halyard/startup-tasks:ubuntu2204";

class launcherCommandRunner final : public CommandRunner {
 public:
  launcherCommandRunner(std::shared_ptr<zqlog::Logger> logger, launcher::Config config,
                        std::shared_ptr<launcher::Client> client, std::string runAs, std::string sharedGroup,
                        Duration timeLimit)
      : logger_(std::move(logger)),
        config_(std::move(config)),
        client_(std::move(client)),
        runAs_(std::move(runAs)),
        sharedGroup_(std::move(sharedGroup)),
        timeLimit_(timeLimit) {}

  std::string RunAs() const override { return runAs_; }

  RunResult Run(const Command& c) override {
    launcher::Job job = launcher::NewJob(c.Description(), config_.Cluster, std::string(kStartupImage), runAs_);
    job.Exe = c.Exe();
    job.Args = c.Args();
    job.Stdin = c.Stdin();
    for (const auto& [name, value] : c.Env()) job.AddEnvironmentVariable(name, value);

    std::mutex mu;
    std::string out, combined;
    auto tracer = launcher::NewJobOutputTracer([&](const launcher::JobOutput& o) {
      std::lock_guard lock(mu);
      if (o.OutputType != "stderr") out += o.Output;
      combined += o.Output;
    });
    job::jogger::WrappedLogger simple(logger_);
    auto created = launcher::CreateJob(simple, config_, *client_, job, sharedGroup_);
    if (!created) return {"", "", Unexpected(created.error())};
    auto [ctx, cancel] = WithTimeout(Context::Background(), timeLimit_);
    Status st = launcher::TraceAndWaitToFinishWithContext(ctx, config_, *client_, created->Id, *tracer);
    cancel();
    if (!st && errors::Is(st.error(), ErrDeadlineExceeded)) {
      std::vector<std::string> argv = {c.Exe()};
      argv.insert(argv.end(), c.Args().begin(), c.Args().end());
      st = Unexpected(Errorf("command %s was killed after its time limit of %v: %w",
                             job::common_proc::UnparseCommand(argv), timeLimit_, st.error()));
    }
    std::lock_guard lock(mu);
    return {out, combined, st};
  }

 private:
  std::shared_ptr<zqlog::Logger> logger_;
  launcher::Config config_;
  std::shared_ptr<launcher::Client> client_;
  std::string runAs_;
  std::string sharedGroup_;
  Duration timeLimit_;
};

}  // namespace

std::unique_ptr<CommandRunner> NewLauncherCommandRunner(std::shared_ptr<zqlog::Logger> logger, launcher::Config config,
                                                        std::shared_ptr<launcher::Client> client, std::string runAs,
                                                        std::string sharedGroup, Duration timeLimit) {
  return std::make_unique<launcherCommandRunner>(std::move(logger), std::move(config), std::move(client),
                                                 std::move(runAs), std::move(sharedGroup), timeLimit);
}

}  // namespace halyard::commands
