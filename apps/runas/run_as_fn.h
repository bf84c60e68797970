// The signature of the functions that say which Unix account a content
// process runs as for a given visitor; the authentication provider decides
// which one the server uses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/errors.h"

namespace halyard::store {
struct AppRecord;
class Store;
}

namespace halyard::apps::runas {

struct RunAs {
  // The account configured for the content.
  std::string ContentRunAs;
  // The account the process really runs as.
  std::string EffectiveRunAs;
  // EffectiveRunAs is the visitor's own account.
  bool IsCurrentUser = false;
};

// userId 0 means no visitor (scheduled renders, anonymous viewers).
using GetRunAsFn = std::function<Result<RunAs>(const store::AppRecord& app, int64_t userId)>;

// The providers' common rule: the item's own account while
// Applications.RunAsEnabled is on and it names one, else Applications.RunAs;
// never the visitor's. Reads the current configuration.
[[nodiscard]] Result<RunAs> GetRunAs(const store::AppRecord& app, int64_t userId);

// Whether the item may run as its visitor: Applications.RunAsCurrentUser
// is on, the item's own switch is set and its mode is an interactive
// application (never APIs, models, documents, static or proxied content).
bool AllowsRunAsCurrentUser(const store::AppRecord& app);

// The visitor's name-service account when the item may run as its visitor;
// a visitor without one runs as the item's account. Only other store
// failures are errors. The LDAP, SAML and OAuth2 functions are the same.
GetRunAsFn NewLDAPGetRunAs(std::shared_ptr<store::Store> store);
GetRunAsFn NewSAMLGetRunAs(std::shared_ptr<store::Store> store);
GetRunAsFn NewOAuth2GetRunAs(std::shared_ptr<store::Store> store);
// The Unix account named by the visitor's PAM provider key, when the item
// may run as its visitor: "Could not determine the Unix account for user
// %d; perhaps not a PAM account: %s" when the key names none.
GetRunAsFn NewPamGetRunAs(std::shared_ptr<store::Store> store);

// The function of the provider named exactly "pam", "ldap", "saml" or
// "oauth2"; GetRunAs for every other provider.
GetRunAsFn GetRunAsFactory(std::shared_ptr<store::Store> store, std::string_view provider);

// "_pam_uid_N": the host account of uid N ("could not look up Unix user by
// UID %s: %w"); "_pam_u_NAME": NAME as it stands; otherwise "provider key
// did not have the prefix _pam_u_".
[[nodiscard]] Result<std::string> getUnixUsernameFromProviderKey(std::string_view key);

}  // namespace halyard::apps::runas
