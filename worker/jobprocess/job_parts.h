// Small pieces every job-based content creator shares.
#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "cruntime/environment.h"
#include "job/capabilities/command.h"
#include "job/capabilities/environment.h"
#include "otel/api/trace.h"
#include "otel/api/tracer.h"
#include "store/user_record.h"
#include "worker/appspec/app_spec.h"
#include "worker/jobprocess/runner_process.h"
#include "worker/proxy/router_selector.h"

namespace halyard {
namespace auth::jwt {
class ContentSessionTokenCreator;
}
namespace auth::passcache {
class PassGetter;
}
namespace job::runners {
class Context;
}
namespace job::session {
class Encrypter;
class ProxyConfiguratorFactory;
}  // namespace job::session
namespace util::crypt {
class CA;
}
namespace zqlog {
class DebugLogger;
}
}  // namespace halyard

namespace halyard::worker {

// A listen-address helper seen as a content router.
class HelperRouter final : public proxy::ContentRouter {
 public:
  explicit HelperRouter(const job::capabilities::HostPorterHelper& h) : h_(h) {}
  std::vector<launcher::ExposedPort> ExposedPorts() const override { return h_.ExposedPorts(); }
  std::shared_ptr<job::hostport::HostPorter> HostPorter() const override { return h_.HostPorter(); }

 private:
  const job::capabilities::HostPorterHelper& h_;
};

// The chosen execution environment as the job's volume provider.
class EnvironmentVolumes final : public job::capabilities::VolumeProvider {
 public:
  explicit EnvironmentVolumes(cruntime::EnvironmentPtr env) : env_(std::move(env)) {}
  std::vector<store::VolumeRecord> Volumes() const override { return env_->Volumes(); }

 private:
  cruntime::EnvironmentPtr env_;
};

// Ends the span on every way out.
struct SpanEnd {
  std::shared_ptr<otel::api::Span> span;
  ~SpanEnd() {
    if (span) span->End();
  }
};

// Records a phase's failure on its span.
template <class T>
T recorded(otel::api::Span& span, T result, std::string_view description = {}) {
  if (!result) {
    span.RecordError(result.error());
    span.SetStatus(otel::api::StatusCode::Error, description.empty() ? result.error().Message() : description);
  }
  return result;
}

// The worker package's tracer.
std::shared_ptr<otel::api::Tracer> WorkerTracer();

// The span "worker.process.create" of one Create, naming the creator, the
// worker and the content; the later phases are its children.
std::pair<Context, std::shared_ptr<otel::api::Span>> StartCreateSpan(const Context& ctx, std::string_view creatorType,
                                                                     const std::string& workerId, const AppSpec& spec);

// The context-setup span's attributes once the job key and tag are known.
void SetContextSetupAttributes(otel::api::Span& span, const store::storetypes::JobKey& jobKey, const std::string& tag,
                               const AppSpec& spec, const std::string& workerId);

// Records a phase's failure on its span (the description, else the error's
// text) and passes the result on.
template <class T>
T RecordedOnSpan(otel::api::Span& span, T result, std::string_view description = {}) {
  if (!result) {
    span.RecordError(result.error());
    span.SetStatus(otel::api::StatusCode::Error, description.empty() ? result.error().Message() : description);
  }
  return result;
}

// The content's owner where labels or environment access need one: none
// for an item without owner or when neither setting asks.
[[nodiscard]] Result<std::optional<store::UserRecord>> ContentOwner(const config::Configuration& cfg,
                                                                    store::Store& store, const AppSpec& spec);

// What every job-based content creator builds once from its arguments and
// the configuration of the moment.
struct JobCreatorCore {
  std::shared_ptr<auth::jwt::ContentSessionTokenCreator> contentSessionTokenCreator;
  std::shared_ptr<job::session::Encrypter> encrypter;
  // The constructor cannot fail; Create reports a missing encrypter.
  std::optional<Error> encrypterErr;
  std::shared_ptr<job::session::ProxyConfiguratorFactory> proxyConfiguratorFactory;
  std::shared_ptr<proxy::ContentRouterSelector> contentRouterSelector;
  std::shared_ptr<ProcessFactory> processFactory;
};
// The command input a content creator fills alike from its helpers (b has
// the Session, Job and Runtime helpers); the caller adds the standard input
// and the program.
template <class Helpers>
job::capabilities::CommandSetupInput SessionCommandInput(const Context& ctx, job::jogger::SimpleLogger& log,
                                                         const AppSpec& spec, const Helpers& b,
                                                         const job::session::ProxyConfigurator* proxy,
                                                         const job::session::Encrypter* encrypter,
                                                         const std::vector<std::string>& prohibitedEnvironment,
                                                         const cruntime::Environment& env,
                                                         job::capabilities::EnvironmentValues sessionEnv) {
  job::capabilities::CommandSetupInput in;
  in.ctx = &ctx;
  in.logger = &log;
  in.breadcrumbs = appspec::NewBreadcrumbsFromAppSpec(spec, b.Job.Key());
  in.sessionHostPorter = &b.Session;
  in.sessionWritesPIDs = b.Session.WritesPIDs();
  in.sessionKeyOnStdin = b.Session.KeyOnStdin();
  in.proxy = proxy;
  in.encrypter = encrypter;
  in.jobMountedDir = b.Job.ContainerDir();
  in.runtimeTargetDir = b.Runtime.RuntimeDir();
  in.environmentJSON = spec.EnvironmentJson;
  in.prohibitedEnvironment = prohibitedEnvironment;
  in.initialEnvironment = std::move(sessionEnv);
  in.supervisor = env.Supervisor();
  return in;
}

JobCreatorCore NewJobCreatorCore(std::shared_ptr<store::Store> cstore, std::shared_ptr<const util::crypt::CA> ca,
                                 std::shared_ptr<auth::passcache::PassGetter> passGetter,
                                 std::shared_ptr<zqlog::DebugLogger> debugLogger, job::runners::Context& runnerCtx);

}  // namespace halyard::worker
