#include "api/variants/variants.h"

#include <chrono>
#include <utility>

#include "api/api_error.h"
#include "api/apicontext/binding.h"
#include "api/apps/v0/record_json.h"
#include "auditing/audit.h"
#include "caches/content.h"
#include "store/apps.h"

namespace halyard::api::variants {
namespace {

using auth::AuthPrivilege;
using auth::authroles::AppRole;

Status decodeBody(const Context& ctx, store::Variant& variant) {
  return apicontext::JsonContentWithCheck(
      ctx, [&](std::string_view json) { return apps::v0::DecodeVariant(json, variant); }, nullptr);
}

bool mailsOthersWhilePrivate(const store::Variant& v) {
  return v.Visibility == store::VisibilityPrivate && (v.EmailCollaborators || v.EmailViewers);
}

class createEndpoint final : public router::invoker::Invoker {
 public:
  explicit createEndpoint(VariantServices services) : services_(std::move(services)) {}

  Status Setup(const Context& ctx) override {
    HY_TRY(user_.Setup(ctx));
    variant_.OwnerId = user_.User->Id;
    variant_.Visibility = store::VisibilityPrivate;
    return decodeBody(ctx, variant_);
  }

  Status Authorize() override {
    auto role = services_.pc->CheckAppPermissions(variant_.AppId, store::storetypes::VariantId(0), user_.User,
                                                  user_.Role, AuthPrivilege::ChangeVariants, AppRole::Editor, 21);
    if (!role) return Unexpected(role.error());
    if (variant_.OwnerId != user_.User->Id) return Unexpected(NewApiUserError(66));
    return Ok();
  }

  ApiResult Handle() override {
    if (variant_.IsDefault) return Failed(errors::New("Default variants cannot be created"));
    if (!store::IsNameValid(variant_.Name, false)) return Failed(NewApiUserError(74));
    if (mailsOthersWhilePrivate(variant_)) return Failed(NewApiUserError(93));
    auto app = caches::GetAppRecord(*services_.store, variant_.AppId);
    if (!app) return Failed(app.error());
    if (!app->HasParameters) {
      return Failed(errors::New("New variants can be created only for parameterized documents"));
    }
    // A body naming another item's rendering would otherwise serve it.
    variant_.ActiveRenderingBundleId = {};
    variant_.ActiveRenderingId = {};
    variant_.RenderTime = {};
    variant_.RenderDuration = {};
    variant_.CreatedTime = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
    if (Status s = store::CreateVariant(*services_.store, variant_); !s) return Failed(s.error());
    auditing::AuditByUser(*services_.store, user_.User, store::AuditAction::CreateVariant,
                          {{"subject", &*app}, {"object", &variant_}}, variant_.Id.Int64(), variant_.Name,
                          variant_.AppId);
    return VariantAnswer(variant_);
  }

 private:
  VariantServices services_;
  apicontext::DemandsUser user_;
  store::Variant variant_;
};

class getEndpoint final : public VariantEndpoint {
 public:
  using VariantEndpoint::VariantEndpoint;
  Status Authorize() override { return CheckRights(AuthPrivilege::ViewApps, AppRole::Viewer, 19); }
  ApiResult Handle() override { return VariantAnswer(variant_); }
};

class updateEndpoint final : public VariantEndpoint {
 public:
  using VariantEndpoint::VariantEndpoint;

  Status Setup(const Context& ctx) override {
    ctx_ = ctx;
    return VariantEndpoint::Setup(ctx);
  }
  Status Authorize() override { return CheckRights(AuthPrivilege::ChangeVariants, AppRole::Editor, 21); }

  ApiResult Handle() override {
    const store::Variant before = variant_;
    if (Status s = decodeBody(ctx_, variant_); !s) return Failed(s.error());
    if (variant_.Id != before.Id) return Failed(errors::New("URL and JSON variant ids in conflict."));
    if (variant_.OwnerId != before.OwnerId) return Failed(errors::New("The owner cannot be modified."));
    if (mailsOthersWhilePrivate(variant_)) return Failed(NewApiUserError(93));
    // The active rendering is not a client's to set.
    variant_.ActiveRenderingId = before.ActiveRenderingId;
    variant_.ActiveRenderingBundleId = before.ActiveRenderingBundleId;
    variant_.RenderTime = before.RenderTime;
    variant_.RenderDuration = before.RenderDuration;
    if (before.ImmutableFieldsChanged(variant_)) return Failed(NewApiUserError(53));
    if (!store::IsNameValid(variant_.Name, variant_.IsDefault)) return Failed(NewApiUserError(74));
    if (Status s = store::UpdateVariant(*services_.store, variant_); !s) return Failed(s.error());
    auditing::AuditChangeObjectByUser(*services_.store, user_.User, store::AuditAction::EditVariant, before, variant_,
                                      variant_.Id.Int64(), variant_.Name, variant_.AppId);
    auto stored = store::GetVariant(*services_.store, variant_.Id);
    if (!stored) return Failed(stored.error());
    return VariantAnswer(*stored);
  }

 private:
  Context ctx_ = Context::Background();
};

class removeEndpoint final : public VariantEndpoint {
 public:
  removeEndpoint(VariantServices services, VariantRemoverFactory removers)
      : VariantEndpoint(std::move(services)), removers_(std::move(removers)) {}

  Status Setup(const Context& ctx) override {
    HY_TRY(user_.Setup(ctx));
    HY_TRY(correlation_.Setup(ctx));
    HY_TRY(target_.Setup(ctx));
    HY_TRY_ASSIGN(variant_, LoadVariant(*services_.store, target_));
    return Ok();
  }
  Status Authorize() override { return CheckRights(AuthPrivilege::ChangeVariants, AppRole::Editor, 20); }

  ApiResult Handle() override {
    if (variant_.IsDefault) return Failed(errors::New("Default variants cannot be removed"));
    if (Status s = removers_(correlation_.CorrelationIDLogger)->Remove(variant_); !s) return Failed(s.error());
    auditing::AuditByUser(*services_.store, user_.User, store::AuditAction::RemoveVariant, {{"object", &variant_}},
                          variant_.Id.Int64(), variant_.Name, variant_.AppId);
    ApiResult r;
    r.AddHeader("Content-Type", "text/plain; charset=utf-8");
    return r;
  }

 private:
  VariantRemoverFactory removers_;
  apicontext::DemandsCorrelationID correlation_;
};

}  // namespace

router::invoker::InvokerFactory NewCreateFactory(VariantServices services) {
  return [=] { return std::make_unique<createEndpoint>(services); };
}

router::invoker::InvokerFactory NewGetFactory(VariantServices services) {
  return [=] { return std::make_unique<getEndpoint>(services); };
}

router::invoker::InvokerFactory NewUpdateFactory(VariantServices services) {
  return [=] { return std::make_unique<updateEndpoint>(services); };
}

router::invoker::InvokerFactory NewRemoveFactory(VariantServices services, VariantRemoverFactory removers) {
  return [=] { return std::make_unique<removeEndpoint>(services, removers); };
}

}  // namespace halyard::api::variants
