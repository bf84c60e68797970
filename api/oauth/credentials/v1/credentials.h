// The credential exchange, POST /__api__/v1/oauth/integrations/credentials:
// a form in the manner of token exchange that trades a session token of
// running content, or an outside ID token, for a credential of one
// integration associated with the content. Open to anonymous callers; the
// token names who asks.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "api/oauth/credentials/v1/vocabulary.h"
#include "api/router/invoker/invoker.h"
#include "auth/oauth2/auth_type.h"
#include "util/errors.h"

namespace halyard::api::permissions {
class PermissionChecker;
}
namespace halyard::store {
class Store;
}

namespace halyard::api::oauth::credentials::v1 {

using router::invoker::LayeredEndpointFactory;

// API error 252 when the subject type may not be used with an integration
// of the auth type (either being 0 refuses too).
[[nodiscard]] Status EnforceValidSubjectTokenTypeAuthTypeCombo(SubjectTokenType subject, auth::oauth2::AuthType authType);

// API error 249, naming the template and both types, when the integration's
// template cannot give the requested type to the subject type.
[[nodiscard]] Status EnforceValidSubjectRequestedTokenTypeCombo(std::string_view templateId, SubjectTokenType subject,
                                                                RequestedTokenType requested);

// Each request gets its own validators, handlers and ID-token verifier
// cache; the server key, server address and host signing key are read at
// that time.
LayeredEndpointFactory NewCredentialsFactory(std::shared_ptr<store::Store> store,
                                             std::shared_ptr<permissions::PermissionChecker> checker);

}  // namespace halyard::api::oauth::credentials::v1
