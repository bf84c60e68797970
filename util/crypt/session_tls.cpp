#include "util/crypt/session_tls.h"

#include <utility>

#include "util/fmt.h"

namespace halyard::util::crypt {
namespace {

class Provider final : public SessionTLSProvider {
 public:
  explicit Provider(std::shared_ptr<const CA> ca) : ca_(std::move(ca)) {}

  Result<SessionTLSTexts> Generate() const override {
    auto signed_ = ca_->Sign({std::string(kSessionServerName)}, {});
    if (!signed_) return Unexpected(Errorf("failed to sign TLS certificate %w", signed_.error()));
    auto key = signed_->key->MarshalECPrivateKeyPEM();
    if (!key) return Unexpected(Errorf("error marshaling private key: %w", key.error()));
    return SessionTLSTexts{std::move(*key), signed_->cert->PEM()};
  }

 private:
  std::shared_ptr<const CA> ca_;
};

class NoOpProvider final : public SessionTLSProvider {
 public:
  Result<SessionTLSTexts> Generate() const override { return SessionTLSTexts{}; }
};

}  // namespace

std::shared_ptr<const SessionTLSProvider> NewSessionTLSProvider(std::shared_ptr<const CA> ca) {
  return std::make_shared<const Provider>(std::move(ca));
}

std::shared_ptr<const SessionTLSProvider> NewNoOpSessionTLSProvider() {
  return std::make_shared<const NoOpProvider>();
}

}  // namespace halyard::util::crypt
