#include "api/oauth/sessions/v1/sessions.h"

#include <chrono>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apps/v1/results.h"
#include "auditing/audit.h"
#include "auth/oauth2/oauth_client.h"
#include "auth/oauth2/renderers.h"
#include "auth/oauth2/stored_session.h"
#include "auth/oauth2/templates.h"
#include "config/configuration.h"
#include "keysmith/crypt/crypter.h"
#include "logger/debug/regions.h"
#include "store/errors.h"
#include "store/oauth_sessions.h"
#include "store/store.h"
#include "util/json.h"
#include "util/nlohmann_json.h"
#include "util/timefmt.h"
#include "zqlog/debug_logger.h"

namespace halyard::api::oauth::sessions::v1 {
namespace {

using apps::v1::errorResult;
using auth::authroles::AuthRoleAdministrator;
using router::invoker::BasicLayeredEndpoint;
using ojson = nlohmann::ordered_json;

const Error nullUserGuidError = errors::New("unexpected null user guid in oauth session");

Error internalError(const Error& err) { return NewServerErrorFromString(err.Message()); }

class listEndpoint final : public BasicLayeredEndpoint {
 public:
  explicit listEndpoint(std::shared_ptr<store::Store> store)
      : store_(std::move(store)), debug_(zqlog::NewDebugLogger(logger::debug::OAuthIntegration)) {}

  Status CheckUser(const Context& ctx) override { return user_.Setup(ctx); }

  Status CheckInputLoads(const Context& ctx) override {
    ctx_ = ctx;
    auto all = apicontext::NullBooleanQueryVal(ctx, "all");
    if (!all) return Unexpected(NewApiUserError(25));
    listAll_ = all->value_or(false);
    if (listAll_ && user_.Role != AuthRoleAdministrator) return Unexpected(NewApiUserError(22));
    return Ok();
  }

  ApiResult Handle() override {
    auto list = listAll_ ? store::ListAllOAuthSessions(*store_) : store::ListOAuthSessionsForUser(*store_, user_.User->Guid);
    if (!list) return errorResult(internalError(list.error()));
    if (!listAll_) validateSessions(*list);
    std::string out = "[";
    for (const auto& record : *list) {
      if (out.size() > 1) out += ",";
      out += SessionJSON(record);
    }
    out += "]";
    return apps::v1::jsonResult(std::move(out));
  }

