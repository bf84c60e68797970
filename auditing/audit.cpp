/*
 * Stores an audit entry first and writes its log line second, so an entry the store refuses leaves
 * no line in the audit output either. Changes take the same path once their difference has been
 * added as a last parameter. Failures are logged with the user and event text, and the caller gets
 * no error.
 */
#include "auditing/audit.h"

#include <vector>

#include "util/fmt.h"
#include "zqlog/logger.h"

namespace halyard::auditing {

namespace internal {

void audit(store::Store& db, const store::AuditLogActor& actor, AuditAction action, const zqlog::Fields& diffFields,
           const AuditObjects& objects, std::span<const Value> params) {
  auto entry = store::InsertAuditLog(db, actor, action, objects, params);
  if (!entry) {
    // There is no stored entry to take the texts from, so they are built from the same arguments.
    store::ActionEntry failed = store::MakeActionEntry(actor, action, params);
    zqlog::Errorf("Unable to update audit logs by %s with event \"%s\": %s", failed.UserDescription,
                  failed.EventDescription, entry.error());
    return;
  }
  const AuditLogHelper& output = CurrentAuditLogger();
  if (!output.WithOutput()) return;
  zqlog::Fields fields = zqlog::Concat(diffFields, entry->LogFields(objects));
  output.Logger()->WithFields(fields)->Infof("%s", entry->EventDescription);
}

void auditChangeObject(store::Store& db, const store::AuditLogActor& actor, AuditAction action,
                       const AuditObjects& objects, const Result<Diff>& diff, std::span<const Value> params) {
  if (!diff) {
    store::ActionEntry failed = store::MakeActionEntry(actor, action, params);
    zqlog::Errorf("Unable to update audit logs by %s with event \"%s\": %s", failed.UserDescription,
                  failed.EventDescription, diff.error());
    return;
  }
  std::vector<Value> all(params.begin(), params.end());
  // The difference goes last, behind the action's own parameters, so it ends the event
  // description, as in "Edited user bob: no differences".
  all.emplace_back(diff->Text);
  audit(db, actor, action, diff->LogFields, objects, all);
}

store::AuditLogActor systemActor(const AuditActorSystem& system) {
  store::AuditLogActor actor;
  actor.Description = system.Name;
  return actor;
}

}  // namespace internal

}  // namespace halyard::auditing
