// OAuth integrations (administrator-defined connections to outside OAuth
// services), the permission rows saying which users and groups may use one
// (none means everyone), and the associations linking an integration to a
// content item. Deleting an integration takes its associations, sessions
// and permissions with it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "store/audit_object.h"
#include "store/guid.h"
#include "store/json_columns.h"
#include "store/null_types.h"
#include "store/store.h"
#include "store/user_record.h"
#include "util/errors.h"
#include "util/record_fields.h"

namespace halyard::store {

struct OAuthIntegrationRecord : public AuditObject {
  int64_t Id = 0;
  ::halyard::store::GUID Guid;
  TimePoint CreatedTime{};
  TimePoint UpdatedTime{};
  NullString Name;
  NullString Description;
  std::string Template;
  // Opaque here; the API encrypts the template's secret values inside it.
  JSONMapStringToInterface Config;

  static constexpr auto Fields() {
    using R = OAuthIntegrationRecord;
    return std::tuple{util::Column("Id", &R::Id, "id"),
                      util::Column("Guid", &R::Guid, "guid"),
                      util::Column("CreatedTime", &R::CreatedTime, "created_time"),
                      util::Column("UpdatedTime", &R::UpdatedTime, "updated_time"),
                      util::Column("Name", &R::Name, "name"),
                      util::Column("Description", &R::Description, "description"),
                      util::Column("Template", &R::Template, "template"),
                      util::Column("Config", &R::Config, "config")};
  }
  AuditActionObject AsAuditObject() const override;
  zqlog::Fields AuditLogFields() const override;
  std::string AuditIdentifier() const { return Guid.String(); }
};

// Names a user or a group (the store refuses one naming neither).
struct OAuthIntegrationPermissionRecord : public AuditObject {
  int64_t Id = 0;
  ::halyard::store::GUID Guid;
  ::halyard::store::GUID OAuthIntegrationGuid;
  NullGUID UserGuid;
  NullGUID GroupGuid;

  static constexpr auto Fields() {
    using R = OAuthIntegrationPermissionRecord;
    return std::tuple{util::Column("Id", &R::Id, "id"),
                      util::Column("Guid", &R::Guid, "guid"),
                      util::Column("OAuthIntegrationGuid", &R::OAuthIntegrationGuid, "oauth_integration_guid"),
                      util::Column("UserGuid", &R::UserGuid, "user_guid"),
                      util::Column("GroupGuid", &R::GroupGuid, "group_guid")};
  }
  // "user", "group" or empty; a user wins over a group.
  std::string PrincipalType() const;
  // The user's or else the group's GUID and true; NilGUID and false.
  std::pair<::halyard::store::GUID, bool> PrincipalGuid() const;

  AuditActionObject AsAuditObject() const override;
  zqlog::Fields AuditLogFields() const override;
  std::string AuditIdentifier() const { return Guid.String(); }
};

// "user:<guid>" or else "group:<guid>" (all zeros when neither is set).
std::string PermissionKey(const OAuthIntegrationPermissionRecord& p);

// The permission keys a replacement added and removed, each once, in no
// particular order.
struct OAuthIntegrationPermissionsAudit {
  std::vector<std::string> Added;
  std::vector<std::string> Removed;
};

// An association with its integration's descriptive columns (null when the
// integration row is missing).
struct OAuthAssociationRecord : public AuditObject {
  int64_t Id = 0;
  ::halyard::store::GUID OAuthIntegrationGuid;
  NullString OAuthIntegrationName;
  NullString OAuthIntegrationDescription;
  NullString OAuthIntegrationTemplate;
  ::halyard::store::GUID AppGuid;
  TimePoint CreatedTime{};

  static constexpr auto Fields() {
    using R = OAuthAssociationRecord;
    return std::tuple{
        util::Column("Id", &R::Id, "id"),
        util::Column("OAuthIntegrationGuid", &R::OAuthIntegrationGuid, "oauth_integration_guid"),
        util::Column("OAuthIntegrationName", &R::OAuthIntegrationName, "oauth_integration_name"),
        util::Column("OAuthIntegrationDescription", &R::OAuthIntegrationDescription, "oauth_integration_description"),
        util::Column("OAuthIntegrationTemplate", &R::OAuthIntegrationTemplate, "oauth_integration_template"),
        util::Column("AppGuid", &R::AppGuid, "app_guid"),
        util::Column("CreatedTime", &R::CreatedTime, "created_time")};
  }
  AuditActionObject AsAuditObject() const override;
  zqlog::Fields AuditLogFields() const override;
  std::string AuditIdentifier() const { return std::to_string(Id); }
};

struct OAuthAssociationCountByIntegration {
  OAuthIntegrationRecord Integration;
  int64_t AppCount = 0;  // distinct content items

