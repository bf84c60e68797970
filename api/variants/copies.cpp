/*
 * Carries a variant's overrides and active rendering into a new variant or into an existing one.
 * In both endpoints Setup loads the path's variant through the base class and checks the query,
 * Authorize applies the rights, and Handle writes. Each Handle copies the overrides first and then
 * the rendering, because the rendering copier replaces the record it is given with the stored row,
 * and the audit entry and the answer are made from that record. Setup has to run first, since it
 * fills the members the later steps read.
 */
#include "api/variants/copies.h"

#include <chrono>
#include <string>
#include <utility>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/variants/rendering_copy.h"
#include "auditing/audit.h"
#include "caches/content.h"
#include "reports/overrides.h"
#include "util/random.h"

namespace halyard::api::variants {
namespace {

using auth::AuthPrivilege;
using auth::authroles::AppRole;

// The first value of a query key, "" when absent.
Result<std::string> optionalQueryValue(const Context& ctx, const std::string& name) {
  // A failure to read the query is passed on as an error, but an absent key is not. A key with an
  // empty value also gives "", so "?visibility=" acts the same as leaving it out.
  HY_TRY_ASSIGN(apicontext::URLValues values, apicontext::QueryValues(ctx));
  auto it = values.find(name);
  if (it == values.end() || it->second.empty()) return std::string();
  return it->second.front();
}

// Overrides are filed under the variant id written as decimal text, so both variants must already
// have their stored ids.
Status copyOverrides(const store::Variant& source, const store::Variant& target) {
  return reports::VariantOverridesManager().Copy(std::to_string(source.Id.Int64()), std::to_string(target.Id.Int64()));
}

// The visibility of the copy decides which rights are needed, so Setup settles them and Authorize
// only applies them.
class duplicateEndpoint final : public VariantEndpoint {
 public:
  duplicateEndpoint(VariantServices services, std::shared_ptr<RenderingCopier> copier, bool viewerOnDemandReports)
      : VariantEndpoint(std::move(services)), copier_(std::move(copier)), viewerOnDemandReports_(viewerOnDemandReports) {}

  Status Setup(const Context& ctx) override {
    HY_TRY(VariantEndpoint::Setup(ctx));
    ctx_ = ctx;
    // The source's visibility holds unless the query names another. Text that NewVisibility
    // rejects ends Setup, before any rights are checked.
    visibility_ = variant_.Visibility;
    HY_TRY_ASSIGN(std::string asked, optionalQueryValue(ctx, "visibility"));
    if (!asked.empty()) {
      HY_TRY_ASSIGN(visibility_, store::NewVisibility(asked));
    }
    // The copy's visibility counts here, not the source's. A viewer may take an ad-hoc copy of a
    // public variant, while copying an ad-hoc variant with "visibility=public" still needs an
    // editor.
    if (visibility_ == store::VisibilityAdhoc && viewerOnDemandReports_) {
      neededOverride_ = AuthPrivilege::ViewApps;
      neededRole_ = AppRole::Viewer;
    }
    return Ok();
  }
  Status Authorize() override { return CheckRights(neededOverride_, neededRole_, 21); }

  ApiResult Handle() override {
    auto app = caches::GetAppRecord(*services_.store, variant_.AppId);
    if (!app) return Failed(app.error());
    // This is a plain error without an API code, unlike the code 71 that promote gives for the
    // same condition.
    if (!app->HasParameters) {
      return Failed(errors::New("New variants can be created only for parameterized documents"));
    }
    store::Variant copy;
    copy.AppId = variant_.AppId;
    copy.Name = util::RandomString(10);
    const bool isPrivate = visibility_ == store::VisibilityPrivate;
    // A private copy drops both flags, any other copy takes them from the source. EmailAll is not
    // carried over and keeps the record's default.
    copy.EmailCollaborators = !isPrivate && variant_.EmailCollaborators;
    copy.EmailViewers = !isPrivate && variant_.EmailViewers;
    // Rounded down to whole microseconds: a time ending in .123456789 s is kept as .123456.
    copy.CreatedTime = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
    copy.Visibility = visibility_;
    copy.OwnerId = user_.User->Id;
    auto name = optionalQueryValue(ctx_, "variant_name");
    if (!name) return Failed(name.error());
    if (!name->empty()) copy.Name = *name;
    // Checks whichever name won, random or asked for, before anything is stored. "DEFAULT" ends
    // here with error 74.
    if (!store::IsNameValid(copy.Name, false)) return Failed(NewApiUserError(74));
    // The row has to be created first, because the overrides and the rendering are both filed
    // under copy.Id.
    if (Status s = store::CreateVariant(*services_.store, copy); !s) return Failed(s.error());
    if (Status s = copyOverrides(variant_, copy); !s) return Failed(s.error());
    if (Status s = copier_->CopyRendering(variant_, copy); !s) return Failed(s.error());
    auditing::AuditByUser(*services_.store, user_.User, store::AuditAction::DuplicateVariant,
                          {{"subject", &*app}, {"object", &copy}}, copy.Id.Int64(), copy.Name, copy.AppId,
                          variant_.Id.Int64(), variant_.Name);
    return VariantAnswer(copy);
  }

