/*
 * Mails a stored rendering of a variant while the request waits. Setup reads the query and picks
 * the role the caller needs, Authorize checks that role, and Handle works from what Setup left in
 * the members, so they must run in that order. Handle settles the app, the rendering, the
 * recipients and the output file before any mail leaves. One base message is then spread into one
 * control per mail, and the number sent decides how many audit entries are written.
 */
#include "api/variants/sender.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "auditing/audit.h"
#include "branding/branding.h"
#include "caches/content.h"
#include "job/jogger/jogger.h"
#include "locations/server_address.h"
#include "mailsender/sender.h"
#include "otel/api/attribute.h"
#include "reports/execution.h"
#include "reports/links.h"
#include "reports/output.h"
#include "reports/output_metadata.h"
#include "reports/recipients/recipients.h"
#include "reports/report_action.h"
#include "reports/targeting/targeting.h"
#include "store/feature_usage.h"
#include "store/renderings.h"
#include "users/enforcers.h"
#include "util/fmt.h"

namespace halyard::api::variants {
namespace {

using auth::AuthPrivilege;
using auth::authroles::AppRole;
using reports::targeting::EmailTargeting;
using store::storetypes::RenderingId;

class senderEndpoint final : public VariantEndpoint {
 public:
  senderEndpoint(VariantServices services, SenderServices senders)
      : VariantEndpoint(std::move(services)),
        senders_(std::move(senders)),
        builders_(reports::NewDefaultMessageBuilderFactory(senders_.branding)) {}

  Status Setup(const Context& ctx) override {
    HY_TRY(VariantEndpoint::Setup(ctx));
    HY_TRY_ASSIGN(targeting_, reports::targeting::EmailTargetingFromContext(ctx, "email"));
    auto id = apicontext::NumericQueryVal(ctx, "rendering_id");
    // An absent id becomes 0, and Handle takes any id below 1 as a request for the active
    // rendering, so 0 and a negative id end alike.
    renderingId_ = id ? *id : 0;
    if (targeting_ == EmailTargeting::kNone) return Unexpected(errors::New("email targeting is required"));
    // Mailing oneself needs only a viewer; a targeting that can reach other people needs an
    // editor, so a viewer asking for "collaborators" is refused in Authorize.
    neededRole_ = targeting_ == EmailTargeting::kMe ? AppRole::Viewer : AppRole::Editor;
    return Ok();
  }
  Status Authorize() override { return CheckRights(AuthPrivilege::EmailReport, neededRole_, 22); }

