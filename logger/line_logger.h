// The minimal printing logger of version output: a message and a newline on
// standard output, with no level, time or fields.
#pragma once

#include <span>
#include <string_view>

#include "zqlog/logger.h"

namespace halyard::logger {

class lineLogger final : public zqlog::DeprecatedLogger {
 public:
  void LogfV(std::string_view format, std::span<const Value> args) override;
};

}  // namespace halyard::logger