 private:
  // Refreshes, in place, the sessions whose access token has expired; a
  // listing never fails because an outside service does.
  void validateSessions(std::vector<store::OAuthSessionRecord>& records) {
    auto cfg = config::Config();
    if (cfg->Crypter() == nullptr) return;
    std::string address = cfg->Server.Address;
    if (address.empty() || address.back() != '/') address += '/';
    auto renderer = auth::oauth2::NewIntegrationRenderer(store_, auth::oauth2::BuiltInOAuthTemplateStore(),
                                                         cfg->Crypter());
    auto creator = auth::oauth2::NewDefaultOAuthClientCreator(renderer, address, cfg->Crypter());
    const auto now = std::chrono::system_clock::now();
    for (store::OAuthSessionRecord& record : records) {
      if (!record.AccessTokenExpiry.Valid || !(record.AccessTokenExpiry.Time < now)) continue;
      if (!record.RefreshToken.Valid || record.RefreshToken.String.empty()) continue;
      auto client = creator->Create(record.OAuthIntegrationGuid);
      if (!client) {
        debug_->Debugf("Failed to create OAuth client for integration %s during session validation: %s",
                       record.OAuthIntegrationGuid.String(), client.error().Message());
        continue;
      }
      // The shared refresh: a listing beside the filter or the exchange must
      // not spend a rotated refresh token twice.
      auto refreshed = auth::oauth2::RefreshStoredSession(ctx_, *store_, **client, *cfg->Crypter(), record.Guid);
      if (!refreshed) {
        if (errors::Is(refreshed.error(), store::ErrorNoRowsAffected)) {
          debug_->Debugf("Failed to update session %s: %s", record.Guid.String(), refreshed.error().Message());
        } else {
          debug_->Debugf("Non-fatal refresh error for session %s, integration %s: %s", record.Guid.String(),
                         record.OAuthIntegrationGuid.String(), refreshed.error().Message());
        }
        continue;
      }
      record = std::move(refreshed->Session);
    }
  }

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<zqlog::DebugLogger> debug_;
  apicontext::DemandsUser user_;
  Context ctx_ = Context::Background();
  bool listAll_ = false;
};

// The session of the path, when the caller may see it.
class sessionEndpoint : public BasicLayeredEndpoint {
 public:
  explicit sessionEndpoint(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

  Status CheckUser(const Context& ctx) override { return user_.Setup(ctx); }

  Status CheckPath(const Context& ctx) override {
    HY_TRY(guid_.Setup(ctx));
    auto record = store::GetOAuthSession(*store_, guid_.GUID);
    if (!record) {
      if (errors::Is(record.error(), store::ErrorNotFound)) return Unexpected(NewApiUserError(4));
      return Unexpected(internalError(record.error()));
    }
    if (!record->UserGuid.Valid) return Unexpected(internalError(nullUserGuidError));
    if (user_.Role != AuthRoleAdministrator && record->UserGuid.GUID != user_.User->Guid) {
      return Unexpected(NewApiUserError(4));
    }
    record_ = std::move(*record);
    return Ok();
  }

 protected:
  std::shared_ptr<store::Store> store_;
  apicontext::DemandsUser user_;
  apicontext::DemandsTargetGUID guid_;
  store::OAuthSessionRecord record_;
};

class getEndpoint final : public sessionEndpoint {
 public:
  using sessionEndpoint::sessionEndpoint;
  ApiResult Handle() override { return apps::v1::jsonResult(SessionJSON(record_)); }
};

class deleteEndpoint final : public sessionEndpoint {
 public:
  using sessionEndpoint::sessionEndpoint;
  ApiResult Handle() override {
    auto st = store::DeleteOAuthSession(*store_, record_.Guid);
    if (!st) {
      if (errors::Is(st.error(), store::ErrorNotFound)) return errorResult(NewApiUserError(4));
      return errorResult(internalError(st.error()));
    }
    auditing::AuditByUser(*store_, user_.User, store::AuditAction::RemoveOauthSession, {{"object", &record_}},
                          record_.Guid.String());
    return apps::v1::noContentResult();
  }
};

}  // namespace

std::string SessionJSON(const store::OAuthSessionRecord& record) {
  ojson o;
  o["id"] = std::to_string(record.Id);
  o["guid"] = record.Guid.String();
  o["user_guid"] = record.UserGuid.Valid && record.UserGuid.GUID != store::NilGUID ? ojson(record.UserGuid.GUID.String())
                                                                                    : ojson(nullptr);
  o["oauth_integration_guid"] = record.OAuthIntegrationGuid.String();
  o["has_refresh_token"] = record.RefreshToken.Valid && !record.RefreshToken.String.empty();
  o["created_time"] = util::FormatTime(record.CreatedTime, util::kRFC3339, true);
  o["updated_time"] = util::FormatTime(record.UpdatedTime, util::kRFC3339, true);
  return util::MarshalJSON(o);
}

LayeredEndpointFactory NewListFactory(std::shared_ptr<store::Store> store) {
  return router::invoker::LayeredFactoryOf<listEndpoint>(std::move(store));
}
LayeredEndpointFactory NewGetFactory(std::shared_ptr<store::Store> store) {
  return router::invoker::LayeredFactoryOf<getEndpoint>(std::move(store));
}
LayeredEndpointFactory NewDeleteFactory(std::shared_ptr<store::Store> store) {
  return router::invoker::LayeredFactoryOf<deleteEndpoint>(std::move(store));
}

}  // namespace halyard::api::oauth::sessions::v1
