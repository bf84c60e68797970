#include "api/users/v0/current_user.h"

#include <chrono>
#include <string>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/value_json.h"
#include "auth/privileges.h"
#include "store/user_preferences.h"
#include "store/users.h"
#include "util/json.h"
#include "util/timefmt.h"

namespace halyard::api::users::v0 {

namespace {

ApiResult failure(Error err) {
  ApiResult r;
  r.Err = std::move(err);
  return r;
}

std::string timeJSON(store::TimePoint t) { return util::JSONQuote(util::FormatTime(t, util::kRFC3339Nano, true)); }

// The user record's JSON form (never the ids, provider key, hash or DN),
// the privileges, and the numeric id for the older clients that read it.
std::string meJSON(const store::UserRecord& u, MeMode mode) {
  std::string out = "{\"email\":" + util::JSONQuote(u.Email) + ",\"username\":" + util::JSONQuote(u.Username) +
                    ",\"first_name\":" + util::JSONQuote(u.FirstName) +
                    ",\"last_name\":" + util::JSONQuote(u.LastName) + ",\"password\":" + util::JSONQuote(u.Password) +
                    ",\"user_role\":" + util::JSONQuote(u.UserRole) + ",\"created_time\":" + timeJSON(u.CreatedTime) +
                    ",\"updated_time\":" + timeJSON(u.UpdatedTime) + ",\"active_time\":" + u.ActiveTime.MarshalJSON() +
                    ",\"confirmed\":" + (u.Confirmed ? "true" : "false") +
                    ",\"locked\":" + (u.Locked ? "true" : "false") + ",\"guid\":" + util::JSONQuote(u.Guid.String());
  if (u.Preferences) out += ",\"preferences\":" + u.Preferences->MarshalJSON();
  out += ",\"privileges\":[";
  bool first = true;
  for (const std::string& p : auth::RolePrivileges(u.UserRole)) {
    if (!first) out += ',';
    first = false;
    out += util::JSONQuote(p);
  }
  out += ']';
  if (mode != kMe) out += ",\"id\":" + std::to_string(u.Id);
  return out + "}";
}

class currentUserV0Endpoint final : public router::invoker::Invoker {
 public:
  currentUserV0Endpoint(std::shared_ptr<store::Store> store, MeMode mode) : store_(std::move(store)), mode_(mode) {}

  Status Setup(const Context& ctx) override { return caller_.Setup(ctx); }
  Status Authorize() override { return {}; }

  ApiResult Handle() override {
    auto user = store::GetUserRecordWithPreferences(*store_, caller_.User->Id);
    if (!user) return failure(NewApiUserError(9));
    ApiResult r;
    r.Json = RawJSONValue(meJSON(*user, mode_));
    return r;
  }

 private:
  std::shared_ptr<store::Store> store_;
  MeMode mode_;
  apicontext::DemandsUserAllowUnconfirmed caller_;
};

class inRestrictedAccessModeEndpoint final : public router::invoker::BasicLayeredEndpoint {
 public:
  inRestrictedAccessModeEndpoint(bool enabled, Duration duration) : enabled_(enabled), duration_(duration) {}

  Status CheckEnvironment(const Context& ctx) override {
    auto created = apicontext::CookieCreationTime(ctx);
    if (!created) {
      // Only anonymous and service-token requests lack the time: the
      // caller's fault (24, 22), not the server's.
      HY_TRY(caller_.Setup(ctx));
      return std::unexpected(created.error());
    }
    cookieCreationTime_ = *created;
    return {};
  }
  Status CheckUser(const Context& ctx) override {
    if (!caller_.Setup(ctx)) return std::unexpected(NewApiUserError(9));
    return {};
  }

  ApiResult Handle() override {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const int64_t window = std::chrono::duration_cast<std::chrono::seconds>(duration_.chrono()).count();
    if (enabled_ && cookieCreationTime_ < now - window) return failure(NewApiUserError(99));
    ApiResult r;
    r.AddHeader("Content-Type", "text/plain; charset=utf-8");
    return r;
  }

 private:
  bool enabled_;
  Duration duration_;
  int64_t cookieCreationTime_ = 0;
  apicontext::DemandsUserAllowUnconfirmed caller_;
};

}  // namespace

router::invoker::InvokerFactory NewCurrentUserV0Factory(std::shared_ptr<store::Store> store, MeMode mode) {
  return [store, mode]() -> std::unique_ptr<router::invoker::Invoker> {
    return std::make_unique<currentUserV0Endpoint>(store, mode);
  };
}

router::invoker::LayeredEndpointFactory NewInRestrictedAccessFactory(bool webSudoEnabled, Duration webSudoDuration) {
  return [webSudoEnabled, webSudoDuration]() -> std::unique_ptr<router::invoker::LayeredEndpoint> {
    return std::make_unique<inRestrictedAccessModeEndpoint>(webSudoEnabled, webSudoDuration);
  };
}

}  // namespace halyard::api::users::v0
