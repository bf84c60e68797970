// How the [Logging] section becomes logger options: the service log's
// destination with its DEFAULT rule, the audit switch, the check that
// categories sharing a destination agree on the format, the debug raise of
// the service level, and the content-process log (Configuration's
// InitContentLogger and ContentLogger).
#pragma once

#include <string>
#include <vector>

#include "util/errors.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace halyard::config {

struct LoggingConfig;

// "STDOUT", "STDERR" or "FILE" for those words in any case; "FILE" for any
// other text (a path, or "DEFAULT").
std::string ServiceLogOutputType(const LoggingConfig& l);
// The service logger's options: one destination (DEFAULT exactly is the
// default file; a path is resolved), ServiceLogLevel and ServiceLogFormat.
zqlog::LoggerOptionsImpl ServiceLogOptions(const LoggingConfig& l);
// False exactly for an AuditLog of "DEFAULT" (audit kept in the database).
bool WriteAuditLogs(const LoggingConfig& l);
bool ContentLogEnabled(const LoggingConfig& l);
// "log format conflict: ..." when two of the service, audit and content logs
// share a destination but not a format; the first conflict found.
[[nodiscard]] Status ValidateLogFormats(const LoggingConfig& l);
// With any region on, a service level below DEBUG becomes DEBUG; returns
// whether it raised the level.
bool ResolveDebug(LoggingConfig& l, const std::vector<zqlog::ProductRegion>& enabledRegions);

}  // namespace halyard::config
