/*
 * Starts the OpenTelemetry service, connects it to the store and shuts it down. Starting gives
 * null when the configuration disables telemetry; stopping accepts that null, but connecting takes
 * a reference, so the caller must check first. Connecting is a separate, later step because its
 * metrics and lookups need an open store. Failures to start or connect go to Fatalf, and the code
 * after it relies on it not returning.
 */
#include "cmd/halyard/telemetry.h"

#include "caches/content.h"
#include "project/project.h"
#include "store/guid.h"
#include "store/users.h"

namespace halyard::cmd {

std::unique_ptr<otel::Service> StartTelemetry(const Context& ctx, const std::shared_ptr<zqlog::Logger>& logger,
                                              const std::shared_ptr<config::Configuration>& cfg,
                                              const std::shared_ptr<prom::Registry>& registry) {
  if (!cfg->OpenTelemetry.Enabled) return nullptr;
  auto made = otel::New(ctx, logger, cfg, registry, project::Path("ext/otelcol-contrib"));
  if (!made) logger->Fatalf("Error: Unable to initialize OpenTelemetry: %s", made.error());
  std::unique_ptr<otel::Service> telemetry = std::move(*made);
  if (Status st = telemetry->Start(ctx); !st) {
    // Shut down first whatever did start, since nothing after Fatalf runs.
    StopTelemetry(telemetry.get(), *logger);
    logger->Fatalf("Error: Unable to start OpenTelemetry: %s", st.error());
  }
  // Written into the shared configuration, so only code that reads it after this point sees the
  // endpoint.
  if (auto* c = telemetry->Collector()) cfg->OpenTelemetry.CollectorEndpoint = c->ReceiverEndpoint();
  return telemetry;
}

void ConnectTelemetry(otel::Service& telemetry, zqlog::Logger& logger, const std::shared_ptr<store::Store>& store) {
  if (Status st = telemetry.Metrics().InitializeObservableMetrics(store); !st) {
    logger.Fatalf("Error: Unable to register metric callbacks: %s", st.error());
  }
  // The lambda holds its own shared_ptr, which keeps the store alive as long as the lookup. Text
  // that is no GUID returns an error before any query.
  telemetry.SetUserLookup([store](const std::string& text) -> Result<otel::userenrich::UserInfo> {
    HY_TRY_ASSIGN(store::GUID guid, store::GUIDFromString(text));
    HY_TRY_ASSIGN(store::UserRecord user, store::GetUserByGuid(*store, guid));
    return otel::userenrich::UserInfo{user.Username, user.Email};
  });
  telemetry.SetContentOwnerLookup([store](const std::string& text) -> Result<otel::userenrich::OwnerInfo> {
    HY_TRY_ASSIGN(store::GUID guid, store::GUIDFromString(text));
    HY_TRY_ASSIGN(store::AppRecord app, caches::GetAppByGuid(*store, guid));
    // The app names its owner only by principal id, hence this second query.
    HY_TRY_ASSIGN(store::UserRecord owner, store::GetUserRecordByPrincipalId(*store, app.PrincipalId));
    return otel::userenrich::OwnerInfo{owner.Guid.String(), owner.Username, owner.Email};
  });
}

void StopTelemetry(otel::Service* telemetry, zqlog::Logger& logger) {
  if (telemetry == nullptr) return;
  // Built on the background context, so the five seconds do not depend on a caller's context.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  if (Status st = telemetry->Shutdown(ctx); !st) logger.Errorf("Error: Unable to shutdown OpenTelemetry: %s", st.error());
  cancel();
}

}  // namespace halyard::cmd
