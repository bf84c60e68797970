/*
 * Joins message and newline in one string so that a single Write carries both; its result is
 * dropped.
 */
#include "logger/line_logger.h"

#include "util/fmt.h"
#include "zqlog/output.h"

namespace halyard::logger {

void lineLogger::LogfV(std::string_view format, std::span<const Value> args) {
  std::string line = VSprintf(format, args);
  line += '\n';
  (void)zqlog::StdoutWriter()->Write(line);
}

}  // namespace halyard::logger
