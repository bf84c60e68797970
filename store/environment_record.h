// EnvironmentRecord, a stored execution environment (a row of environments)
// with the runtime installations and volume mounts it offers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "store/audit_object.h"
#include "store/guid.h"
#include "store/null_types.h"
#include "store/storetypes/ids.h"
#include "store/storetypes/sql_value.h"
#include "util/record_fields.h"

namespace halyard::store {

using EnvironmentId = storetypes::TypedInt<struct EnvironmentIdTag>;
using InstallationId = storetypes::TypedInt<struct InstallationIdTag>;
using VolumeMountId = storetypes::TypedInt<struct VolumeMountIdTag>;

// "any", "exact" or "none": when the environment chooser may pick it.
using EnvironmentMatchingType = std::string;
// The comparison is exact, so "Any" and an empty string are refused. The store's writes take
// Matching as given, so a check has to come before them.
bool IsValidMatchingType(std::string_view matching);

// These four strings are stored in installation_type and compared exactly on reading. If one is
// changed, rows stored under the old spelling no longer load into a list.
inline constexpr std::string_view InstallationTypePython = "Python";
inline constexpr std::string_view InstallationTypeScrivel = "Scrivel";
inline constexpr std::string_view InstallationTypeR = "R";
inline constexpr std::string_view InstallationTypeTensorFlow = "TensorFlow";

// One installed runtime. EnvironmentId and InstallationType need not be filled in by hand: the
// setters of EnvironmentRecord stamp the type, and writing the environment sets the owner.
struct InstallationRecord {
  // Updating an environment deletes and reinserts its installations, so an id must not be kept
  // across an update.
  InstallationId Id;
  ::halyard::store::EnvironmentId EnvironmentId;
  std::string Version;
  std::string InstallationType;
  std::string Path;
  // The column names must match both the table and the :name placeholders of the INSERT in
  // environments.cpp.
  static constexpr auto Fields() {
    using R = InstallationRecord;
    return std::tuple{util::Column("Id", &R::Id, "id", "id"),
                      util::Column("EnvironmentId", &R::EnvironmentId, "environment_id", "environment_id"),
                      util::Column("Version", &R::Version, "version", "version"),
                      util::Column("InstallationType", &R::InstallationType, "installation_type", "installation_type"),
                      util::Column("Path", &R::Path, "path", "path")};
  }
  // Compares ids too, so a freshly defined installation differs from its stored copy even when
  // version, type and path agree.
  friend bool operator==(const InstallationRecord&, const InstallationRecord&) = default;
};

// One mount. It is tied to its environment by GUID, whereas installations use the numeric id, so
// an environment needs both before its details can be written.
struct VolumeRecord {
  VolumeMountId Id;
  ::halyard::store::GUID Guid;
  ::halyard::store::GUID EnvironmentGuid;
  // "nfs" or "pvc".
  std::string VolumeType;
  // The table has columns for both volume kinds, so this and the next two are nullable: an nfs
  // volume can leave PVCName null.
  NullString NFSHost;
  NullString NFSExportPath;
  NullString PVCName;
  std::string TargetPath;
  bool ReadOnly = false;
  static constexpr auto Fields() {
    using R = VolumeRecord;
    return std::tuple{util::Column("Id", &R::Id, "id", "id"), util::Column("Guid", &R::Guid, "guid", "guid"),
                      util::Column("EnvironmentGuid", &R::EnvironmentGuid, "environment_guid", "environment_guid"),
                      util::Column("VolumeType", &R::VolumeType, "volume_type", "volume_type"),
                      util::Column("NFSHost", &R::NFSHost, "nfs_host", "nfs_host"),
                      util::Column("NFSExportPath", &R::NFSExportPath, "nfs_export_path", "nfs_export_path"),
                      util::Column("PVCName", &R::PVCName, "pvc_name", "pvc_name"),
                      util::Column("TargetPath", &R::TargetPath, "target_path", "target_path"),
                      util::Column("ReadOnly", &R::ReadOnly, "read_only", "read_only")};
  }
};

// The row's own columns load with any query, but Volumes and the installation lists are filled
// only when details are requested. A record read without details has empty lists, and passing it
// to UpdateEnvironment would delete the stored installations.
struct EnvironmentRecord : public AuditObject {
  EnvironmentId Id;
  ::halyard::store::GUID Guid;
  // Set by the store when writing; a caller's value is overwritten on creation. An update moves
  // only Updated.
  TimePoint Created{};
  TimePoint Updated{};
  NullString Title;
  NullString Description;
  // ClusterName, Name and EnvironmentType are written on insert only; neither kind of update
  // changes them in the database.
  std::string ClusterName;
  std::string Name;
  std::string EnvironmentType;
  EnvironmentMatchingType Matching;
  NullString Supervisor;
  // Null for environments of the API; "config" for those of the definition
  // file.
  NullString ManagedBy;
  // Replaced as a whole on writing, with each element's EnvironmentGuid set to this record's Guid.
  std::vector<VolumeRecord> Volumes;

