// The audit writers: every audited action of a user or of a part of the
// server is stored through the store's audit log with the records it names
// and, when an audit output is configured, written as one log line. The
// writers never fail their caller: a failure is logged and the action goes
// on. Change entries carry the field-by-field difference of the record.
#pragma once

#include <span>

#include "auditing/audit_logger.h"
#include "auditing/diff.h"
#include "store/audit.h"
#include "store/audit_object.h"
#include "store/store.h"
#include "store/user_record.h"
#include "util/errors.h"
#include "util/value.h"

namespace halyard::auditing {

using store::AuditAction;
using store::AuditActorSystem;
using store::AuditObjects;

namespace internal {
void audit(store::Store& db, const store::AuditLogActor& actor, AuditAction action, const zqlog::Fields& diffFields,
           const AuditObjects& objects, std::span<const Value> params);
void auditChangeObject(store::Store& db, const store::AuditLogActor& actor, AuditAction action,
                       const AuditObjects& objects, const Result<Diff>& diff, std::span<const Value> params);
store::AuditLogActor systemActor(const AuditActorSystem& system);
}  // namespace internal

// An entry by user: the user is added under "actor" to objects.
template <class... A>
void AuditByUser(store::Store& db, const store::UserRecord& user, AuditAction action, AuditObjects objects,
                 const A&... params) {
  const Value values[] = {Value(params)..., Value()};
  objects["actor"] = &user;
  internal::audit(db, store::UserToAuditLogActor(user), action, {}, objects,
                  std::span<const Value>(values, sizeof...(A)));
}

// An entry by a part of the server (actor id 0, no GUID).
template <class... A>
void AuditBySystem(store::Store& db, const AuditActorSystem& system, AuditAction action, const AuditObjects& objects,
                   const A&... params) {
  const Value values[] = {Value(params)..., Value()};
  internal::audit(db, internal::systemActor(system), action, {}, objects, std::span<const Value>(values, sizeof...(A)));
}

// A change of a record by user: the entry names after as "object" and the
// user as "actor", and its description ends with the difference.
template <class R, class... A>
void AuditChangeObjectByUser(store::Store& db, const store::UserRecord& user, AuditAction action, const R& before,
                             const R& after, const A&... params) {
  const Value values[] = {Value(params)..., Value()};
  AuditObjects objects{{"object", &after}, {"actor", &user}};
  internal::auditChangeObject(db, store::UserToAuditLogActor(user), action, objects, GenerateDiff(before, after),
                              std::span<const Value>(values, sizeof...(A)));
}

// The same by a part of the server; only after is named.
template <class R, class... A>
void AuditChangeObjectBySystem(store::Store& db, const AuditActorSystem& system, AuditAction action, const R& before,
                               const R& after, const A&... params) {
  const Value values[] = {Value(params)..., Value()};
  AuditObjects objects{{"object", &after}};
  internal::auditChangeObject(db, internal::systemActor(system), action, objects, GenerateDiff(before, after),
                              std::span<const Value>(values, sizeof...(A)));
}

}  // namespace halyard::auditing
