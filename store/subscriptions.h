// Subscriptions to report variants (rows of subscription), share links
// (shares) and bookmarks (bookmarks): three small families that hang on
// content items.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "store/audit_object.h"
#include "store/guid.h"
#include "store/null_types.h"
#include "store/storetypes/ids.h"
#include "store/storetypes/sql_value.h"
#include "store/store.h"
#include "store/user_record.h"
#include "util/errors.h"
#include "util/record_fields.h"

namespace halyard::store {

struct SubscriptionRecord : AuditObject {
  int64_t Id = 0;
  int64_t AppId = 0;
  storetypes::VariantId VariantId;
  PrincipalRecordId PrincipalId;
  // The principal's user record, filled only by ListAppVariantSubscriptions
  // and absent when the principal is not a user.
  std::shared_ptr<const UserRecord> Principal;
  // true: subscribed; false: opted out.
  bool Include = false;

  // "<principal id>, <content id>, <variant id>".
  std::string AuditDisplayName() const;
  AuditActionObject AsAuditObject() const override;
  zqlog::Fields AuditLogFields() const override { return {}; }

  static constexpr auto Fields() {
    using R = SubscriptionRecord;
    return std::tuple{util::Column("Id", &R::Id, "id", "id"), util::Column("AppId", &R::AppId, "app_id", "app_id"),
                      util::Column("VariantId", &R::VariantId, "variant_id", "variant_id"),
                      util::Column("PrincipalId", &R::PrincipalId, "principal_id", "-"),
                      util::Column("Principal", &R::Principal, "-", "principal"),
                      util::Column("Include", &R::Include, "include", "include")};
  }
};

struct ShareRecord {
  // 16 lower-case letters and digits from the cryptographic source.
  std::string Token;
  GUID ContentGuid;
  TimePoint Created{};
  NullTime Removed;

  // A removed share keeps its row; link checks must treat it as absent.
  bool IsRemoved() const { return Removed.Valid; }

  static constexpr auto Fields() {
    using R = ShareRecord;
    return std::tuple{util::Column("Token", &R::Token, "token", "token"),
                      util::Column("ContentGuid", &R::ContentGuid, "content_guid", "content_guid"),
                      util::Column("Created", &R::Created, "created_time", "created_time"),
                      util::Column("Removed", &R::Removed, "removed_time", "removed_time")};
  }
};

struct BookmarkRecord {
  int64_t UserId = 0;
  GUID ContentGuid;
  TimePoint Created{};
  static constexpr auto Fields() {
    using R = BookmarkRecord;
    return std::tuple{util::Column("UserId", &R::UserId, "user_id", "user_id"),
                      util::Column("ContentGuid", &R::ContentGuid, "content_guid", "content_guid"),
                      util::Column("Created", &R::Created, "created_time", "created_time")};
  }
};

struct BookmarkTime {
  TimePoint Created{};
  static constexpr auto Fields() {
    return std::tuple{util::Column("Created", &BookmarkTime::Created, "created_time", "created_time")};
  }
};

// Inserts the subscription and sets its Id.
[[nodiscard]] Status CreateSubscription(StatementRunner& db, SubscriptionRecord& subscription);
// API error 17 when nothing was removed.
[[nodiscard]] Status DeleteSubscriptionById(StatementRunner& db, int64_t id);
// Removes the principal's rows of the variant, opted in and out; API error
// 17 when there were none.
[[nodiscard]] Status DeleteSubscriptionByPrincipal(StatementRunner& db, PrincipalRecordId principal, int64_t appId,
                                                   storetypes::VariantId variantId);
// Sets principal_id and include of the row with the record's id.
[[nodiscard]] Status UpdateSubscription(StatementRunner& db, const SubscriptionRecord& subscription);
// ErrNoRows when missing.
[[nodiscard]] Result<SubscriptionRecord> GetSubscription(StatementRunner& db, int64_t id);
// None (no error) when no row matches all four.
[[nodiscard]] Result<std::optional<SubscriptionRecord>> GetAppVariantUserIncludeSubscription(
    StatementRunner& db, int64_t appId, storetypes::VariantId variantId, PrincipalRecordId principal, bool include);
// The matching row, created when there is none, in one transaction; an
// insert that loses a race to an equal one returns the winner's row.
[[nodiscard]] Result<SubscriptionRecord> CreateOrUpdateSubscription(Store& db, int64_t appId,
                                                                    storetypes::VariantId variantId,
                                                                    PrincipalRecordId principal, bool include);
// The variant's rows, each with its principal's user record when the
// principal is a user (one record shared per principal).
[[nodiscard]] Result<std::vector<SubscriptionRecord>> ListAppVariantSubscriptions(StatementRunner& db, int64_t appId,
                                                                                  storetypes::VariantId variantId);

// Draws a fresh token into the record and stores the share (the database
// fills its time). ErrorUniqueConstraint while the item has an active
// share: a create that lost a race to another.
[[nodiscard]] Status CreateShare(StatementRunner& db, ShareRecord& share);
// The share, removed or not; API error 4 when missing.
[[nodiscard]] Result<ShareRecord> GetShare(StatementRunner& db, std::string_view token);
// An active share of the content item; API error 4 when there is none.
[[nodiscard]] Result<ShareRecord> GetActiveShareByContentGuid(StatementRunner& db, const GUID& contentGuid);
// Marks the share removed now (again, when it was); API error 18 when there
// is no such share.
[[nodiscard]] Status RemoveShare(StatementRunner& db, std::string_view token);

// Stores the bookmark (the database fills its time) in one transaction: API
// error 4 for an unknown content item, ErrorForeignKeyConstraint when the
// user or item goes meanwhile. A bookmark the user has already stays as it
// is, and that is success.
[[nodiscard]] Status CreateBookmark(Store& db, const BookmarkRecord& bookmark);
// API error 17 when nothing was removed.
[[nodiscard]] Status DeleteBookmark(StatementRunner& db, int64_t userId, const GUID& contentGuid);
// API error 4 when the user has not bookmarked the item.
[[nodiscard]] Result<BookmarkTime> GetBookmarkByAppGuid(StatementRunner& db, int64_t userId, const GUID& contentGuid);
// Which of guids the user has bookmarked; an empty list needs no statement.
[[nodiscard]] Result<std::vector<GUID>> GetBookmarkedGuids(StatementRunner& db, int64_t userId,
                                                           const std::vector<GUID>& guids);

}  // namespace halyard::store
