// The process-wide audit log output: off until the server's start-up
// configures it from Logging.AuditLog, after which every audit entry is
// also written as one log line there. Tools never install one.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/errors.h"
#include "zqlog/logger.h"
#include "zqlog/output.h"

namespace halyard::auditing {

class AuditLogHelper {
 public:
  virtual ~AuditLogHelper() = default;
  virtual std::shared_ptr<zqlog::Logger> Logger() const = 0;
  virtual bool WithOutput() const = 0;
};

class auditLogger final : public AuditLogHelper {
 public:
  // Configures the output from the Logging.AuditLog text: "default" changes
  // nothing; STDOUT, STDERR or FILE (any case) or else a file path. An
  // empty path only warns on the service logger and keeps entries in the
  // database. Fails when the logger cannot be built (a missing directory).
  [[nodiscard]] Status Update(zqlog::Logger& service, const zqlog::OutputBuilder& builder, std::string_view output,
                              std::string_view format);
  std::shared_ptr<zqlog::Logger> Logger() const override { return logger_; }
  bool WithOutput() const override { return withOutput_; }
  const std::string& Filepath() const { return filepath_; }

 private:
  bool withOutput_ = false;
  std::string filepath_;
  std::shared_ptr<zqlog::Logger> logger_;
};

std::shared_ptr<auditLogger> NewAuditLogger();

// Replaces the process-wide output. Call once at start-up, before any
// writer runs: it is read without a lock afterwards.
void SetAuditLogger(std::shared_ptr<const AuditLogHelper> helper);
// The process-wide output (an empty one until SetAuditLogger).
const AuditLogHelper& CurrentAuditLogger();

}  // namespace halyard::auditing
