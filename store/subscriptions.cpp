/*
 * Reads and writes the rows of subscription, shares and bookmarks with SQL written out per
 * function. Functions that take a Store wrap a look-up and an insert in InTransaction; those that
 * take a StatementRunner run directly on whatever the caller passes, so they can join a
 * transaction already open. Deletes and share removal pass through removed, which turns zero
 * affected rows into a numbered API error, while NoRowsAs gives share and bookmark look-ups a
 * numbered error for a missing row. Subscription look-ups report a missing row as ErrNoRows or an
 * empty optional instead, and CreateOrUpdateSubscription builds on the latter.
 */
#include "store/subscriptions.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "api/api_error.h"
#include "store/errors.h"
#include "store/id_list.h"
#include "util/fmt.h"
#include "util/random.h"

namespace halyard::store {

namespace {

// 16 symbols out of 36 give 36^16, about 8 * 10^24, possible tokens. The tests check both the
// length and the alphabet, so a change to either has to be made there too.
constexpr size_t kShareTokenLength = 16;
constexpr std::string_view kShareTokenAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";

// Judges a statement by its affected rows: a database error passes through unchanged, zero rows
// become the API error with the given code, and one or more are success. A DELETE that matches
// nothing with code 17 gives API error 17; one that matches two rows gives Ok.
Status removed(Result<ExecResult> r, int code) {
  if (!r) return Unexpected(r.error());
  if (r->RowsAffected == 0) return Unexpected(api::NewApiUserError(code));
  return Ok();
}

// Users by principal id.
using principalUsers = std::vector<std::pair<int64_t, std::shared_ptr<const UserRecord>>>;

// Users read each into a record of its own, the one its subscriptions
// share, rather than into a list they are moved out of.
class principalUserSink final : public RowSink {
 public:
  // The sink only borrows dest, so the vector must outlive it.
  explicit principalUserSink(principalUsers& dest) : dest_(dest) {}
  Status Prepare(const Rows& rows) override { return reader_.Prepare(rows); }
  Status Row(Rows& rows) override {
    // A new record per row: the shared pointer stored below is handed to subscriptions, so a
    // record reused for the next row would change under them. If the read fails, dest gets no
    // entry for the row.
    auto u = std::make_shared<UserRecord>();
    HY_TRY(reader_.Read(rows, *u));
    const int64_t id = u->PrincipalId.Int64();
    dest_.emplace_back(id, std::move(u));
    return Ok();
  }

