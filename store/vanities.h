// Vanity paths: custom URL path prefixes under which one content item is
// served. The rules for allowed paths, the nesting conflict rule, the
// assignment in one transaction and the request lookup the vanity filter
// uses. Paths are unique ignoring letter case (an index keeps racing
// writers apart too); the request lookup matches case exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "store/app_record.h"
#include "store/audit_object.h"
#include "store/guid.h"
#include "store/store.h"
#include "store/user_record.h"
#include "util/errors.h"
#include "util/record_fields.h"

namespace halyard::store {

using VanityRecordId = int64_t;

struct VanityRecord : public AuditObject {
  VanityRecordId Id = 0;
  int64_t AppId = 0;
  // Filled from the content item; not a column of vanities.
  ::halyard::store::GUID AppGuid;
  // Normalised, with a leading and a trailing "/".
  std::string PathPrefix;
  TimePoint Created{};

  static constexpr auto Fields() {
    using R = VanityRecord;
    return std::tuple{util::Column("Id", &R::Id, "id", "id"), util::Column("AppId", &R::AppId, "app_id", "app_id"),
                      util::Column("AppGuid", &R::AppGuid, "guid", "app_guid"),
                      util::Column("PathPrefix", &R::PathPrefix, "path_prefix", "path_prefix"),
                      util::Column("Created", &R::Created, "created_time", "created_time")};
  }

  // True when the content ids differ.
  bool ImmutableFieldsChanged(const VanityRecord& other) const { return AppId != other.AppId; }
  AuditActionObject AsAuditObject() const override;
  // "content_id", "content_guid", "vanity_id" and "vanity_prefix".
  zqlog::Fields AuditLogFields() const override;
};

// A content item found under a request path, with the vanity that matched.
struct VanityAppRecord {
  AppRecord App;
  VanityRecordId VanityId = 0;
  std::string VanityPathPrefix;
  static constexpr auto Fields() {
    using R = VanityAppRecord;
    return std::tuple{
        util::Embedded("AppRecord", &R::App), util::Column("VanityId", &R::VanityId, "vanity_id", "vanity_id"),
        util::Column("VanityPathPrefix", &R::VanityPathPrefix, "vanity_path_prefix", "vanity_path_prefix")};
  }
};

// The reserved-prefix check: nullopt when allowed, else the reason. The
// dashboard path's first segment is reserved too while it differs from the
// default (read per call from the content settings).
std::optional<std::string> IsVanityValidPath(std::string_view path);
// The reserved prefixes, "/__" anywhere, and the allowed characters.
std::optional<std::string> IsVanityValid(std::string_view path);
// The longest vanity path stored, in bytes.
inline constexpr size_t kMaxVanityPathBytes = 1024;
// The path with a leading and a trailing "/"; API error 52 carrying the
// reason when it is not allowed (the normalised path comes back too), with
// the table's own message for a path longer than kMaxVanityPathBytes.
std::pair<std::string, Status> ValidateVanityPath(std::string_view path);
// "/a/b/c" gives "/a/", "/a/b/", "/a/b/c/"; "/" and "" give none. The
// prefixes are views into joined, which receives the path with its empty
// segments dropped and a trailing "/", so they take memory linear in the
// path's length however many segments it has.
std::vector<std::string_view> BuildVanityPathPrefixes(std::string_view path, std::string& joined);

// Stored paths below the path, else above it, ignoring letter case.
[[nodiscard]] Result<std::vector<VanityRecord>> GetConflictingVanitiesByPathPrefix(StatementRunner& db,
                                                                                   std::string_view path);
struct VanityAvailability {
  bool Available = false;
  std::vector<VanityRecord> Conflicts;
};
[[nodiscard]] Result<VanityAvailability> IsVanityAvailable(StatementRunner& db, std::string_view path);
// As IsVanityAvailable, where the record's own row alone is no conflict.
[[nodiscard]] Result<VanityAvailability> IsVanityUpdateAvailable(StatementRunner& db, const VanityRecord& vanity);

// API error 4 when there is no row.
[[nodiscard]] Result<VanityRecord> GetVanityById(StatementRunner& db, VanityRecordId id);
[[nodiscard]] Result<VanityRecord> GetVanityByAppId(StatementRunner& db, int64_t appId);
// Every vanity with its item's GUID; no order.
[[nodiscard]] Result<std::vector<VanityRecord>> ListVanities(StatementRunner& db);
// The vanities of the items, in one statement whatever their number (an
// empty list asks nothing); no order, and AppGuid is left unset.
[[nodiscard]] Result<std::vector<VanityRecord>> ListVanitiesByAppIds(StatementRunner& db,
                                                                    const std::vector<int64_t>& appIds);
// The item served under the request path (case matters); API error 4 when
// none.
[[nodiscard]] Result<VanityAppRecord> GetAppRecordByVanityPathPrefix(StatementRunner& db, std::string_view path);

// Inserts app_id and path_prefix and reads the stored row back. A path (or
// item) already taken: API error 51.
[[nodiscard]] Status CreateVanityRecord(StatementRunner& db, VanityRecord& vanity);
// API error 18 when no row changed; 51 when the path is taken.
[[nodiscard]] Status UpdateVanityRecord(StatementRunner& db, const VanityRecord& vanity);
// API error 17 when no row was removed.
[[nodiscard]] Status RemoveVanityRecord(StatementRunner& db, VanityRecordId id);
// The item of each vanity whose item is not ignoreAppId, in order.
[[nodiscard]] Result<std::vector<AppRecord>> RetrieveAppForVanityRecord(StatementRunner& db,
                                                                        const std::vector<VanityRecord>& vanities,
                                                                        int64_t ignoreAppId);

// Gives the item the path in one transaction: a free path creates or moves
// the item's vanity; the exact path of another item is API error 51 unless
// force is set and user owns that item, in which case the row moves here
// and this item's former row goes.
[[nodiscard]] Result<VanityRecord> SetVanityForApp(Store& db, const AppRecord& app, std::string_view path,
                                                   const UserRecord& user, bool force);

struct VanityPermission {
  bool Permitted = false;
  // The items holding conflicting paths when not permitted.
  std::vector<AppRecord> Conflicting;
};
// Creates the vanity when its path is free; the normalised path is written
// back into vanity even when validation fails.
[[nodiscard]] Result<VanityPermission> CreateVanityForAppIfPermitted(Store& db, VanityRecord& vanity);
// Changes the vanity when its new path is free of other items' paths.
[[nodiscard]] Result<VanityPermission> UpdateVanityForAppIfPermitted(Store& db, VanityRecord& vanity);

}  // namespace halyard::store
