// The schedules of report variants through the unversioned API: create,
// read, change and remove a variant's one schedule, each change recorded in
// the schedule's history and audited. Client times are wall-clock readings
// in the schedule's zone, sent back labelled UTC.
#pragma once

#include <memory>

#include "api/permissions/permission_checker.h"
#include "api/router/invoker/invoker.h"
#include "store/store.h"

namespace halyard::api::schedules {

struct ScheduleServices {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<permissions::PermissionChecker> pc;
};

// POST /__api__/schedules. The body's variant (4), its item (72 when the
// body names another), no ad-hoc variant (73); editor rights with
// change_variants when it mails, else change_variant_schedule (22); the
// checks of ValidateScheduleProperties; a variant that has a schedule,
// also one stored by a create that won a race, is 102.
router::invoker::InvokerFactory NewCreateFactory(ScheduleServices services);
// GET /__api__/schedules/:id: editor rights (21).
router::invoker::InvokerFactory NewGetFactory(ScheduleServices services);
// POST /__api__/schedules/:id: the body repeats the stored id, item and
// variant (plain failures otherwise); change_variants when it changes
// "email"; validated as on create.
router::invoker::InvokerFactory NewUpdateFactory(ScheduleServices services);
// DELETE /__api__/schedules/:id: editor rights (21); an empty text answer.
router::invoker::InvokerFactory NewDeleteFactory(ScheduleServices services);

}  // namespace halyard::api::schedules
