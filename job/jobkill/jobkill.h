// Kill orders for jobs that may run on another node: an order is always
// addressed to the job's own host, never to whichever node files it.
#pragma once

#include <memory>

#include "store/job_record.h"
#include "store/executor.h"
#include "util/errors.h"
#include "zqlog/logger.h"

namespace halyard::job::jobkill {

// "job is missing hostname".
extern const Error ErrMissingHostName;

// Files a "requested" order for job on its host and returns the store's
// result. A job without a host name gets no order: a warning is logged and
// ErrMissingHostName returned.
[[nodiscard]] Status CreateSafeJobKillOrder(const std::shared_ptr<zqlog::Logger>& logger, store::StatementRunner& db,
                                            const store::JobRecord& job);

}  // namespace halyard::job::jobkill
