#include "auditing/audit_logger.h"

#include <atomic>
#include <deque>
#include <mutex>

#include "util/fmt.h"

namespace halyard::auditing {

namespace {
// Set once during start-up; every output installed is kept for the life of
// the process, so a writer that read it never sees it destroyed.
std::atomic<const std::shared_ptr<const AuditLogHelper>*> current{nullptr};
std::mutex installedMu;
// Never destroyed, and reachable, so writers after exit and leak checks both see it alive.
auto* const installed = new std::deque<std::shared_ptr<const AuditLogHelper>>();
}  // namespace

Status auditLogger::Update(zqlog::Logger& service, const zqlog::OutputBuilder& builder, std::string_view output,
                           std::string_view format) {
  if (output == "default") return Ok();
  zqlog::LogOutputType type;
  std::string path;
  if (!type.UnmarshalText(output)) {
    type = zqlog::LogOutputFile;
    path = std::string(output);
  }
  filepath_ = path;
  if (type.String() == zqlog::LogOutputFile && path.empty()) {
    service.Warnf("Audit logs will be written to database only, configured Logging.AuditLog is empty.");
    return Ok();
  }
  zqlog::LoggerOptionsImpl options{{zqlog::OutputDest{type, path, ""}}, zqlog::LogLevel("INFO"),
                                   zqlog::OutputFormat(std::string(format))};
  HY_TRY_ASSIGN(auto logger, zqlog::NewLoggerImpl(options, builder));
  service.Infof("Writing Audit log in %s format to %s", std::string(format),
                type.String() == zqlog::LogOutputFile ? path : type.String());
  logger_ = std::move(logger);
  withOutput_ = true;
  return Ok();
}

std::shared_ptr<auditLogger> NewAuditLogger() { return std::make_shared<auditLogger>(); }

void SetAuditLogger(std::shared_ptr<const AuditLogHelper> helper) {
  std::lock_guard lock(installedMu);
  installed->push_back(std::move(helper));
  current.store(&installed->back(), std::memory_order_release);
}

const AuditLogHelper& CurrentAuditLogger() {
  static const auditLogger none;
  const auto* helper = current.load(std::memory_order_acquire);
  if (helper == nullptr || *helper == nullptr) return none;
  return **helper;
}

}  // namespace halyard::auditing
