// The content-sharing notifier: stores and approves requests for access to a
// content item and mails the people concerned. One is made with the route
// table and shared by every endpoint that gives or asks for access.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "branding/branding.h"
#include "mailsender/sender.h"
#include "store/app_record.h"
#include "store/group_record.h"
#include "store/permissions.h"
#include "store/user_record.h"
#include "util/errors.h"

namespace halyard::store {
class Store;
}
namespace halyard::zqlog {
class Logger;
}

namespace halyard::api::sharing {

struct CreateRequestArgs {
  store::UserRecord Owner;
  store::UserRecord Requester;
  store::AppRecord App;
  std::string Role;
};

struct ApproveRequestArgs {
  int64_t ApproverId = 0;
  store::UserRecord Requester;
  store::AppRecord App;
};

// Group.Users is filled by the caller.
struct ApproveRequestByGroupArgs {
  int64_t ApproverId = 0;
  store::GroupRecord Group;
  store::AppRecord App;
};

struct DirectShareUserArgs {
  store::UserRecord Sharer;
  store::UserRecord Recipient;
  store::AppRecord App;
};

// Group.Users is filled by the caller.
struct DirectShareGroupArgs {
  store::UserRecord Sharer;
  store::GroupRecord Group;
  store::AppRecord App;
};

// Every operation first checks that mail can go out (API errors 89, 103 and
// 43) where the comments say, and hands the mail to the sender without
// waiting: a send that fails later is logged through the given logger as
// "<message>: <cause>" and changes nothing. 160 when no recipient has an
// address.
class ContentSharingNotifier {
 public:
  virtual ~ContentSharingNotifier() = default;
  // Approves the requester's pending request (API error 4 without one) once
  // mail is ready, then mails the requester.
  [[nodiscard]] virtual Status ApproveAndNotify(std::shared_ptr<zqlog::Logger> logger, ApproveRequestArgs args) = 0;
  // Approves the members' pending requests, then (only when some were
  // approved) checks mail and mails them: the approvals stay when mail is
  // not ready.
  [[nodiscard]] virtual Status ApproveAndNotifyForGroup(std::shared_ptr<zqlog::Logger> logger,
                                                        ApproveRequestByGroupArgs args) = 0;
  // Checks mail before storing anything, stores the request (or refreshes
  // the requester's pending one: role and time, same token) and mails the
  // owner, the collaborators unless Applications.NotificationsToOwnerOnly,
  // and the "permission_requests" addresses. A failure after the request is
  // stored leaves it stored.
  [[nodiscard]] virtual Result<store::PermissionRequest> CreateAndNotify(std::shared_ptr<zqlog::Logger> logger,
                                                                         CreateRequestArgs args) = 0;
  // Mails the members; no members is success with no check at all.
  [[nodiscard]] virtual Status NotifyDirectShareGroup(std::shared_ptr<zqlog::Logger> logger,
                                                      DirectShareGroupArgs args) = 0;
  [[nodiscard]] virtual Status NotifyDirectShareUser(std::shared_ptr<zqlog::Logger> logger,
                                                     DirectShareUserArgs args) = 0;
};

// Applications.NotificationsToOwnerOnly and Notifications are read now and
// kept; the server address, sender and Server.EmailTo are read per mail.
std::shared_ptr<ContentSharingNotifier> NewContentSharingNotifier(
    std::shared_ptr<const branding::Service> branding, std::shared_ptr<store::Store> store,
    std::shared_ptr<const mailsender::MailSenderFactory> msf);

}  // namespace halyard::api::sharing
