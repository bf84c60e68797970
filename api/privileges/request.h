// POST /__api__/privileges/request mails the administrators (and the
// addresses configured for "permission_requests") that the caller asks for
// another role, at most once per user in each throttle lifetime.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "api/router/invoker/invoker.h"
#include "branding/branding.h"
#include "mailsender/sender.h"
#include "store/store.h"
#include "util/errors.h"
#include "util/key_throttle.h"

namespace halyard::api::privileges {

// Who asked when, for this process only: a restart forgets every entry.
class ThrottlingState {
 public:
  explicit ThrottlingState(std::chrono::system_clock::duration lifetime) : requests_(lifetime) {}
  // Records the request and passes, or API error 94 while the user's last
  // request is younger than the lifetime. Test and record are one step, so
  // of two requests at once one fails.
  [[nodiscard]] Status Enforce(int64_t userId);

 private:
  util::KeyThrottle requests_;
};

// "This feature is disabled." (a server error) while
// Authorization.ViewersCanRequestPrivileges is off; 25 for a privilege that
// is no role, before the throttle counts the request; then 94, 124, 103,
// 89 and 43 in that order.
router::invoker::InvokerFactory NewRequestEndpointFactory(std::shared_ptr<const branding::Service> brandingService,
                                                          std::shared_ptr<store::Store> store,
                                                          std::shared_ptr<const mailsender::MailSenderFactory> msf,
                                                          std::shared_ptr<ThrottlingState> throttling);

}  // namespace halyard::api::privileges