  static constexpr auto Fields() {
    using R = OAuthAssociationCountByIntegration;
    return std::tuple{util::Embedded("OAuthIntegrationRecord", &R::Integration),
                      util::Column("AppCount", &R::AppCount, "app_count")};
  }
};

// Integrations.
//
// Stores the integration and its permissions (copies bound to it) in one
// new transaction, so a failing permission leaves nothing behind; fails
// on a store already inside a transaction. Fills id, GUID and both times.
// ErrorUniqueConstraint for a name already used.
[[nodiscard]] Status CreateOAuthIntegration(Store& store, OAuthIntegrationRecord& integration,
                                            const std::vector<OAuthIntegrationPermissionRecord>& permissions);
// Writes name, description, template and config of the row with the
// record's Id and sets UpdatedTime; ErrorNoRowsAffected when none has it.
[[nodiscard]] Status UpdateOAuthIntegration(StatementRunner& db, OAuthIntegrationRecord& integration);
// ErrorNotFound when no integration has the GUID.
[[nodiscard]] Result<OAuthIntegrationRecord> GetOAuthIntegration(StatementRunner& db, const GUID& guid);
// By id.
[[nodiscard]] Result<std::vector<OAuthIntegrationRecord>> ListAllOAuthIntegrations(StatementRunner& db);
// Those without permission rows and those permitting the user or one of
// its groups.
[[nodiscard]] Result<std::vector<OAuthIntegrationRecord>> ListOAuthIntegrationsForUser(StatementRunner& db,
                                                                                      const UserRecord& user);
// Removes the integration with its associations, sessions and permissions,
// inside the store's transaction when it has one, else in a new one;
// ErrorNotFound when no integration has the GUID.
[[nodiscard]] Status DeleteOAuthIntegration(Store& store, const GUID& guid);

// Permissions.
//
// "user_guid and group_guid cannot both be null at the same time" for a
// permission naming neither; ErrorUniqueConstraint when the principal
// already has one; ErrorForeignKeyConstraint for an unknown integration,
// user or group. Fills id and GUID.
[[nodiscard]] Status CreateOAuthIntegrationPermission(StatementRunner& db,
                                                      OAuthIntegrationPermissionRecord& permission);
// By id.
[[nodiscard]] Result<std::vector<OAuthIntegrationPermissionRecord>> GetOAuthIntegrationPermissions(
    StatementRunner& db, const GUID& integrationGuid);
// A key for every requested GUID, with an empty list where there are no
// permissions (or no such integration).
[[nodiscard]] Result<std::map<GUID, std::vector<OAuthIntegrationPermissionRecord>>>
GetOAuthIntegrationPermissionsByIntegrations(StatementRunner& db, const std::vector<GUID>& integrationGuids);
// ErrorNoRowsAffected when no permission has the GUID.
[[nodiscard]] Status DeleteOAuthIntegrationPermissionByGuid(StatementRunner& db, const GUID& guid);
// Removing none is success.
[[nodiscard]] Status DeleteAllOAuthIntegrationPermissions(StatementRunner& db, const GUID& integrationGuid);
// Replaces the integration's permissions inside the store's transaction
// when it has one, else in a new one, and tells which keys that added and
// removed (read before and after, on the same store).
[[nodiscard]] Result<OAuthIntegrationPermissionsAudit> ReplaceOAuthIntegrationPermissions(
    Store& store, const GUID& integrationGuid, const std::vector<OAuthIntegrationPermissionRecord>& permissions);
// Whether the user may use each integration; "oauth integration %s not
// found" names the first given GUID without an integration.
[[nodiscard]] Result<std::map<GUID, bool>> UserHasPermissionsForOAuthIntegrations(
    StatementRunner& db, const UserRecord& user, const std::vector<GUID>& integrationGuids);

// Associations.
//
// Sets CreatedTime and fills the id; the integration's columns stay empty.
[[nodiscard]] Status CreateOAuthAssociation(StatementRunner& db, OAuthAssociationRecord& association);
// Makes integrationGuids the content item's whole set of associations,
// inside the store's transaction when it has one, else in a new one.
[[nodiscard]] Status UpdateOAuthAssociationsForApp(Store& store, const GUID& appGuid,
                                                   const std::vector<GUID>& integrationGuids);
// Oldest first.
[[nodiscard]] Result<std::vector<OAuthAssociationRecord>> ListOAuthAssociationsForApp(StatementRunner& db,
                                                                                     const GUID& appGuid);
[[nodiscard]] Result<std::vector<OAuthAssociationRecord>> ListOAuthAssociationsForIntegration(
    StatementRunner& db, const GUID& integrationGuid);
// Every integration that has associations, with its count of content items.
[[nodiscard]] Result<std::vector<OAuthAssociationCountByIntegration>> CountOAuthAssociationsByIntegration(
    StatementRunner& db);
// ErrorNoRowsAffected when there was none.
[[nodiscard]] Status DeleteOAuthAssociationsForApp(StatementRunner& db, const GUID& appGuid);
[[nodiscard]] Status DeleteOAuthAssociationsForIntegration(StatementRunner& db, const GUID& integrationGuid);

}  // namespace halyard::store
