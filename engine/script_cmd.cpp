#include "engine/script_cmd.h"

#include "job/capabilities/environment.h"

namespace halyard::engine {

namespace {

class engineScriptCommandMaker final : public job::sandboxed_proc::ScriptCommandMaker {
 public:
  Result<launcher::Job> MakeScriptCmd(const Context& ctx, const job::sandboxed_proc::Proc& proc) const override {
    return MakeScriptCmdDirect(ctx, proc);
  }
};

}  // namespace

Result<launcher::Job> MakeScriptCmdDirect(const Context& ctx, const job::sandboxed_proc::Proc& proc) {
  launcher::Job job = launcher::NewJob("engine-job", "Local", "", proc.RunAs());
  job.WorkingDirectory = proc.WorkingDirectory();
  std::vector<launcher::EnvironmentValue> env = job::sandboxed_proc::EnvironmentFromProc(proc);
  job::capabilities::PythonOTelHelper telemetry;
  telemetry.Setup(ctx, proc.JobKey(),
                  {proc.AppGUID(), proc.AppId(), proc.BundleId().Underlying(), proc.VariantId().Underlying()});
  env.insert(env.end(), telemetry.Values().begin(), telemetry.Values().end());
  job.Environment.values = std::move(env);

  auto line = proc.Builder().BuildCmdLine(proc);
  if (!line) return Unexpected(line.error());
  job.Command = line->Program;
  job.Args = line->Args;
  job.Stdin = proc.Stdin();
  return job;
}

std::shared_ptr<const job::sandboxed_proc::ScriptCommandMaker> NewEngineScriptCommandMaker() {
  return std::make_shared<engineScriptCommandMaker>();
}

}  // namespace halyard::engine