  ApiResult Handle() override {
    auto address = locations::NewServerAddress();
    if (!address) return Failed(NewApiUserError(103));
    std::shared_ptr<const mailsender::MailSender> sender = senders_.msf->Create();
    if (!sender || !sender->IsConfigured()) return Failed(NewApiUserError(89));
    auto app = caches::GetAppRecord(*services_.store, variant_.AppId);
    if (!app) return Failed(app.error());
    if (!app->AppMode.IsStaticReport()) return Failed(NewApiUserError(39));
    int64_t id = renderingId_;
    if (id < 1) {
      if (!variant_.ActiveRenderingId.Valid) return Failed(NewApiUserError(59));
      id = variant_.ActiveRenderingId.Int64;
    }
    auto rendering = store::GetRendering(*services_.store, RenderingId(id));
    if (!rendering) return Failed(rendering.error());
    // The id may come from the query and name another variant's rendering. The caller's rights
    // were judged for variant_ alone, so without this check they could mail output they may not
    // see.
    if (rendering->VariantId != variant_.Id) return Failed(NewApiUserError(116));
    auto urls = reports::NewContentURLs(*services_.store, *address, {}, *app, variant_, *rendering,
                                        reports::kEmailLinkSource);
    if (!urls) return Failed(urls.error());
    // The caller is the default recipient. Another targeting replaces this list instead of adding
    // to it, so the caller then gets a mail only if listed.
    std::vector<users::MailAddress> to{users::UserToAddress(user_.User)};
    if (targeting_ != EmailTargeting::kMe) {
      auto listed = senders_.recipients->List(*app, variant_, targeting_);
      if (!listed) return Failed(listed.error());
      to = users::UsersToAddresses(listed->To);
    }
    const std::string dir =
        reports::GetRenderingDir(rendering->AppId, rendering->VariantId.Int64(), rendering->Id.Int64());
    // Resolved even when prohibitAttachment below keeps the file out of the mail, so an output
    // name that fails here stops the request either way.
    auto outputFile = reports::ResolveOutputFile(dir);
    if (!outputFile) return Failed(outputFile.error());
    auto metadata = reports::NewOutputMetadata(dir);
    if (!metadata) return Failed(metadata.error());
    if (metadata->IsCustomEmail()) store::MarkFeatureUsed(*services_.store, "custom_email");
    const bool prohibitAttachment =
        app->ContentCategory == "site" || app->AppMode == worker::apptypes::AppMode::ScrivelStatic;

    // Holds what the mails share. The subject starts as the report name, and the output metadata
    // can give a mail its own.
    reports::MessageControl base;
    base.Targeting.From = users::UserToAddress(user_.User);
    base.Targeting.To = std::move(to);
    base.URLs = std::move(*urls);
    base.Name = reports::GetReportName(*app, variant_);
    base.SystemDisplayName = senders_.branding->SystemName();
    base.RenderingTime = rendering->RenderTime;
    base.EmailSubject = base.Name;
    std::vector<reports::MessageControl> controls = reports::UpdateMessageControlsFromOutputMetadata(base, *metadata);
    if (controls.empty()) return Failed(NewApiUserError(200));

    const Context ctx = mailsender::WithEmailAttributes(
        Context::Background(), {otel::api::StringAttr("email.trigger", "variant.send"),
                                otel::api::StringAttr("content.guid", app->Guid.String())});
    auto logger = job::jogger::NewWrappedLogger(zqlog::WithFields(
        reports::LogFields(*app, variant_, store::storetypes::BundleId(app->BundleId.Int64))));
    // Stays empty for a user with a nil GUID, so that a nil GUID is not handed on as the sender's.
    std::optional<store::GUID> caller;
    if (!user_.User->Guid.IsNil()) caller = user_.User->Guid;
    reports::SendResult result = reports::SendEmailsFromControls(
        ctx, *sender, *services_.store, rendering->Id, *logger, std::move(controls), *outputFile, prohibitAttachment,
        *builders_, std::string(reports::kEmailSendManual), caller);
    if (!result.errors.empty()) {
      zqlog::DefaultLogger()->Infof("Failed to send some emails: %v", result.errors);
      return Failed(NewApiUserError(89));
    }
    if (result.sent == 0) return Failed(NewApiUserError(200));
    // One entry per mail, not per request: three controls that all go out leave three entries.
    for (int i = 0; i < result.sent; ++i) {
      auditing::AuditByUser(*services_.store, user_.User, store::AuditAction::VariantSender,
                            {{"subject", &*app}, {"object", &variant_}}, variant_.Id.Int64(), variant_.Name,
                            variant_.AppId);
    }
    ApiResult r;
    r.AddHeader("Content-Type", "text/plain; charset=utf-8");
    return r;
  }

 private:
  // Must stay declared before builders_: members are initialized in declaration order, and
  // builders_ takes its branding from senders_ because the constructor's parameter has been moved
  // from by then.
  SenderServices senders_;
  std::shared_ptr<reports::MessageBuilderFactory> builders_;
  EmailTargeting targeting_ = EmailTargeting::kNone;
  int64_t renderingId_ = 0;
  // Starts at the stricter role; Setup lowers it for "me" alone.
  AppRole neededRole_ = AppRole::Editor;
};

}  // namespace

// The services are captured by copy, so every call builds a fresh endpoint with its own query
// state while the services behind the pointers stay shared.
router::invoker::InvokerFactory NewSenderFactory(VariantServices services, SenderServices senders) {
  return [=] { return std::make_unique<senderEndpoint>(services, senders); };
}

}  // namespace halyard::api::variants
