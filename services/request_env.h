// The state of one request as the filters fill it and the services read it.
// Made empty by the front handler for each request and never shared. "The
// user" of a request is always User(), the confirmed one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "auth/servicetoken/info.h"
#include "store/user_record.h"
#include "worker/appspec/app_spec.h"

namespace halyard::services {

class RequestEnv {
 public:
  // The content item addressed; null for non-content requests.
  worker::AppSpecPtr AppSpec;
  // The worker the request is pinned to.
  std::string WorkerId;
  // The browser's client GUID.
  std::string ClientGUID;
  // The provider that authenticated the user.
  std::string AuthProvidedBy;
  // The cookie filter found a cross-site request token mismatch.
  bool XSRFFailure = false;
  // The request carried a session cookie.
  bool RequestHasAuthCookie = false;
  // Creation time of the session cookie.
  int64_t CookieCreationTime = 0;

  // Stores the service-token identity and clears the user: a request never
  // carries both.
  void SetServiceToken(auth::servicetoken::Info info);
  // The service-token identity, or null.
  const auth::servicetoken::Info* ServiceToken() const { return serviceToken_ ? &*serviceToken_ : nullptr; }
  bool IsServiceToken() const { return serviceToken_.has_value(); }

  // Stores the user as given, confirmed or not.
  void SetUser(std::shared_ptr<const store::UserRecord> user) { user_ = std::move(user); }
  void SetUser(store::UserRecord user) { user_ = std::make_shared<const store::UserRecord>(std::move(user)); }
  // The user only when one is stored and confirmed; otherwise null.
  const store::UserRecord* User() const { return user_ && user_->Confirmed ? user_.get() : nullptr; }
  // The stored user, confirmed or not, or null.
  const store::UserRecord* UserAllowUnconfirmed() const { return user_.get(); }
  // The same, shared, for a holder that outlives the request's steps.
  const std::shared_ptr<const store::UserRecord>& SharedUser() const { return user_; }
  // The confirmed user's Id, 0 without one.
  int64_t AuthenticatedUserId() const;
  // The AppGUID of AppSpec, "" without one.
  std::string GetAppGUID() const { return AppSpec ? AppSpec->AppGUID : std::string(); }

 private:
  std::shared_ptr<const store::UserRecord> user_;
  std::optional<auth::servicetoken::Info> serviceToken_;
};

}  // namespace halyard::services
