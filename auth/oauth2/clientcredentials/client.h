// The client-credentials grant of a Service Account integration: a token of
// the client's own, asked of the token endpoint anew on every call.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "auth/oauth2/tokenendpoint/token_endpoint.h"
#include "util/context.h"
#include "util/errors.h"

namespace halyard::auth::oauth2::clientcredentials {

struct Config {
  std::string ClientID;
  std::string ClientSecret;
  std::string TokenURL;
  std::vector<std::string> Scopes;
  tokenendpoint::AuthStyle AuthStyle = tokenendpoint::AuthStyle::InParams;
};

class Client {
 public:
  virtual ~Client() = default;
  // A fresh token; an OAuth error answer is a tokenendpoint::TokenError.
  [[nodiscard]] virtual Result<tokenendpoint::Token> Token(const Context& ctx) const = 0;
};

std::shared_ptr<const Client> NewDefaultClient(Config config);

}  // namespace halyard::auth::oauth2::clientcredentials
