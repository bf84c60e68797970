/*
 * Serves the two requests that set and remove an item's thumbnail. Both endpoints share a base
 * that identifies the caller in CheckUser and then, in CheckPath, loads the item and tests the
 * caller's right to it, so the user must be known before the path is checked. PUT also prepares a
 * logger and takes the body and its declared length, which CheckInputValid bounds before Handle
 * passes the reader to the storage helper. A successful change is audited and answered without
 * content.
 */
#include "api/apps/v1/thumbnail.h"

#include <string>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apps/helpers/thumbnail.h"
#include "api/apps/v1/content_target.h"
#include "api/apps/v1/results.h"
#include "auditing/audit.h"
#include "auth/privileges.h"
#include "store/apps.h"
#include "util/fmt.h"

namespace halyard::api::apps::v1 {
namespace {

using auth::authroles::AppRole;

// The item and the caller's right to change its thumbnail.
class thumbnailEndpoint : public router::invoker::BasicLayeredEndpoint {
 public:
  // The refusal is the error code for a caller who may not change this item. It differs by
  // request: PUT passes 21 and DELETE passes 20.
  thumbnailEndpoint(std::shared_ptr<store::Store> store, std::shared_ptr<permissions::PermissionChecker> checker,
                    ApiErrorCode refusal)
      : store_(std::move(store)), pc_(std::move(checker)), refusal_(refusal) {}

  Status CheckUser(const Context& ctx) override { return DemandPublisher(ctx, user_); }
  Status CheckPath(const Context& ctx) override {
    // No role holds manage_thumbnail: owners and editors only.
    HY_TRY_ASSIGN(app_, PermittedApp(ctx, *store_, *pc_, user_, auth::AuthPrivilege::ManageThumbnail, AppRole::Editor,
                                     refusal_));
    return Ok();
  }

 protected:
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<permissions::PermissionChecker> pc_;
  const ApiErrorCode refusal_;
  apicontext::DemandsUser user_;
  // Filled by CheckPath. Handle uses its Id to find the image and its Name for the audit entry.
  store::AppRecord app_;
};

class putThumbnailEndpoint final : public thumbnailEndpoint {
 public:
  putThumbnailEndpoint(std::shared_ptr<store::Store> store, std::shared_ptr<permissions::PermissionChecker> checker,
                       int64_t maxSize)
      : thumbnailEndpoint(std::move(store), std::move(checker), 21), maxSize_(maxSize) {}

  Status CheckEnvironment(const Context& ctx) override { return correlation_.Setup(ctx); }
  Status CheckInputLoads(const Context& ctx) override {
    // Only the reader is taken here. The bytes are consumed in Handle, after the length has passed
    // CheckInputValid.
    HY_TRY_ASSIGN(body_, apicontext::RequestBody(ctx));
    HY_TRY_ASSIGN(contentLength_, apicontext::RequestContentLength(ctx));
    return Ok();
  }
  Status CheckInputValid() override {
    if (contentLength_ <= 0) return Unexpected(NewApiUserError(125));
    // The limit itself is allowed: with maxSize_ 16, a length of 16 passes and 17 is refused.
    if (contentLength_ > maxSize_) {
      return Unexpected(NewApiUserErrorWithCustomMessage(
          125, Sprintf("Application image must not be larger than %d bytes", maxSize_)));
    }
    return Ok();
  }
  ApiResult Handle() override {
    auto digest = helpers::WriteContentThumbnail(correlation_.CorrelationIDLogger, app_.Id, *body_, contentLength_);
    if (!digest) return errorResult(digest.error());
    // Reached only after the write succeeded, so a failed write leaves no audit entry. The entry
    // carries the first ten characters of the digest, not all of it.
    auditing::AuditByUser(*store_, user_.User, store::AuditAction::AddThumbnailToContent, {{"object", &app_}},
                          digest->substr(0, 10), app_.Name);
    return noContentResult();
  }

 private:
  const int64_t maxSize_;
  apicontext::DemandsCorrelationID correlation_;
  std::shared_ptr<io::Reader> body_;
  int64_t contentLength_ = 0;
};

class deleteThumbnailEndpoint final : public thumbnailEndpoint {
 public:
  deleteThumbnailEndpoint(std::shared_ptr<store::Store> store, std::shared_ptr<permissions::PermissionChecker> checker)
      : thumbnailEndpoint(std::move(store), std::move(checker), 20) {}

  ApiResult Handle() override {
    // A failed delete returns before the audit call, so removing a thumbnail that does not exist
    // is not recorded.
    if (Status s = helpers::DeleteContentThumbnail(app_.Id); !s) return errorResult(s.error());
    auditing::AuditByUser(*store_, user_.User, store::AuditAction::DeleteThumbnailFromContent, {{"object", &app_}},
                          app_.Name);
    return noContentResult();
  }
};

}  // namespace

router::invoker::LayeredEndpointFactory NewPutThumbnailFactory(std::shared_ptr<store::Store> store,
                                                               std::shared_ptr<permissions::PermissionChecker> checker,
                                                               int64_t maxSize) {
  // The lambda holds its own copies of the shared pointers and builds a new endpoint on each call,
  // because an endpoint keeps the state of one request in its members.
  return [=]() -> std::unique_ptr<router::invoker::LayeredEndpoint> {
    return std::make_unique<putThumbnailEndpoint>(store, checker, maxSize);
  };
}

router::invoker::LayeredEndpointFactory NewDeleteThumbnailFactory(
    std::shared_ptr<store::Store> store, std::shared_ptr<permissions::PermissionChecker> checker) {
  return [=]() -> std::unique_ptr<router::invoker::LayeredEndpoint> {
    return std::make_unique<deleteThumbnailEndpoint>(store, checker);
  };
}

}  // namespace halyard::api::apps::v1
