#include "auth/oauth2/clientcredentials/client.h"

#include <utility>

namespace halyard::auth::oauth2::clientcredentials {

namespace {

class DefaultClient final : public Client {
 public:
  explicit DefaultClient(Config config) : config_(std::move(config)) {}

  Result<tokenendpoint::Token> Token(const Context& ctx) const override {
    const tokenendpoint::Endpoint endpoint{config_.ClientID, config_.ClientSecret, config_.TokenURL};
    return tokenendpoint::ClientCredentials(ctx, endpoint, config_.AuthStyle, config_.Scopes);
  }

 private:
  Config config_;
};

}  // namespace

std::shared_ptr<const Client> NewDefaultClient(Config config) {
  return std::make_shared<DefaultClient>(std::move(config));
}

}  // namespace halyard::auth::oauth2::clientcredentials
