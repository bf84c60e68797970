// The rules that decide which integrations content may be tied to: the GUID
// check of a requested set and the auth-type rule, shared by the
// associations API and the deployment of bundles that name integrations.
#pragma once

#include <memory>
#include <vector>

#include "auth/oauth2/renderers.h"
#include "store/guid.h"
#include "util/errors.h"

namespace halyard::store {
class StatementRunner;
struct AppRecord;
}  // namespace halyard::store

namespace halyard::api::oauth::associations::helpers {

// "cannot assign 'Viewer' or 'OIDC Federation' integrations to content".
extern const Error ErrBadAuthType;
// "unexpected static content type".
extern const Error ErrStaticContent;

// In list order: 207 for a nil or reserved-variant GUID or one naming no
// integration, 1 for another store failure, 258 for a GUID seen earlier.
[[nodiscard]] Status EnforceValidOAuthIntegrationGuids(store::StatementRunner& db, const std::vector<store::GUID>& guids);

class AuthTypeEnforcer {
 public:
  virtual ~AuthTypeEnforcer() = default;
  // ErrStaticContent for static content; ErrBadAuthType for an OpenID
  // Connect Federation integration, or a Viewer one unless the content runs
  // in worker processes and is not open to everyone; the renderer's
  // failures unchanged.
  [[nodiscard]] virtual Status Enforce(const store::AppRecord& app, const std::vector<store::GUID>& guids) const = 0;
};

std::shared_ptr<const AuthTypeEnforcer> NewAuthTypeEnforcer(std::shared_ptr<const auth::oauth2::AuthTypeRenderer> renderer);

}  // namespace halyard::api::oauth::associations::helpers
