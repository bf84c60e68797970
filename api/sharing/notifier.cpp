/*
 * Stores and approves access requests and mails those concerned. Each operation that gets as far
 * as a mail passes loadMailsender, has a fresh builder set up as either an approval or a request
 * mail, and ends in buildAndSend. Errors up to and including the building of the mail are returned
 * to the caller, while a failed send reaches only the logger. The operations differ in where the
 * store is changed relative to the mail check, and that order decides what remains after a
 * failure.
 */
#include "api/sharing/notifier.h"

#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "api/api_error.h"
#include "api/sharing/internal/request_mail.h"
#include "caches/identity.h"
#include "config/configuration.h"
#include "notifications/notifications.h"
#include "otel/api/attribute.h"
#include "store/app_roles.h"
#include "store/errors.h"
#include "store/store.h"
#include "store/variants.h"
#include "zqlog/logger.h"

namespace halyard::api::sharing {
namespace {

// These become the start of the log line when a queued mail fails, as in "Direct share
// notification email could not be sent: <cause>".
constexpr std::string_view requestEmailErr = "Permissions request email could not be sent";
constexpr std::string_view approvalEmailErr = "Permissions request approval email could not be sent";
constexpr std::string_view directShareEmailErr = "Direct share notification email could not be sent";

using internal::MailBuilder;
using internal::MailBuilderFactory;
using LoggerPtr = std::shared_ptr<zqlog::Logger>;

class contentSharingNotifier final : public ContentSharingNotifier {
 public:
  contentSharingNotifier(std::shared_ptr<store::Store> store, std::shared_ptr<const MailBuilderFactory> mbf,
                         std::shared_ptr<const mailsender::MailSenderFactory> msf, bool ownerOnly,
                         std::map<std::string, config::Notification> notifications)
      : store_(std::move(store)),
        mbf_(std::move(mbf)),
        msf_(std::move(msf)),
        ownerOnly_(ownerOnly),
        notifications_(std::move(notifications)) {}

  Status ApproveAndNotify(LoggerPtr logger, ApproveRequestArgs args) override {
    // Looked up before the mail check, so a requester with nothing pending gets error 4 even while
    // mail is not configured.
    HY_TRY_ASSIGN(store::PermissionRequest pending,
                  store::GetPendingPermissionRequest(*store_, args.App.Id, args.Requester.Id));
    HY_TRY_ASSIGN(auto sender, loadMailsender());
    HY_TRY_ASSIGN(store::UserRecord approver, caches::GetUserRecord(*store_, args.ApproverId));
    // The steps above can fail and leave the request pending. A failure below, such as a requester
    // without an address, is returned with the request already approved.
    HY_TRY(store::SetPermissionRequestApproved(*store_, {pending.Id}));
    auto builder = mbf_->newMailBuilder();
    builder->SetupApprovalNotification(approver, {args.Requester}, args.App);
    return buildAndSend(*sender, *builder, logger, "sharing.approval", approvalEmailErr);
  }

  Status ApproveAndNotifyForGroup(LoggerPtr logger, ApproveRequestByGroupArgs args) override {
    if (!args.Group.Users || args.Group.Users->empty()) return Ok();
    std::vector<int64_t> members;
    members.reserve(args.Group.Users->size());
    for (const store::UserRecord& u : *args.Group.Users) members.push_back(u.Id);
    // One store call finds and approves, and returns just the requests it approved. Of three
    // members with one pending request, that one is approved and only its requester is mailed.
    HY_TRY_ASSIGN(auto approved, store::FindAndApprovePermissionRequestsForApp(*store_, args.App.Id, members));
    if (approved.empty()) return Ok();
    HY_TRY_ASSIGN(auto sender, loadMailsender());
    HY_TRY_ASSIGN(store::UserRecord approver, caches::GetUserRecord(*store_, args.ApproverId));
    std::vector<store::UserRecord> requesters;
    requesters.reserve(approved.size());
    // Moves each user out of approved, which is not read again.
    for (store::ExtendedPermissionRequest& r : approved) requesters.push_back(std::move(r.User));
    auto builder = mbf_->newMailBuilder();
    builder->SetupApprovalNotification(approver, requesters, args.App);
    return buildAndSend(*sender, *builder, logger, "sharing.approval", approvalEmailErr);
  }

  Result<store::PermissionRequest> CreateAndNotify(LoggerPtr logger, CreateRequestArgs args) override {
    // Comes before storeRequest so that a server that cannot mail stores nothing.
    HY_TRY_ASSIGN(auto sender, loadMailsender());
    HY_TRY_ASSIGN(store::PermissionRequest request, storeRequest(args));
    store::storetypes::VariantId variantId(0);
    if (auto variant = store::GetAppDefaultVariant(*store_, args.App.Id)) {
      variantId = variant->Id;
    } else if (!IsApiErrorCode(variant.error(), 4)) {
      return Unexpected(variant.error());
    }
    // The owner comes first, then collaborators, then configured addresses. Nothing removes
    // duplicates here, so an owner who is also a configured address is in the list twice.
    std::vector<store::UserRecord> recipients{args.Owner};
    if (!ownerOnly_) {
      HY_TRY_ASSIGN(auto collaborators, store::GetAppCollaborators(*store_, args.App.Id));
      for (store::UserRecord& u : collaborators) recipients.push_back(std::move(u));
    }
    for (store::UserRecord& u : notifications::UsersToBeNotified(*store_, notifications_, "permission_requests")) {
      recipients.push_back(std::move(u));
    }
    auto builder = mbf_->newMailBuilder();
    HY_TRY(builder->SetupRequestNotification(recipients, args.Requester, request, args.App, variantId));
    // An error here is returned in place of the request, even though the request has been stored.
    HY_TRY(buildAndSend(*sender, *builder, logger, "sharing.request", requestEmailErr));
    return request;
  }

