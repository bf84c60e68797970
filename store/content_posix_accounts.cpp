/*
 * Keeps the host account row of a content item, with one statement per call on the runner the
 * caller passes. Failures a caller is expected to act on become the store's own errors, and the
 * rest are passed on unchanged.
 */
#include "store/content_posix_accounts.h"

#include "store/errors.h"

namespace halyard::store {

Result<ContentPosixAccount> GetContentPosixAccount(StatementRunner& db, int64_t contentId) {
  ContentPosixAccount row;
  Status st = NoRowsAs(
      db.Get(row, db.Rebind("SELECT content_id, uid, gid from content_posix_account WHERE content_id = ?"), contentId),
      ErrorNotFound);
  if (!st) return Unexpected(st.error());
  return row;
}

Status SetContentPosixAccount(StatementRunner& db, int64_t contentId, int64_t uid, int64_t gid) {
  auto r = db.Exec(db.Rebind("INSERT INTO content_posix_account (content_id, uid, gid) VALUES (?, ?, ?)"), contentId,
                   uid, gid);
  // The two constraint checks must precede the general return below, which would hand callers the
  // raw database error instead.
  if (!r && isUniqueConstraintError(r.error())) return Unexpected(ErrorUniqueConstraint);
  if (!r && isForeignKeyConstraintError(r.error())) return Unexpected(ErrorForeignKeyConstraint);
  if (!r) return Unexpected(r.error());
  return Ok();
}

Status RemoveContentPosixAccount(StatementRunner& db, int64_t contentId) {
  auto r = db.Exec(db.Rebind("DELETE FROM content_posix_account WHERE content_id = ?"), contentId);
  if (!r) return Unexpected(r.error());
  // A delete that matches nothing still succeeds in SQL, so only the row count reveals a missing
  // row.
  if (r->RowsAffected == 0) return Unexpected(ErrorNoRowsAffected);
  return Ok();
}

}  // namespace halyard::store
