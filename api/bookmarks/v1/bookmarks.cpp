/*
 * Reads, makes and removes one user's bookmark of one content item. The shared base class resolves
 * the caller in CheckUser and the item in CheckPath, and each Handle then works from user_ and
 * app_, so both checks must have succeeded first. A bookmark is addressed by the caller's own user
 * id and the item's GUID, never by an id from the request.
 */
#include "api/bookmarks/v1/bookmarks.h"

#include <utility>

#include "api/apicontext/apicontext.h"
#include "api/apps/v1/results.h"
#include "auth/privileges.h"
#include "caches/content.h"
#include "store/subscriptions.h"
#include "util/json.h"
#include "util/nlohmann_json.h"
#include "util/timefmt.h"

namespace halyard::api::bookmarks::v1 {
namespace {

using apps::v1::errorResult;
using router::invoker::BasicLayeredEndpoint;

// The caller and an item they may view.
class bookmarkEndpoint : public BasicLayeredEndpoint {
 public:
  bookmarkEndpoint(std::shared_ptr<store::Store> store, Checker checker)
      : store_(std::move(store)), pc_(std::move(checker)) {}
  Status CheckUser(const Context& ctx) override { return user_.Setup(ctx); }
  // The GUID is parsed, then the item is loaded, then access is checked. The load cannot move
  // below the check, which needs the numeric app_.Id while the path holds only a GUID. An unknown
  // item is therefore reported as missing, not as refused.
  Status CheckPath(const Context& ctx) override {
    HY_TRY(guid_.Setup(ctx));
    HY_TRY_ASSIGN(app_, caches::GetAppByGuid(*store_, guid_.GUID));
    auto role = pc_->CheckAppPermissions(app_.Id, store::storetypes::VariantId(0), user_.User, user_.Role,
                                         auth::AuthPrivilege::ViewApps, auth::authroles::AppRole::Viewer, 19);
    if (!role) return Unexpected(role.error());
    return Ok();
  }

 protected:
  std::shared_ptr<store::Store> store_;
  Checker pc_;
  apicontext::DemandsUser user_;
  apicontext::DemandsTargetGUID guid_;
  store::AppRecord app_;
};

class getEndpoint final : public bookmarkEndpoint {
 public:
  using bookmarkEndpoint::bookmarkEndpoint;
  ApiResult Handle() override {
    auto bookmark = store::GetBookmarkByAppGuid(*store_, user_.User->Id, app_.Guid);
    if (!bookmark) return errorResult(bookmark.error());
    // Only the creation time is given out; the record's other fields stay inside.
    nlohmann::ordered_json j;
    j["created_time"] = util::FormatTime(bookmark->Created, util::kRFC3339Nano, true);
    return apps::v1::jsonResult(util::MarshalJSON(j));
  }
};

class createEndpoint final : public bookmarkEndpoint {
 public:
  using bookmarkEndpoint::bookmarkEndpoint;
  ApiResult Handle() override {
    // Only the two identifying fields are set here; the creation time is not.
    store::BookmarkRecord bookmark;
    bookmark.UserId = user_.User->Id;
    bookmark.ContentGuid = app_.Guid;
    if (Status s = store::CreateBookmark(*store_, bookmark); !s) return errorResult(s.error());
    ApiResult r;
    r.Response = 201;
    r.AddHeader("Content-Type", "text/plain; charset=utf-8");
    return r;
  }
};

class deleteEndpoint final : public bookmarkEndpoint {
 public:
  using bookmarkEndpoint::bookmarkEndpoint;
  ApiResult Handle() override {
    // There is no read beforehand: a missing bookmark comes back as an error of DeleteBookmark, so
    // a repeated delete does not answer 204.
    if (Status s = store::DeleteBookmark(*store_, user_.User->Id, app_.Guid); !s) return errorResult(s.error());
    return apps::v1::noContentResult();
  }
};


}  // namespace

LayeredEndpointFactory NewGetFactory(std::shared_ptr<store::Store> store, Checker checker) {
  return router::invoker::LayeredFactoryOf<getEndpoint>(std::move(store), std::move(checker));
}
LayeredEndpointFactory NewCreateFactory(std::shared_ptr<store::Store> store, Checker checker) {
  return router::invoker::LayeredFactoryOf<createEndpoint>(std::move(store), std::move(checker));
}
LayeredEndpointFactory NewDeleteFactory(std::shared_ptr<store::Store> store, Checker checker) {
  return router::invoker::LayeredFactoryOf<deleteEndpoint>(std::move(store), std::move(checker));
}

}  // namespace halyard::api::bookmarks::v1
