// The abandoned-report cleaner: removes the private output of a render job
// that an earlier server process left unfinished. The job finalizer's job
// cleaner calls it for render jobs whose directory is still there.
#pragma once

#include <memory>

#include "job/finalize/cleaner.h"
#include "zqlog/logger.h"

namespace halyard::reports {

// Reads the job's attachment (never through a link) and removes the output
// directory it names, but only when that path, cleaned, is a "temp.output."
// or "temp.source." directory directly in the job's own variant output
// directory: content can write the attachment, and root removes what it
// names. Any other path is logged and nothing is removed. An unreadable
// attachment is returned; a failed removal is only logged.
std::shared_ptr<job::finalize::ReportsCleaner> NewAbandonedReportCleaner(std::shared_ptr<zqlog::Logger> logger);

// The cleaner over the default logger, which the server hands the finalizer.
std::shared_ptr<job::finalize::ReportsCleaner> DefaultAbandonedReportCleaner();

}  // namespace halyard::reports
