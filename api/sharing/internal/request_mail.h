// The mails of the content-sharing notifier: a request mail to those who can
// grant access, and the approval or share mail to those who got it. A
// builder serves one mail only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "branding/branding.h"
#include "mailsender/message.h"
#include "store/app_record.h"
#include "store/permissions.h"
#include "store/storetypes/ids.h"
#include "store/user_record.h"
#include "util/errors.h"

namespace halyard::zqlog {
class Logger;
}

namespace halyard::api::sharing::internal {

class MailBuilder {
 public:
  virtual ~MailBuilder() = default;
  // The prepared mail; API errors 43 (no sender) and 160 (no recipient
  // with an address), "Cannot parse Server.Address: %w", and template and
  // image file failures unchanged.
  [[nodiscard]] virtual Result<std::shared_ptr<mailsender::Message>> BuildMail(zqlog::Logger& logger) = 0;
  // An approval or share mail from approver.
  virtual void SetupApprovalNotification(const store::UserRecord& approver,
                                         const std::vector<store::UserRecord>& recipients,
                                         const store::AppRecord& app) = 0;
  // A request mail; "Unrecognized app role." for a role that is no role.
  [[nodiscard]] virtual Status SetupRequestNotification(const std::vector<store::UserRecord>& recipients,
                                                        const store::UserRecord& requester,
                                                        const store::PermissionRequest& request,
                                                        const store::AppRecord& app,
                                                        store::storetypes::VariantId variantId) = 0;
};

class MailBuilderFactory {
 public:
  virtual ~MailBuilderFactory() = default;
  virtual std::unique_ptr<MailBuilder> newMailBuilder() const = 0;
};

std::shared_ptr<const MailBuilderFactory> NewDefaultMailBuilderFactory(
    std::shared_ptr<const branding::Service> branding);

}  // namespace halyard::api::sharing::internal