  Status NotifyDirectShareGroup(LoggerPtr logger, DirectShareGroupArgs args) override {
    // An unset and an empty member list both end here, ahead of the mail check in directShare, so
    // they succeed with mail switched off.
    if (!args.Group.Users || args.Group.Users->empty()) return Ok();
    return directShare(std::move(logger), args.Sharer, *args.Group.Users, args.App);
  }

  Status NotifyDirectShareUser(LoggerPtr logger, DirectShareUserArgs args) override {
    return directShare(std::move(logger), args.Sharer, {args.Recipient}, args.App);
  }

 private:
  // The mail readiness every operation checks before its first mail step.
  Result<std::shared_ptr<const mailsender::MailSender>> loadMailsender() const {
    std::shared_ptr<const mailsender::MailSender> sender = msf_->Create();
    if (!sender || !sender->IsConfigured()) return Unexpected(NewApiUserError(89));
    // Held in a local so that the address and the sender come from one configuration even if
    // another is installed meanwhile. The checks run in the order 89, 103, 43, and the first one
    // that fails is reported.
    const auto cfg = config::Config();
    if (!cfg || cfg->Server.Address.empty()) return Unexpected(NewApiUserError(103));
    if (cfg->Server.SenderEmail.empty()) return Unexpected(NewApiUserError(43));
    return sender;
  }

  // A new pending request, or the requester's pending one with the new role
  // and time: the unique key on pending requests settles two at once.
  Result<store::PermissionRequest> storeRequest(const CreateRequestArgs& args) const {
    store::PermissionRequest request;
    request.AppId = args.App.Id;
    request.RequesterId = args.Requester.Id;
    request.Role = args.Role;
    // Inserts first and treats the unique-key error as "already pending"; a look-up beforehand
    // would let two callers both find nothing. With a viewer request pending, asking as owner
    // fails the insert and then changes the role on that same row.
    Status created = store::CreatePermissionRequest(*store_, request);
    if (created) return request;
    if (!errors::Is(created.error(), store::ErrorUniqueConstraint)) return Unexpected(created.error());
    HY_TRY_ASSIGN(store::PermissionRequest pending,
                  store::GetPendingPermissionRequest(*store_, args.App.Id, args.Requester.Id));
    pending.Role = args.Role;
    HY_TRY(store::UpdatePermissionRequest(*store_, pending));
    // Read back for the last-requested time the database set.
    return store::GetPermissionRequest(*store_, pending.Id);
  }

  Status directShare(LoggerPtr logger, const store::UserRecord& sharer, const std::vector<store::UserRecord>& to,
                     const store::AppRecord& app) const {
    HY_TRY_ASSIGN(auto sender, loadMailsender());
    auto builder = mbf_->newMailBuilder();
    // A direct share uses the approval mail, with the sharer in the approver's place; only the
    // trigger and the failure message tell the two apart.
    builder->SetupApprovalNotification(sharer, to, app);
    return buildAndSend(*sender, *builder, logger, "sharing.direct", directShareEmailErr);
  }

  // Hands the mail to the sender's queue; the request does not wait for it.
  static Status buildAndSend(const mailsender::MailSender& sender, MailBuilder& builder, const LoggerPtr& logger,
                             std::string_view trigger, std::string_view failureMessage) {
    // Built within the call, so an error such as 160 still reaches the caller; after SendAsync
    // that is no longer possible.
    HY_TRY_ASSIGN(std::shared_ptr<mailsender::Message> message, builder.BuildMail(*logger));
    // A background context, because the send may outlast the request that caused it.
    Context ctx = mailsender::WithEmailAttributes(Context::Background(),
                                                  {otel::api::StringAttr("email.trigger", std::string(trigger))});
    // The callback may run after this call returns, so it holds its own reference to the logger.
    // failureMessage is a view and stays valid because the callers pass constants that live as
    // long as the program.
    sender.SendAsync(ctx, std::move(message),
                     [logger, failureMessage](const Error& err) { logger->Errorf("%s: %s", failureMessage, err); });
    return Ok();
  }

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<const MailBuilderFactory> mbf_;
  std::shared_ptr<const mailsender::MailSenderFactory> msf_;
  // Fixed at construction and const, so concurrent operations read this and the map below without
  // a lock.
  const bool ownerOnly_;
  const std::map<std::string, config::Notification> notifications_;
};

}  // namespace

std::shared_ptr<ContentSharingNotifier> NewContentSharingNotifier(
    std::shared_ptr<const branding::Service> branding, std::shared_ptr<store::Store> store,
    std::shared_ptr<const mailsender::MailSenderFactory> msf) {
  // Without a configuration, owner-only is false and no extra addresses are set, so the notifier
  // can still be made; loadMailsender then refuses with 103 if there is still none.
  const auto cfg = config::Config();
  return std::make_shared<contentSharingNotifier>(
      std::move(store), internal::NewDefaultMailBuilderFactory(std::move(branding)), std::move(msf),
      cfg && cfg->Applications.NotificationsToOwnerOnly,
      cfg ? cfg->Notifications : std::map<std::string, config::Notification>{});
}

}  // namespace halyard::api::sharing
