// BundleRecord, one uploaded version of a content item (a row of bundles),
// and the free name and value pairs kept beside it (bundle_metadata).
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "store/app_record.h"
#include "store/audit_object.h"
#include "store/guid.h"
#include "store/null_types.h"
#include "store/storetypes/ids.h"
#include "store/storetypes/sql_value.h"
#include "util/record_fields.h"

namespace halyard::store {

struct BundleRecord : public AuditObject {
  storetypes::BundleId Id;
  int64_t AppId = 0;
  TimePoint CreatedTime{};
  TimePoint UpdatedTime{};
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
  // The shared Python environment of the bundle and its package migration.
  NullString VenvPath;
  NullTime VenvBuiltAt;
  // Null: not migrated yet; false: the attempt failed and may be retried.
  NullBool PackagesMigrated;

  static constexpr auto Fields() {
    using R = BundleRecord;
    return std::tuple{
        util::Column("Id", &R::Id, "id", "id"),
        util::Column("AppId", &R::AppId, "app_id", "app_id"),
        util::Column("CreatedTime", &R::CreatedTime, "created_time", "created_time"),
        util::Column("UpdatedTime", &R::UpdatedTime, "updated_time", "updated_time"),
        util::Column("BuildStatus", &R::BuildStatus, "build_status", "build_status"),
        util::Column("ClusterName", &R::ClusterName, "cluster_name", "cluster_name"),
        util::Column("EnvironmentGuid", &R::EnvironmentGuid, "environment_guid", "environment_guid"),
        util::Column("ImageName", &R::ImageName, "image_name", "image_name"),
        util::Column("IsContainer", &R::IsContainer, "is_container", "-"),
        util::Column("RVersion", &R::RVersion, "r_version", "r_version"),
        util::Column("PyVersion", &R::PyVersion, "py_version", "py_version"),
        util::Column("ScrivelVersion", &R::ScrivelVersion, "scrivel_version", "scrivel_version"),
        util::Column("REnvironmentManagement", &R::REnvironmentManagement, "r_environment_management",
                     "r_environment_management"),
        util::Column("PyEnvironmentManagement", &R::PyEnvironmentManagement, "py_environment_management",
                     "py_environment_management"),
        util::Column("VenvPath", &R::VenvPath, "venv_path"),
        util::Column("VenvBuiltAt", &R::VenvBuiltAt, "venv_built_at"),
        util::Column("PackagesMigrated", &R::PackagesMigrated, "packages_migrated")};
  }

  // "<data dir>/apps/<content id>/<bundle id>", uncleaned.
  std::string DirPath() const;
  // The same under base.
  std::string RelativeDirPath(std::string_view base) const;
  // "<data dir>/bundles/app-<content id>-<bundle id>.tar.gz".
  std::string TarPath() const;
  ::halyard::store::BuildResult BuildResult() const;
  // Nulls the nine build results other than the status.
  void ResetBuildState();
  AuditActionObject AsAuditObject() const override;
  // "bundle_id".
  zqlog::Fields AuditLogFields() const override;
};

struct BundleMetadataRecord {
  int64_t Id = 0;
  storetypes::BundleId BundleId;
  std::string Name;
  std::string Value;
  static constexpr auto Fields() {
    using R = BundleMetadataRecord;
    return std::tuple{util::Column("Id", &R::Id, "id", "id"), util::Column("BundleId", &R::BundleId, "bundle_id", "bundle_id"),
                      util::Column("Name", &R::Name, "name", "name"), util::Column("Value", &R::Value, "value", "value")};
  }
};

}  // namespace halyard::store
