// Variables that the OAuth integrations associated with a content item
// define for its processes; they travel sealed in the session payload.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "auth/oauth2/templates.h"
#include "util/errors.h"

namespace halyard::config {
class Configuration;
}
namespace halyard::keysmith::crypt {
class Decrypter;
}
namespace halyard::store {
class StatementRunner;
}

namespace halyard::job::capabilities {

class IntegrationEnvHelper {
 public:
  explicit IntegrationEnvHelper(std::shared_ptr<const auth::oauth2::OAuthTemplateStore> templates =
                                    auth::oauth2::BuiltInOAuthTemplateStore())
      : templates_(std::move(templates)) {}

  // Nothing in the engine edition or with OAuth integrations switched off.
  // Otherwise each associated integration in association order renders its
  // template; a later one's variable replaces an earlier one's.
  [[nodiscard]] Status Setup(const config::Configuration& cfg, store::StatementRunner& db,
                             const std::string& contentGUID, const keysmith::crypt::Decrypter& decrypter);
  const std::map<std::string, std::string>& Values() const { return values_; }

 private:
  std::shared_ptr<const auth::oauth2::OAuthTemplateStore> templates_;
  std::map<std::string, std::string> values_;
};

}  // namespace halyard::job::capabilities
