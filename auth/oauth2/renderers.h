// Render an integration by GUID: read its record, find its template and
// render the stored configuration, whole or only its auth type. Used by the
// API, the sign-in filter, the associations and deployment checks.
#pragma once

#include <memory>

#include "auth/oauth2/templates.h"
#include "store/guid.h"
#include "util/errors.h"

namespace halyard::store {
class Store;
}

namespace halyard::auth::oauth2 {

class IntegrationRenderer {
 public:
  virtual ~IntegrationRenderer() = default;
  // The store's errors (ErrNotFound for an unknown GUID) and
  // ErrorTemplateNotFound pass unchanged; callers make API errors of them.
  [[nodiscard]] virtual Result<OAuthTemplateRender> Render(const store::GUID& integration) const = 0;
};

class AuthTypeRenderer {
 public:
  virtual ~AuthTypeRenderer() = default;
  // The same lookups as IntegrationRenderer; no secret is opened.
  [[nodiscard]] virtual Result<AuthType> Render(const store::GUID& integration) const = 0;
};

std::shared_ptr<const IntegrationRenderer> NewIntegrationRenderer(
    std::shared_ptr<store::Store> store, std::shared_ptr<const OAuthTemplateStore> templates,
    std::shared_ptr<const keysmith::crypt::Decrypter> decrypter);
std::shared_ptr<const AuthTypeRenderer> NewAuthTypeRenderer(std::shared_ptr<store::Store> store,
                                                            std::shared_ptr<const OAuthTemplateStore> templates);

}  // namespace halyard::auth::oauth2
