/*
 * Reads, stores and removes the single image of an item through three endpoints that share one
 * shape. Setup turns the path's GUID into an item record and keeps it, Authorize judges the caller
 * against that record, and Handle touches the file, so the steps must run in that order. Reading
 * decides by access type and role alone, while storing and removing ask the permission checker.
 * Request state lives in the endpoint's members, which is why the factories build a new endpoint
 * on each call.
 */
#include "api/apps/v0/images.h"

#include <filesystem>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apps/helpers/thumbnail.h"
#include "apps/paths.h"
#include "auditing/audit.h"
#include "auth/privileges.h"
#include "caches/content.h"
#include "util/fmt.h"
#include "util/svg.h"

namespace halyard::api::apps::v0 {
namespace {

using auth::authroles::AppRole;

// Handle returns an ApiResult and not a Status, so errors are put into the reply by hand instead
// of being passed up with HY_TRY.
ApiResult failed(Error err) {
  ApiResult r;
  r.Err = std::move(err);
  return r;
}

// Used both for a caller without a role and for an item without an image, so the two replies look
// the same to the reader.
ApiResult noContent() {
  ApiResult r;
  r.Response = 204;
  r.AddHeader("Content-Type", "text/plain; charset=utf-8");
  return r;
}

// The item the path's GUID names; a numeric id is no GUID (API error 3).
Result<store::AppRecord> imageTarget(const Context& ctx, store::Store& db) {
  apicontext::DemandsTargetGUIDAsID target;
  HY_TRY(target.Setup(ctx));
  return caches::GetAppByGuid(db, target.GUID);
}

// Unlike the other two endpoints it accepts anonymous callers, and it can let a request pass
// Authorize and still answer without the image.
class getImageEndpoint final : public router::invoker::Invoker {
 public:
  getImageEndpoint(std::shared_ptr<store::Store> store, std::shared_ptr<permissions::PermissionChecker> pc)
      : store_(std::move(store)), pc_(std::move(pc)) {}

  Status Setup(const Context& ctx) override {
    HY_TRY(correlation_.Setup(ctx));
    // The outcome is not tested, because being signed in is optional here. Authorize looks at
    // whether User is set.
    caller_.Setup(ctx);
    HY_TRY_ASSIGN(app_, imageTarget(ctx, *store_));
    // A missing parameter counts as false, which keeps the quiet 204 as the default.
    strict_ = apicontext::BooleanQueryVal(ctx, "strict").value_or(false);
    return Ok();
  }

  // The order matters: open items pass before the caller is looked at, then anonymous callers are
  // refused, and only "acl" items need the role lookup. A signed-in caller passes for other access
  // types without one.
  Status Authorize() override {
    if (app_.AccessType == "all") return Ok();
    if (!caller_.User) return Unexpected(NewApiUserError(22));
    if (app_.AccessType != "acl") return Ok();
    HY_TRY_ASSIGN(AppRole role, pc_->EffectiveUserAppRole(app_.Id, store::storetypes::VariantId(0), *caller_.User,
                                                          app_.PrincipalId, app_.AccessType, AppRole::Owner));
    // Authorize can only pass or refuse, so a 204 has to be remembered in a flag and given by
    // Handle. With "strict" the same caller gets error 22 instead.
    if (role == AppRole::None) {
      if (strict_) return Unexpected(NewApiUserError(22));
      noContentResult_ = true;
    }
    return Ok();
  }

  ApiResult Handle() override {
    if (noContentResult_) return noContent();
    const std::string path = ::halyard::apps::GetContentThumbnailPath(app_.Id);
    std::error_code ec;
    // The error code overload does not throw, so a path that cannot be examined also ends as "no
    // image".
    if (!std::filesystem::exists(path, ec)) return noContent();
    // Three outcomes: the check failed, the file is SVG, or it is something else. A failure is
    // logged with the item's GUID, and the client sees only API error 1.
    auto svg = util::IsSVG(path);
    if (!svg) {
      correlation_.CorrelationIDLogger->Errorf("could not determine image content type for %s: %s",
                                               app_.Guid.String(), svg.error());
      return failed(NewApiUserError(1));
    }
    // The file name uses the numeric id, such as image-42 for item 42. Only SVG gets its content
    // type set here.
    ApiResult r = FileResult(path, Sprintf("image-%d", app_.Id));
    if (*svg) r.AddHeader("Content-Type", "image/svg+xml");
    return r;
  }

 private:
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<permissions::PermissionChecker> pc_;
  apicontext::DemandsCorrelationID correlation_;
  apicontext::ContainsUser caller_;
  store::AppRecord app_;
  bool strict_ = false;
  bool noContentResult_ = false;
};

// Splits the upload in two: Setup looks at the declared length and keeps the reader, and Handle
// consumes the bytes once Authorize has passed.
class createOrUpdateImageEndpoint final : public router::invoker::Invoker {
 public:
  createOrUpdateImageEndpoint(std::shared_ptr<store::Store> store, std::shared_ptr<permissions::PermissionChecker> pc,
                              int64_t maxSize)
      : store_(std::move(store)), pc_(std::move(pc)), maxSize_(maxSize) {}

