// AppRecord: one content item, a row of apps, and the forms other
// records read it in (with the role a principal holds on it).
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "store/audit_object.h"
#include "store/guid.h"
#include "store/null_types.h"
#include "store/record_binding.h"
#include "store/storetypes/sql_value.h"
#include "store/user_record.h"
#include "util/record_fields.h"
#include "worker/apptypes/app_mode.h"

namespace halyard::store {

// The build state of an item's active bundle.
enum class BuildStatus : int64_t {
  BuildStatusEmpty = 0,
  BuildStatusPending = 1,
  BuildStatusComplete = 2,
};

// What a finished build writes to its bundle and content rows, in the order
// the statements write it.
struct BuildResult {
  ::halyard::store::BuildStatus BuildStatus = BuildStatus::BuildStatusEmpty;
  NullString ClusterName;
  NullGUID EnvironmentGuid;
  NullString ImageName;
  NullBool IsContainer;
  NullString RVersion;
  NullString PyVersion;
  NullString ScrivelVersion;
  NullBool REnvironmentManagement;
  NullBool PyEnvironmentManagement;
};

struct AppRecord : public AuditObject {
  int64_t Id = 0;
  ::halyard::store::GUID Guid;
  PrincipalRecordId PrincipalId;
  // "acl", "logged_in" or "all".
  std::string AccessType;
  // Overrides of the scheduler settings; durations in nanoseconds.
  NullInt64 ConnectionTimeout;
  NullInt64 ReadTimeout;
  NullInt64 InitTimeout;
  NullInt64 IdleTimeout;
  NullInt64 MaxProcesses;
  NullInt64 MinProcesses;
  NullInt64 MaxConnsPerProcess;
  NullFloat64 LoadFactor;
  NullInt64 MemoryRequest;
  NullInt64 MemoryLimit;
  NullFloat64 CPURequest;
  NullFloat64 CPULimit;
  NullInt64 AMDGPULimit;
  NullInt64 NvidiaGPULimit;
  // Filled by callers, never stored.
  std::string Url;
  bool VanityUrl = false;
  std::string Name;
  NullString Title;
  // The active bundle; null while the item was never deployed.
  NullInt64 BundleId;
  worker::apptypes::AppMode AppMode;
  std::string ContentCategory;
  bool HasParameters = false;
  TimePoint Created{};
  TimePoint LastDeployed{};
  ::halyard::store::BuildStatus BuildStatus = BuildStatus::BuildStatusEmpty;
  NullGUID EnvironmentGuid;
  NullString ClusterName;
  NullString ImageName;
  NullBool IsContainer;
  NullGUID DefaultEnvironmentGuid;
  NullString DefaultImageName;
  NullString ServiceAccountName;
  NullString RVersion;
  NullString PyVersion;
  NullString ScrivelVersion;
  NullBool REnvironmentManagement;
  NullBool DefaultREnvironmentManagement;
  NullBool PyEnvironmentManagement;
  NullBool DefaultPyEnvironmentManagement;
  NullString RunAs;
  bool RunAsCurrentUser = false;
  std::string Description;
  // Encrypted environment values as a JSON object.
  NullString EnvironmentJson;
  bool Locked = false;
  std::string LockedMessage;
  NullBool MetricsCollectionEnabled;
  bool TraceCollectionEnabled = false;
  // Never written by the content statements.
  bool Extension = false;

