/*
 * Serves the reading, creating and removing of an item's share link. The three endpoints share one
 * base class, which resolves the caller in CheckUser, then the item and the caller's rights on it
 * in CheckPath, and keeps both in members that Handle reads, so the steps must run in that order.
 * Handle begins with the same look-up of the active share, whose outcome (a share, none, or an
 * error) chooses the reply. The two endpoints that change something write an audit entry, but not
 * before the store call has succeeded.
 */
#include "api/shares/v1/shares.h"

#include <string>
#include <utility>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apps/v1/results.h"
#include "auditing/audit.h"
#include "auth/privileges.h"
#include "caches/content.h"
#include "store/errors.h"
#include "store/subscriptions.h"
#include "util/json.h"
#include "util/nlohmann_json.h"

namespace halyard::api::shares::v1 {
namespace {

using apps::v1::errorResult;
using router::invoker::BasicLayeredEndpoint;

// The audit log keeps only the token's last four characters.
std::string maskedToken(const std::string& token) {
  // The size test has to come first because size() - 4 is unsigned: for three characters it would
  // wrap to a huge offset and substr would throw. A 16-character token ending in "wxyz" becomes
  // the asterisks followed by "wxyz".
  return "***********" + (token.size() > 4 ? token.substr(token.size() - 4) : token);
}

ApiResult plainStatus(int status) {
  ApiResult r;
  r.Response = status;
  r.AddHeader("Content-Type", "text/plain; charset=utf-8");
  return r;
}

ApiResult shareResult(int status, const store::ShareRecord& share) {
  // ordered_json keeps insertion order, so token comes before content_guid in the body; the plain
  // json type would sort the keys.
  nlohmann::ordered_json j;
  j["token"] = share.Token;
  j["content_guid"] = share.ContentGuid.String();
  ApiResult r = apps::v1::jsonResult(util::MarshalJSON(j));
  // Set after jsonResult, which is not told the status, so that 200 and 201 can share this path.
  r.Response = status;
  return r;
}

// The caller and an item they edit or own; the item's active share, if any.
class shareEndpoint : public BasicLayeredEndpoint {
 public:
  // refusal is the API error code CheckPath hands to the permission check: 19 from the read
  // endpoint, 21 from the two that change something.
  shareEndpoint(std::shared_ptr<store::Store> store, Checker checker, ApiErrorCode refusal)
      : store_(std::move(store)), pc_(std::move(checker)), refusal_(refusal) {}
  Status CheckUser(const Context& ctx) override { return user_.Setup(ctx); }
  Status CheckPath(const Context& ctx) override {
    HY_TRY(guid_.Setup(ctx));
    // The item is loaded before the permission check because that check needs its Id; an unknown
    // GUID ends here with the look-up's error.
    HY_TRY_ASSIGN(app_, caches::GetAppByGuid(*store_, guid_.GUID));
    // Reads user_, so CheckUser must have filled it by now.
    auto role = pc_->CheckAppPermissions(app_.Id, store::storetypes::VariantId(0), user_.User, user_.Role,
                                         auth::AuthPrivilege::ManageShareLink, auth::authroles::AppRole::Editor,
                                         refusal_);
    if (!role) return Unexpected(role.error());
    return Ok();
  }

 protected:
  // The active share, or nullopt when the item has none.
  Result<std::optional<store::ShareRecord>> activeShare() const {
    auto share = store::GetActiveShareByContentGuid(*store_, app_.Guid);
    if (share) return std::optional<store::ShareRecord>(std::move(*share));
    // Code 4 means no row was found. It becomes an empty optional, so callers test twice: a false
    // Result is a failure, a false optional inside it is an item without a share.
    if (IsApiErrorCode(share.error(), 4)) return std::optional<store::ShareRecord>();
    return Unexpected(share.error());
  }
  void audit(store::AuditAction action, const store::ShareRecord& share) {
    auditing::AuditByUser(*store_, user_.User, action, {{"subject", &app_}}, app_.Guid.String(),
                          maskedToken(share.Token));
  }

  std::shared_ptr<store::Store> store_;
  Checker pc_;
  const ApiErrorCode refusal_;
  apicontext::DemandsUser user_;
  apicontext::DemandsTargetGUID guid_;
  store::AppRecord app_;
};

class getEndpoint final : public shareEndpoint {
 public:
  getEndpoint(std::shared_ptr<store::Store> store, Checker checker)
      : shareEndpoint(std::move(store), std::move(checker), 19) {}
  ApiResult Handle() override {
    auto share = activeShare();
    if (!share) return errorResult(share.error());
    // The first * opens the Result and the second the optional, which is read only after it has
    // been tested.
    return *share ? shareResult(200, **share) : plainStatus(204);
  }
};

class createEndpoint final : public shareEndpoint {
 public:
  createEndpoint(std::shared_ptr<store::Store> store, Checker checker)
      : shareEndpoint(std::move(store), std::move(checker), 21) {}
  ApiResult Handle() override {
    auto existing = activeShare();
    if (!existing) return errorResult(existing.error());
    if (*existing) return plainStatus(204);
    store::ShareRecord share;
    share.ContentGuid = app_.Guid;
    // Only ContentGuid is set here; CreateShare fills in the token, which the audit entry and the
    // reply read from the same record afterwards.
    if (Status s = store::CreateShare(*store_, share); !s) {
      // Another create stored its share since the look-up above.
      if (errors::Is(s.error(), store::ErrorUniqueConstraint)) return plainStatus(204);
      return errorResult(s.error());
    }
    audit(store::AuditAction::CreateShareLink, share);
    return shareResult(201, share);
  }
};

class deleteEndpoint final : public shareEndpoint {
 public:
  deleteEndpoint(std::shared_ptr<store::Store> store, Checker checker)
      : shareEndpoint(std::move(store), std::move(checker), 21) {}
  ApiResult Handle() override {
    auto share = activeShare();
    if (!share) return errorResult(share.error());
    if (!*share) return plainStatus(204);
    // Removes by the token just looked up. The local copy of the record outlives the row's active
    // state, so the audit entry can still name the token.
    if (Status s = store::RemoveShare(*store_, (*share)->Token); !s) return errorResult(s.error());
    audit(store::AuditAction::RemoveShareLink, **share);
    return plainStatus(200);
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

}  // namespace halyard::api::shares::v1
