#include "worker/jobprocess/job_parts.h"

#include "config/configuration.h"
#include "job/runners/context.h"
#include "job/session/command.h"
#include "job/session/payload.h"
#include "job/session/token_refresher.h"
#include "store/users.h"

namespace halyard::worker {

std::shared_ptr<otel::api::Tracer> WorkerTracer() {
  static auto t = otel::api::GetTracer("halyard/worker");
  return t;
}

std::pair<Context, std::shared_ptr<otel::api::Span>> StartCreateSpan(const Context& ctx, std::string_view creatorType,
                                                                     const std::string& workerId, const AppSpec& spec) {
  otel::api::SpanStartOptions opts;
  opts.attributes = {otel::api::StringAttr("creator.type", std::string(creatorType)),
                     otel::api::StringAttr("worker.id", workerId), otel::api::Int64Attr("content.id", spec.Id),
                     otel::api::StringAttr("content.guid", spec.AppGUID),
                     otel::api::StringAttr("content.name", spec.ShortName)};
  return WorkerTracer()->Start(ctx, "worker.process.create", opts);
}

void SetContextSetupAttributes(otel::api::Span& span, const store::storetypes::JobKey& jobKey, const std::string& tag,
                               const AppSpec& spec, const std::string& workerId) {
  span.SetAttributes(std::vector<otel::api::KeyValue>{
      otel::api::StringAttr("job.key", jobKey.String()), otel::api::StringAttr("job.tag", tag),
      otel::api::Int64Attr("content.id", spec.Id), otel::api::StringAttr("content.guid", spec.AppGUID),
      otel::api::StringAttr("worker.id", workerId), otel::api::StringAttr("content.name", spec.ShortName)});
}

Result<std::optional<store::UserRecord>> ContentOwner(const config::Configuration& cfg, store::Store& store,
                                                      const AppSpec& spec) {
  if (spec.OwnerPrincipalId.Int64() == 0 ||
      !(cfg.Launcher.KubernetesAttachAppOwnerLabel || cfg.EarlyAccess.ExecutionEnvironmentsAccessControl)) {
    return std::optional<store::UserRecord>();
  }
  HY_TRY_ASSIGN(auto rec, store::GetUserRecordByPrincipalId(store, spec.OwnerPrincipalId));
  return std::optional<store::UserRecord>(std::move(rec));
}

JobCreatorCore NewJobCreatorCore(std::shared_ptr<store::Store> cstore, std::shared_ptr<const util::crypt::CA> ca,
                                 std::shared_ptr<auth::passcache::PassGetter> passGetter,
                                 std::shared_ptr<zqlog::DebugLogger> debugLogger, job::runners::Context& runnerCtx) {
  auto cfg = config::Config();
  JobCreatorCore c;
  c.contentSessionTokenCreator = job::session::NewHostTokenCreator(cfg->Server.Address);
  if (auto enc = job::session::NewEncrypter(cfg->SessionPayloadKey())) {
    c.encrypter = *enc;
  } else {
    c.encrypterErr = enc.error();
  }
  c.proxyConfiguratorFactory =
      std::make_shared<job::session::ProxyConfiguratorFactory>(cfg->Applications.ContentSessionTLS);
  c.contentRouterSelector = proxy::NewContentRouterSelector(cfg->Applications.ContentSessionTLS);
  // The runners take the authority as mutable but only read it.
  auto runner = runnerCtx.NewProcessRunner(std::move(debugLogger), cstore, std::const_pointer_cast<util::crypt::CA>(ca),
                                           std::move(passGetter));
  c.processFactory = NewRunnerProcessFactory(std::move(cstore), std::move(ca), std::move(runner));
  return c;
}

}  // namespace halyard::worker
