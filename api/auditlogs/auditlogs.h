// GET /__api__/v1/audit_logs: administrators page through the audit log by
// entry id with cursors, "previous"/"next" links carrying "ascOrder".
#pragma once

#include <memory>
#include <string>

#include "api/router/invoker/invoker.h"
#include "store/audit.h"
#include "store/store.h"

namespace halyard::api::auditlogs {

// 22 for a caller who is not an administrator, 24 for an anonymous one. A
// limit outside 1..500 is clamped; "first" with a cursor or "last", or
// "last" with a cursor, is refused (a plain error, answered 500).
router::invoker::InvokerFactory NewAuditLogsFactory(std::shared_ptr<store::Store> store);

// One entry as the audit endpoints write it: id, time, user_id, user_guid
// (null for the nil GUID), user_description, action, event_description.
std::string EntryJson(const store::ActionEntry& e);

}  // namespace halyard::api::auditlogs
