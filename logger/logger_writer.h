// Writers that turn the standard output and error of helper programs into
// service-log entries, one info entry per line of at most 1024 bytes.
#pragma once

#include <memory>
#include <utility>

#include "util/io.h"
#include "zqlog/logger.h"

namespace halyard::logger {

// A line writer whose every line becomes one info entry of logger (one
// trailing newline removed). It never fails; Close logs a held tail.
std::shared_ptr<io::WriteCloser> NewLoggerWriter(std::shared_ptr<zqlog::Logger> logger);

// Writers for a child's standard output and standard error: entries carry
// the field stream set to "stdout" or "stderr". Close both when the child
// ends so a last line without newline is logged.
std::pair<std::shared_ptr<io::WriteCloser>, std::shared_ptr<io::WriteCloser>> NewLoggerWriters(
    const std::shared_ptr<zqlog::Logger>& baseLogger);

}  // namespace halyard::logger
