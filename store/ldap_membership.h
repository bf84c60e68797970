// The LDAP membership refresh state: one row per user saying when its
// remote group memberships are next refreshed and when the stored ones
// expire. The membership updater pages through users with their state and
// works on one user's row inside its own transaction; the row operations
// refuse to run outside one.
#pragma once

#include <cstdint>
#include <tuple>
#include <vector>

#include "store/executor.h"
#include "store/null_types.h"
#include "util/errors.h"
#include "util/record_fields.h"

namespace halyard::store {

// "not in a transaction".
extern const Error ErrNotInTransaction;

struct LDAPMemberRecord {
  int64_t UserId = 0;
  NullTime NextUpdate;
  NullTime Expiration;
  NullString LastHostname;  // node that refreshed last
  NullInt64 LastTiming;     // duration of the last refresh in nanoseconds

  static constexpr auto Fields() {
    using R = LDAPMemberRecord;
    return std::tuple{util::Column("UserId", &R::UserId, "user_id"),
                      util::Column("NextUpdate", &R::NextUpdate, "next_update"),
                      util::Column("Expiration", &R::Expiration, "expiration_time"),
                      util::Column("LastHostname", &R::LastHostname, "last_hostname"),
                      util::Column("LastTiming", &R::LastTiming, "last_timing")};
  }
};

// A listed row: an unlocked user with its state (the state columns null
// when it has none), or a state row whose user is gone (HasOwner false).
struct LDAPMemberRecordWithOwner {
  LDAPMemberRecord Record;
  bool HasOwner = false;
  bool HasEntry = false;  // the state row has an expiration time
  bool HasDN = false;

  static constexpr auto Fields() {
    using R = LDAPMemberRecordWithOwner;
    return std::tuple{util::Embedded("LDAPMemberRecord", &R::Record),
                      util::Column("HasOwner", &R::HasOwner, "has_owner"),
                      util::Column("HasEntry", &R::HasEntry, "has_entry"),
                      util::Column("HasDN", &R::HasDN, "has_dn")};
  }
};

// One page (counted from 0) of every unlocked user and every orphaned state
// row, those expiring first (never refreshed ones before all) first.
[[nodiscard]] Result<std::vector<LDAPMemberRecordWithOwner>> ListLDAPMemberRecordWithOwner(StatementRunner& db,
                                                                                           int64_t page,
                                                                                           int64_t pageSize);

// The four row operations give ErrNotInTransaction, touching nothing, on a
// runner outside a transaction.
//
// Stores the user id and expiration time of record; the rest stays null.
[[nodiscard]] Status CreateLDAPMemberRecord(StatementRunner& db, const LDAPMemberRecord& record);
// The user's state row, locked until the transaction ends so that one
// user is refreshed by one node at a time; API error 4 when there is none.
[[nodiscard]] Result<LDAPMemberRecord> GetLDAPMemberRecord(StatementRunner& db, int64_t userId);
// Writes the refresh times, host and timing of the record's user.
[[nodiscard]] Status UpdateLDAPMemberRecord(StatementRunner& db, const LDAPMemberRecord& record);
// Deletes the record's row and, when that removed it, empties record.
[[nodiscard]] Status DeleteOrphanLDAPMemberRecord(StatementRunner& db, LDAPMemberRecord& record);

}  // namespace halyard::store