  static constexpr auto Fields() {
    using R = AppRecord;
    return std::tuple{
        util::Column("Id", &R::Id, "id", "id"),
        util::Column("Guid", &R::Guid, "guid", "guid"),
        util::Column("PrincipalId", &R::PrincipalId, "principal_id", "-"),
        util::Column("AccessType", &R::AccessType, "access_type", "access_type"),
        util::Column("ConnectionTimeout", &R::ConnectionTimeout, "connection_timeout", "connection_timeout"),
        util::Column("ReadTimeout", &R::ReadTimeout, "read_timeout", "read_timeout"),
        util::Column("InitTimeout", &R::InitTimeout, "init_timeout", "init_timeout"),
        util::Column("IdleTimeout", &R::IdleTimeout, "idle_timeout", "idle_timeout"),
        util::Column("MaxProcesses", &R::MaxProcesses, "max_processes", "max_processes"),
        util::Column("MinProcesses", &R::MinProcesses, "min_processes", "min_processes"),
        util::Column("MaxConnsPerProcess", &R::MaxConnsPerProcess, "max_conns_per_process", "max_conns_per_process"),
        util::Column("LoadFactor", &R::LoadFactor, "load_factor", "load_factor"),
        util::Column("MemoryRequest", &R::MemoryRequest, "memory_request", "memory_request"),
        util::Column("MemoryLimit", &R::MemoryLimit, "memory_limit", "memory_limit"),
        util::Column("CPURequest", &R::CPURequest, "cpu_request", "cpu_request"),
        util::Column("CPULimit", &R::CPULimit, "cpu_limit", "cpu_limit"),
        util::Column("AMDGPULimit", &R::AMDGPULimit, "amd_gpu_limit", "amd_gpu_limit"),
        util::Column("NvidiaGPULimit", &R::NvidiaGPULimit, "nvidia_gpu_limit", "nvidia_gpu_limit"),
        util::Column("Url", &R::Url, "-", "url"),
        util::Column("VanityUrl", &R::VanityUrl, "-", "vanity_url"),
        util::Column("Name", &R::Name, "name", "name"),
        util::Column("Title", &R::Title, "title", "title"),
        util::Column("BundleId", &R::BundleId, "bundle_id", "bundle_id"),
        util::Column("AppMode", &R::AppMode, "app_mode", "app_mode"),
        util::Column("ContentCategory", &R::ContentCategory, "content_category", "content_category"),
        util::Column("HasParameters", &R::HasParameters, "has_parameters", "has_parameters"),
        util::Column("Created", &R::Created, "created_time", "created_time"),
        util::Column("LastDeployed", &R::LastDeployed, "last_deployed_time", "last_deployed_time"),
        util::Column("BuildStatus", &R::BuildStatus, "build_status", "build_status"),
        util::Column("EnvironmentGuid", &R::EnvironmentGuid, "environment_guid", "environment_guid"),
        util::Column("ClusterName", &R::ClusterName, "cluster_name", "cluster_name"),
        util::Column("ImageName", &R::ImageName, "image_name", "image_name"),
        util::Column("IsContainer", &R::IsContainer, "is_container", "-"),
        util::Column("DefaultEnvironmentGuid", &R::DefaultEnvironmentGuid, "default_environment_guid",
                     "default_environment_guid"),
        util::Column("DefaultImageName", &R::DefaultImageName, "default_image_name", "default_image_name"),
        util::Column("ServiceAccountName", &R::ServiceAccountName, "service_account_name", "service_account_name"),
        util::Column("RVersion", &R::RVersion, "r_version", "r_version"),
        util::Column("PyVersion", &R::PyVersion, "py_version", "py_version"),
        util::Column("ScrivelVersion", &R::ScrivelVersion, "scrivel_version", "scrivel_version"),
        util::Column("REnvironmentManagement", &R::REnvironmentManagement, "r_environment_management",
                     "r_environment_management"),
        util::Column("DefaultREnvironmentManagement", &R::DefaultREnvironmentManagement,
                     "default_r_environment_management", "default_r_environment_management"),
        util::Column("PyEnvironmentManagement", &R::PyEnvironmentManagement, "py_environment_management",
                     "py_environment_management"),
        util::Column("DefaultPyEnvironmentManagement", &R::DefaultPyEnvironmentManagement,
                     "default_py_environment_management", "default_py_environment_management"),
        util::Column("RunAs", &R::RunAs, "run_as", "run_as"),
        util::Column("RunAsCurrentUser", &R::RunAsCurrentUser, "run_as_current_user", "run_as_current_user"),
        util::Column("Description", &R::Description, "description", "description"),
        util::Column("EnvironmentJson", &R::EnvironmentJson, "environment_json", "EnvironmentJson"),
        util::Column("Locked", &R::Locked, "locked", "locked"),
        util::Column("LockedMessage", &R::LockedMessage, "locked_message", "locked_message"),
        util::Column("MetricsCollectionEnabled", &R::MetricsCollectionEnabled, "metrics_collection_enabled",
                     "metrics_collection_enabled"),
        util::Column("TraceCollectionEnabled", &R::TraceCollectionEnabled, "trace_collection_enabled",
                     "trace_collection_enabled"),
        util::Column("Extension", &R::Extension, "-", "extension")};
  }

  // "<apps dir>/<id>/<bundle id>" (the apps directory under Server.DataDir)
  // while a bundle is active; null otherwise.
  NullString AppDir() const;
  // The title when set and not empty, else the name, else "Untitled
  // Content".
  std::string DisplayName() const;
  // The title in double quotes, else the name, else "app <id>".
  std::string AuditIdentifier() const;
  AuditActionObject AsAuditObject() const override;
  // "content_id" and "content_guid".
  zqlog::Fields AuditLogFields() const override;
  // Nulls the runtime choices of the last build and the publisher's
  // environment requests; the rest stays.
  void ScrubVersions();
};

// The role a principal holds on a content item: an AppRole name, or ""
// when none is known.
struct HasRole {
  std::string Role;
  static constexpr auto Fields() { return std::tuple{util::Column("Role", &HasRole::Role, "app_role", "app_role")}; }
};

// A content item with the role a group holds on it.
struct AppGroupPrincipal {
  AppRecord App;
  HasRole Role;
  static constexpr auto Fields() {
    return std::tuple{util::Embedded("AppRecord", &AppGroupPrincipal::App),
                      util::Embedded("HasRole", &AppGroupPrincipal::Role)};
  }
};

// Compiled once, in store/apps.cpp: every unit that reads an item would
// otherwise build the bindings of its fifty-two fields again.
extern template const std::vector<ColumnBinding<AppRecord>>& ColumnBindings<AppRecord>();

}  // namespace halyard::store