 private:
  principalUsers& dest_;
  RowReader<UserRecord> reader_;
};

}  // namespace

// Principal 7, app 3 and variant 12 give "7, 3, 12".
std::string SubscriptionRecord::AuditDisplayName() const {
  return Sprintf("%d, %d, %d", PrincipalId.Int64(), AppId, VariantId.Int64());
}

AuditActionObject SubscriptionRecord::AsAuditObject() const {
  AuditActionObject o;
  o.ObjectId = Id;
  o.ObjectType = "subscription";
  o.ObjectDesc = AuditDisplayName();
  return o;
}

// The named placeholders are bound from the record's column names. A unique constraint error is
// returned as it is, because CreateOrUpdateSubscription has to recognize it to retry.
Status CreateSubscription(StatementRunner& db, SubscriptionRecord& s) {
  return InsertReturning(db,
                         "INSERT INTO subscription (app_id, variant_id, principal_id, include) VALUES (:app_id, "
                         ":variant_id, :principal_id, :include)",
                         s);
}

Status DeleteSubscriptionById(StatementRunner& db, int64_t id) {
  return removed(db.Exec(db.Rebind("DELETE FROM subscription WHERE id = ?"), id), 17);
}

Status DeleteSubscriptionByPrincipal(StatementRunner& db, PrincipalRecordId principal, int64_t appId,
                                     storetypes::VariantId variantId) {
  return removed(db.Exec(db.Rebind("DELETE FROM subscription WHERE principal_id = ? AND app_id = ? AND variant_id = ?"),
                         principal, appId, variantId),
                 17);
}

// app_id and variant_id are not written, so changes to them in the record are not stored. The
// affected-row count is not examined either: an id without a row also gives Ok.
Status UpdateSubscription(StatementRunner& db, const SubscriptionRecord& s) {
  HY_TRY(db.NamedExec("UPDATE subscription SET principal_id = :principal_id, include = :include WHERE id = :id", s));
  return Ok();
}

Result<SubscriptionRecord> GetSubscription(StatementRunner& db, int64_t id) {
  SubscriptionRecord s;
  HY_TRY(db.Get(s, db.Rebind("SELECT * FROM subscription WHERE id = ?"), id));
  return s;
}

Result<std::optional<SubscriptionRecord>> GetAppVariantUserIncludeSubscription(StatementRunner& db, int64_t appId,
                                                                               storetypes::VariantId variantId,
                                                                               PrincipalRecordId principal,
                                                                               bool include) {
  SubscriptionRecord s;
  Status st = db.Get(s,
                     db.Rebind("SELECT * FROM subscription WHERE app_id = ? AND variant_id = ? AND principal_id = ? "
                               "AND include = ?"),
                     appId, variantId, principal, include);
  // Only a missing row becomes the empty optional; other failures stay errors, so a caller never
  // mistakes a failed query for an absent subscription and inserts on the strength of it.
  if (!st && errors::Is(st.error(), ErrNoRows)) return std::optional<SubscriptionRecord>();
  if (!st) return Unexpected(st.error());
  return std::optional<SubscriptionRecord>(std::move(s));
}

// include is part of the look-up, so existing rows are left as they are: asking for true when the
// principal has only a false row inserts a second row.
Result<SubscriptionRecord> CreateOrUpdateSubscription(Store& db, int64_t appId, storetypes::VariantId variantId,
                                                      PrincipalRecordId principal, bool include) {
  SubscriptionRecord out;
  auto attempt = [&](Store& tx) -> Status {
    HY_TRY_ASSIGN(auto found, GetAppVariantUserIncludeSubscription(tx, appId, variantId, principal, include));
    if (found) {
      out = std::move(*found);
      return Ok();
    }
    // Starts from a blank record, since attempt may run twice and a failed first run has already
    // written to out.
    out = SubscriptionRecord{};
    out.AppId = appId;
    out.VariantId = variantId;
    out.PrincipalId = principal;
    out.Include = include;
    return CreateSubscription(tx, out);
  };
  Status s = InTransaction(db, attempt);
  // Another writer inserted the same row between our look-up and insert:
  // the row exists now, so a second look reads it.
  if (!s && isUniqueConstraintError(s.error()) && !db.InTransaction()) s = InTransaction(db, attempt);
  if (!s) return Unexpected(s.error());
  return out;
}

Result<std::vector<SubscriptionRecord>> ListAppVariantSubscriptions(StatementRunner& db, int64_t appId,
                                                                    storetypes::VariantId variantId) {
  std::vector<SubscriptionRecord> subs;
  HY_TRY(db.Select(subs, db.Rebind("SELECT * FROM subscription WHERE app_id = ? AND variant_id = ?"), appId,
                   variantId));
  if (subs.empty()) return subs;
  // The principals are named by the same condition rather than listed: a
  // list of thousands of parameters cost a statement text and a binding
  // of each, and a set to gather them.
  // A sorted list to look principals up in, where a map cost a node each.
  principalUsers byPrincipal;
  // Room for one user per subscription; fewer are used when principals repeat or are not users.
  byPrincipal.reserve(subs.size());
  principalUserSink sink(byPrincipal);
  HY_TRY_ASSIGN(auto args, StatementRunner::MakeArgs(appId, variantId));
  HY_TRY(db.SelectInto(sink,
                       db.Rebind("SELECT * FROM users WHERE principal_id IN (SELECT principal_id FROM subscription "
                                 "WHERE app_id = ? AND variant_id = ?)"),
                       std::move(args)));
  // The query has no ORDER BY, and lower_bound below needs the entries in ascending id order.
  std::sort(byPrincipal.begin(), byPrincipal.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& s : subs) {
    auto it = std::lower_bound(byPrincipal.begin(), byPrincipal.end(), s.PrincipalId.Int64(),
                               [](const auto& entry, int64_t id) { return entry.first < id; });
    // lower_bound gives the first id not less than the one sought, so equality has to be checked:
    // with users 3, 7 and 9, a search for 8 lands on 9 and Principal stays null.
    if (it != byPrincipal.end() && it->first == s.PrincipalId.Int64()) s.Principal = it->second;
  }
  return subs;
}

Status CreateShare(StatementRunner& db, ShareRecord& share) {
  // The token is written into the caller's record before the insert, so it is set even when the
  // insert then fails. Created is not filled in here; GetShare reads it back.
  HY_TRY_ASSIGN(share.Token, util::CryptoRandomString(kShareTokenLength, kShareTokenAlphabet));
  auto r = db.Exec(db.Rebind("INSERT INTO shares (token, content_guid) VALUES (?, ?)"), share.Token, share.ContentGuid);
  if (!r && isUniqueConstraintError(r.error())) return Unexpected(ErrorUniqueConstraint);
  if (!r) return Unexpected(r.error());
  return Ok();
}

Result<ShareRecord> GetShare(StatementRunner& db, std::string_view token) {
  ShareRecord s;
  HY_TRY(NoRowsAs(db.Get(s, db.Rebind("SELECT * FROM shares WHERE token = ?"), std::string(token)), 4));
  return s;
}

Result<ShareRecord> GetActiveShareByContentGuid(StatementRunner& db, const GUID& contentGuid) {
  ShareRecord s;
  HY_TRY(NoRowsAs(
      db.Get(s, db.Rebind("SELECT * FROM shares WHERE content_guid = ? AND removed_time IS NULL"), contentGuid), 4));
  return s;
}

Status RemoveShare(StatementRunner& db, std::string_view token) {
  return removed(db.Exec(db.Rebind("UPDATE shares SET removed_time = ? WHERE token = ?"),
                         std::chrono::system_clock::now(), std::string(token)),
                 18);
}

Status CreateBookmark(Store& db, const BookmarkRecord& bookmark) {
  return InTransaction(db, [&](Store& tx) -> Status {
    int64_t one = 0;
    // Looked up first so that an unknown item gets API error 4. The foreign key alone could not
    // tell a missing item from a missing user.
    HY_TRY(NoRowsAs(tx.Get(one, tx.Rebind("SELECT 1 FROM apps WHERE guid = ?"), bookmark.ContentGuid), 4));
    // A second bookmark of one item keeps the first and its time.
    auto r = tx.Exec(tx.Rebind("INSERT INTO bookmarks (user_id, content_guid) VALUES (?, ?) "
                               "ON CONFLICT (user_id, content_guid) DO NOTHING"),
                     bookmark.UserId, bookmark.ContentGuid);
    if (!r && isForeignKeyConstraintError(r.error())) return Unexpected(ErrorForeignKeyConstraint);
    if (!r) return Unexpected(r.error());
    return Ok();
  });
}

Status DeleteBookmark(StatementRunner& db, int64_t userId, const GUID& contentGuid) {
  return removed(db.Exec(db.Rebind("DELETE FROM bookmarks WHERE user_id = ? AND content_guid = ?"), userId,
                         contentGuid),
                 17);
}

Result<BookmarkTime> GetBookmarkByAppGuid(StatementRunner& db, int64_t userId, const GUID& contentGuid) {
  BookmarkTime t;
  HY_TRY(NoRowsAs(db.Get(t, db.Rebind("SELECT created_time FROM bookmarks WHERE user_id = ? AND content_guid = ?"),
                         userId, contentGuid),
                  4));
  return t;
}

Result<std::vector<GUID>> GetBookmarkedGuids(StatementRunner& db, int64_t userId, const std::vector<GUID>& guids) {
  std::vector<GUID> out;
  if (guids.empty()) return out;
  // The condition and the argument are both built for this driver and must agree, as the argument
  // fills the placeholder in the condition. There is no ORDER BY, so the result need not follow
  // the order of guids.
  const std::string driver = db.DriverName();
  HY_TRY(db.SelectArgs(out,
                       db.Rebind("SELECT content_guid FROM bookmarks WHERE user_id = ? AND " +
                                 GuidListCondition(driver, "content_guid")),
                       {SqlValue::Int(userId), GuidListArg(driver, guids)}));
  return out;
}

}  // namespace halyard::store