  // Volumes has "-" where the others name a column, because its rows come from a table of their
  // own. The installation lists do not appear here at all and are reached through the accessors.
  static constexpr auto Fields() {
    using E = EnvironmentRecord;
    return std::tuple{util::Column("Id", &E::Id, "id", "id"), util::Column("Guid", &E::Guid, "guid", "guid"),
                      util::Column("Created", &E::Created, "created_time", "created_time"),
                      util::Column("Updated", &E::Updated, "updated_time", "updated_time"),
                      util::Column("Title", &E::Title, "title", "title"),
                      util::Column("Description", &E::Description, "description", "description"),
                      util::Column("ClusterName", &E::ClusterName, "cluster_name", "cluster_name"),
                      util::Column("Name", &E::Name, "name", "name"),
                      util::Column("EnvironmentType", &E::EnvironmentType, "environment_type", "environment_type"),
                      util::Column("Matching", &E::Matching, "matching", "matching"),
                      util::Column("Supervisor", &E::Supervisor, "supervisor", "supervisor"),
                      util::Column("ManagedBy", &E::ManagedBy, "managed_by", "managed_by"),
                      util::Column("Volumes", &E::Volumes, "-", "volumes")};
  }

  // Copies of one kind's installations.
  std::vector<InstallationRecord> Python() const { return python_; }
  // Changing a returned list leaves the record as it was; it has to go back through its setter.
  std::vector<InstallationRecord> Scrivel() const { return scrivel_; }
  std::vector<InstallationRecord> R() const { return r_; }
  std::vector<InstallationRecord> TensorFlow() const { return tensorflow_; }
  // Stamp the elements' type (the caller's list is changed) and keep them.
  void SetPython(std::vector<InstallationRecord>& list);
  // Each setter replaces the whole list of its kind, so an empty list removes that kind at the
  // next write.
  void SetScrivel(std::vector<InstallationRecord>& list);
  void SetR(std::vector<InstallationRecord>& list);
  void SetTensorFlow(std::vector<InstallationRecord>& list);

  AuditActionObject AsAuditObject() const override;
  // "environment_id" and "environment_guid".
  zqlog::Fields AuditLogFields() const override;
  // Names can repeat between environments; the id and GUID in AuditLogFields tell them apart.
  std::string AuditIdentifier() const { return Name; }

 private:
  // Lets the store fill the lists and write new ids into their elements in place, which the
  // copying getters cannot do. The friend is a member of halyard::store, so its definition must
  // stay outside the unnamed namespace.
  friend struct environmentAccess;
  // Each element's InstallationType matches the list it is in: setters stamp it and loading sorts
  // by it.
  std::vector<InstallationRecord> python_, scrivel_, r_, tensorflow_;
};

}  // namespace halyard::store
