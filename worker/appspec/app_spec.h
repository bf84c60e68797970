// The value every step of running a content item works from, built from its
// stored record. RoutingAppSpec is the worker registry's key: two requests
// share a pool of workers exactly when their routing parts are equal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "auth/authroles/app_role.h"
#include "config/record_gen.h"
#include "store/app_record.h"
#include "store/null_types.h"
#include "store/storetypes/ids.h"
#include "store/user_record.h"
#include "util/errors.h"
#include "worker/appspec/breadcrumbs.h"
#include "worker/apptypes/app_mode.h"
#include "zqlog/fields.h"

namespace halyard::store {
struct BundleRecord;
struct Variant;
}  // namespace halyard::store

namespace halyard::worker::appspec {

struct RoutingAppSpec {
  int64_t Id = 0;
  store::storetypes::BundleId BundleId;
  store::storetypes::VariantId VariantId;
  store::storetypes::VariantKey VariantKey;
  store::storetypes::RenderingId RenderingId;
  std::string ContentRunAs;
  std::string EffectiveRunAs;
  bool RunningAsCurrentUser = false;
  apptypes::AppMode Mode;
  std::string AppDir;
  bool IsSite = false;
  bool HasParameters = false;
  bool ConfigureParameters = false;
  std::string UniqueAppInstanceID;
  std::string AppGUID;
  std::string EnvironmentGuid;
  std::string ClusterName;
  std::string ImageName;
  bool IsContainer = false;
  std::string ServiceAccountName;
  std::string RVersion;
  std::string PyVersion;
  std::string ScrivelVersion;
  store::NullBool REnvironmentManagement;
  store::NullBool PyEnvironmentManagement;
  std::string EnvironmentJson;
  store::NullBool MetricsCollectionEnabled;
  bool TraceCollectionEnabled = false;

  friend bool operator==(const RoutingAppSpec&, const RoutingAppSpec&) = default;

  bool IsBriscaApp() const;
  bool IsAPIApp() const;
  bool IsPythonAPI() const;
  bool IsPythonApp() const;
  bool IsPyBriscaApp() const;
  bool IsPipewrightAPI() const;
  bool IsTensorFlowModelAPI() const;
  bool IsStaticReport() const;
  bool IsStaticContent() const;
  bool IsProxiedContent() const;
  bool IsWorkerApp() const;
  bool HasServiceAccount() const { return !ServiceAccountName.empty(); }

  // 32 lower-case base32 characters of the SHA-1 of the JSON form; equal
  // values hash alike. The error is always empty.
  [[nodiscard]] Result<std::string> Hash() const;
  // content_id, content_guid and service_account, always all three.
  zqlog::Fields ServiceAccountLogFields() const;

 private:
  bool isParameterConfigurationApp() const;
};

// Shared as a const value once built (AppSpecPtr): a holder of one may
// tell it from another spec by its address while it is alive.
struct AppSpec : RoutingAppSpec, std::enable_shared_from_this<AppSpec> {
  AppSpec() = default;

  std::string ShortName;
  std::string Prefix;
  bool ProcessLogEnabled = false;
  config::SchedulerConfig SchedOpts;
  std::string AccessType;
  auth::authroles::AppRole AuthRole = auth::authroles::AppRole::Viewer;
  store::PrincipalRecordId OwnerPrincipalId;
  bool Locked = false;
  std::string LockedMessage;
  bool SkipAuth = false;
  bool Preview = false;
  store::BuildStatus BuildStatus = store::BuildStatus::BuildStatusEmpty;
  // A second copy beside the routing one; both come from the record.
  store::NullBool MetricsCollectionEnabled;

  const RoutingAppSpec& Routing() const { return *this; }
  RoutingAppSpec& Routing() { return *this; }

  // As RoutingAppSpec::Hash, over the routing fields then these.
  [[nodiscard]] Result<std::string> Hash() const;
  // Aims the app spec at bundle (and variant, when given): BundleId,
  // AppDir and the variant's id and key. Never fails.
  [[nodiscard]] Status SetupTargetBundleAndVariant(const store::BundleRecord& bundle, const store::Variant* variant);
};

bool operator==(const AppSpec& a, const AppSpec& b);

// content_id and content_guid (Id not 0), bundle_id, variant_id and
// variant_key, mode (its literal name); each only when set.
zqlog::Fields LogFields(const RoutingAppSpec& spec);

Breadcrumbs NewBreadcrumbsFromRoutingAppSpec(const RoutingAppSpec& spec, store::storetypes::JobKey jobKey);
Breadcrumbs NewBreadcrumbsFromAppSpec(const AppSpec& spec, store::storetypes::JobKey jobKey);

}  // namespace halyard::worker::appspec

namespace halyard::worker {
// The request path holds the one app-spec type under these names.
using AppSpec = appspec::AppSpec;
using AppSpecPtr = std::shared_ptr<const AppSpec>;
}  // namespace halyard::worker

template <>
struct std::hash<halyard::worker::appspec::RoutingAppSpec> {
  std::size_t operator()(const halyard::worker::appspec::RoutingAppSpec& s) const noexcept;
};
