#include "api/oauth/associations/helpers/helpers.h"

#include <set>
#include <utility>

#include "api/api_error.h"
#include "store/app_record.h"
#include "store/errors.h"
#include "store/oauth_integrations.h"

namespace halyard::api::oauth::associations::helpers {

const Error ErrBadAuthType = errors::New("cannot assign 'Viewer' or 'OIDC Federation' integrations to content");
const Error ErrStaticContent = errors::New("unexpected static content type");

Status EnforceValidOAuthIntegrationGuids(store::StatementRunner& db, const std::vector<store::GUID>& guids) {
  std::set<store::GUID> seen;
  for (const store::GUID& g : guids) {
    if (store::IsEmptyGuid(g)) return Unexpected(NewApiUserError(207));
    auto r = store::GetOAuthIntegration(db, g);
    if (!r) {
      if (errors::Is(r.error(), store::ErrorNotFound)) return Unexpected(NewApiUserError(207));
      return Unexpected(NewServerErrorFromString(r.error().Message()));
    }
    if (!seen.insert(g).second) return Unexpected(NewApiUserError(258));
  }
  return Ok();
}

namespace {

class authTypeEnforcer final : public AuthTypeEnforcer {
 public:
  explicit authTypeEnforcer(std::shared_ptr<const auth::oauth2::AuthTypeRenderer> renderer)
      : renderer_(std::move(renderer)) {}

  Status Enforce(const store::AppRecord& app, const std::vector<store::GUID>& guids) const override {
    if (app.AppMode.IsStaticContent()) return Unexpected(ErrStaticContent);
    // Viewer sign-in needs a process to hold the viewer's session, and a
    // viewer who is known.
    const bool viewerAllowed = app.AppMode.IsWorkerApp() && app.AccessType != "all";
    for (const store::GUID& g : guids) {
      HY_TRY_ASSIGN(auth::oauth2::AuthType type, renderer_->Render(g));
      if (type == auth::oauth2::AuthType::OpenIDConnectFederation) return Unexpected(ErrBadAuthType);
      if (type == auth::oauth2::AuthType::Viewer && !viewerAllowed) return Unexpected(ErrBadAuthType);
    }
    return Ok();
  }

 private:
  std::shared_ptr<const auth::oauth2::AuthTypeRenderer> renderer_;
};

}  // namespace

std::shared_ptr<const AuthTypeEnforcer> NewAuthTypeEnforcer(std::shared_ptr<const auth::oauth2::AuthTypeRenderer> renderer) {
  return std::make_shared<authTypeEnforcer>(std::move(renderer));
}

}  // namespace halyard::api::oauth::associations::helpers