  Status Setup(const Context& ctx) override {
    HY_TRY(correlation_.Setup(ctx));
    HY_TRY(user_.Setup(ctx));
    HY_TRY_ASSIGN(app_, imageTarget(ctx, *store_));
    // Only the reader is fetched here. The bytes are left for Handle, so a refused length costs no
    // reading in this endpoint.
    HY_TRY_ASSIGN(body_, apicontext::RequestBody(ctx));
    HY_TRY_ASSIGN(contentLength_, apicontext::RequestContentLength(ctx));
    // Being part of Setup, the length checks come before the permission check: a viewer sending an
    // empty body gets 125, not 21.
    if (contentLength_ <= 0) return Unexpected(NewApiUserError(125));
    // The limit itself is allowed: with maxSize 16, a length of 16 passes and 17 is refused.
    if (contentLength_ > maxSize_) {
      return Unexpected(NewApiUserErrorWithCustomMessage(
          125, Sprintf("Application image must not be larger than %d bytes", maxSize_)));
    }
    return Ok();
  }

  Status Authorize() override {
    // The last argument is the API error a refused caller gets, 21 for storing and 20 for
    // removing.
    HY_TRY(pc_->CheckAppPermissions(app_.Id, store::storetypes::VariantId(0), user_.User, user_.Role,
                                    auth::AuthPrivilege::ManageThumbnail, AppRole::Editor, 21));
    return Ok();
  }

  ApiResult Handle() override {
    // The declared length goes along with the reader so that the writer can compare it with what
    // arrives. The result is the digest of the stored image.
    auto digest = helpers::WriteContentThumbnail(correlation_.CorrelationIDLogger, app_.Id, *body_, contentLength_);
    if (!digest) return failed(digest.error());
    // Reached only after a successful write, so refused or failed uploads leave no audit entry.
    // The entry carries the digest's first ten characters.
    auditing::AuditByUser(*store_, user_.User, store::AuditAction::AddThumbnailToContent, {{"object", &app_}},
                          digest->substr(0, 10), app_.Name);
    ApiResult r;
    r.AddHeader("Content-Type", "text/plain; charset=utf-8");
    return r;
  }

 private:
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<permissions::PermissionChecker> pc_;
  // Fixed when the factory is made, so requests served by one factory share the same limit.
  const int64_t maxSize_;
  apicontext::DemandsCorrelationID correlation_;
  apicontext::DemandsUser user_;
  store::AppRecord app_;
  std::shared_ptr<io::Reader> body_;
  // Greater than 0 and at most maxSize_ once Setup has succeeded.
  int64_t contentLength_ = 0;
};

// Needs no correlation id, since unlike the other two it logs nothing itself.
class deleteImageEndpoint final : public router::invoker::Invoker {
 public:
  deleteImageEndpoint(std::shared_ptr<store::Store> store, std::shared_ptr<permissions::PermissionChecker> pc)
      : store_(std::move(store)), pc_(std::move(pc)) {}

  Status Setup(const Context& ctx) override {
    HY_TRY(user_.Setup(ctx));
    HY_TRY_ASSIGN(app_, imageTarget(ctx, *store_));
    return Ok();
  }

  Status Authorize() override {
    HY_TRY(pc_->CheckAppPermissions(app_.Id, store::storetypes::VariantId(0), user_.User, user_.Role,
                                    auth::AuthPrivilege::ManageThumbnail, AppRole::Editor, 20));
    return Ok();
  }

  ApiResult Handle() override {
    // A failure, including an item without an image, returns before the audit call, so only real
    // removals are recorded.
    if (Status s = helpers::DeleteContentThumbnail(app_.Id); !s) return failed(s.error());
    auditing::AuditByUser(*store_, user_.User, store::AuditAction::DeleteThumbnailFromContent, {{"object", &app_}},
                          app_.Name);
    return noContent();
  }

 private:
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<permissions::PermissionChecker> pc_;
  apicontext::DemandsUser user_;
  store::AppRecord app_;
};

}  // namespace

router::invoker::InvokerFactory NewGetImageFactory(std::shared_ptr<store::Store> store,
                                                   std::shared_ptr<permissions::PermissionChecker> pc) {
  // The pointers are captured by value, so the factory keeps the store and the checker alive for
  // the endpoints it makes later.
  return [=] { return std::make_unique<getImageEndpoint>(store, pc); };
}

router::invoker::InvokerFactory NewCreateOrUpdateImageFactory(std::shared_ptr<store::Store> store,
                                                              std::shared_ptr<permissions::PermissionChecker> pc,
                                                              int64_t maxSize) {
  return [=] { return std::make_unique<createOrUpdateImageEndpoint>(store, pc, maxSize); };
}

router::invoker::InvokerFactory NewDeleteImageFactory(std::shared_ptr<store::Store> store,
                                                      std::shared_ptr<permissions::PermissionChecker> pc) {
  return [=] { return std::make_unique<deleteImageEndpoint>(store, pc); };
}

}  // namespace halyard::api::apps::v0