 private:
  std::shared_ptr<RenderingCopier> copier_;
  bool viewerOnDemandReports_;
  // Kept from Setup because Handle gets no context and still has to read "variant_name".
  Context ctx_ = Context::Background();
  store::Visibility visibility_;
  AuthPrivilege neededOverride_ = AuthPrivilege::ChangeVariants;
  AppRole neededRole_ = AppRole::Editor;
};

// The path's variant is the target. source_ is filled only after every check in Setup has passed,
// so Authorize and Handle can rely on it.
class promoteEndpoint final : public VariantEndpoint {
 public:
  promoteEndpoint(VariantServices services, std::shared_ptr<RenderingCopier> copier)
      : VariantEndpoint(std::move(services)), copier_(std::move(copier)) {}

  Status Setup(const Context& ctx) override {
    HY_TRY(VariantEndpoint::Setup(ctx));
    HY_TRY_ASSIGN(std::string key, apicontext::StringQueryVal(ctx, "source_key"));
    HY_TRY_ASSIGN(std::optional<store::Variant> source,
                  store::GetAppVariantByKey(*services_.store, store::storetypes::VariantKey(key)));
    if (!source) return Unexpected(NewApiUserError(67));
    if (source->AppId != variant_.AppId) return Unexpected(NewApiUserError(133));
    if (!source->RenderTime.Valid) return Unexpected(NewApiUserError(68));
    // Bundles are compared only when both are known. Bundle 4 into a target on bundle 3 is
    // refused, but a source without a bundle id passes.
    const store::NullInt64 &from = source->ActiveRenderingBundleId, &to = variant_.ActiveRenderingBundleId;
    if (from.Valid && to.Valid && from.Int64 != to.Int64) return Unexpected(NewApiUserError(69));
    // Only a strictly newer target is refused. Equal times pass, which lets a variant be promoted
    // into itself, and a target that was never rendered takes any source.
    if (variant_.RenderTime.Valid && variant_.RenderTime.Time > source->RenderTime.Time) {
      return Unexpected(NewApiUserError(70));
    }
    source_ = std::move(*source);
    return Ok();
  }

  Status Authorize() override {
    HY_TRY(CheckRights(AuthPrivilege::ChangeVariants, AppRole::Editor, 21));
    // CheckRights speaks for the path's variant, so the source gets a check under its own id. The
    // right to change the target does not by itself open the source.
    auto role = services_.pc->CheckAppPermissions(source_.AppId, source_.Id, user_.User, user_.Role,
                                                  AuthPrivilege::ChangeVariants, AppRole::Viewer, 21);
    if (!role) return Unexpected(role.error());
    return Ok();
  }

  ApiResult Handle() override {
    // The rendering copier refreshes after, while variant_ keeps the target as it was, so the
    // audit entry gets both states.
    store::Variant after = variant_;
    auto app = caches::GetAppRecord(*services_.store, variant_.AppId);
    if (!app) return Failed(app.error());
    if (!app->HasParameters) return Failed(NewApiUserError(71));
    if (Status s = copyOverrides(source_, after); !s) return Failed(s.error());
    if (Status s = copier_->CopyRendering(source_, after); !s) return Failed(s.error());
    auditing::AuditChangeObjectByUser(*services_.store, user_.User, store::AuditAction::PromoteVariant, variant_,
                                      after, source_.Id.Int64(), source_.Name, after.AppId, after.Id.Int64(),
                                      after.Name);
    return VariantAnswer(after);
  }

 private:
  std::shared_ptr<RenderingCopier> copier_;
  store::Variant source_;
};

}  // namespace

router::invoker::InvokerFactory NewDuplicateFactory(VariantServices services,
                                                    std::shared_ptr<reports::RenderingDirectoryCopier> directories,
                                                    bool viewerOnDemandReports) {
  // Built once and captured by value: all endpoints from this factory share the copier, but each
  // has its own request state.
  auto copier = NewRenderingCopier(services.store, std::move(directories));
  return [=] { return std::make_unique<duplicateEndpoint>(services, copier, viewerOnDemandReports); };
}

router::invoker::InvokerFactory NewPromoteFactory(VariantServices services,
                                                  std::shared_ptr<reports::RenderingDirectoryCopier> directories) {
  auto copier = NewRenderingCopier(services.store, std::move(directories));
  return [=] { return std::make_unique<promoteEndpoint>(services, copier); };
}

}  // namespace halyard::api::variants
