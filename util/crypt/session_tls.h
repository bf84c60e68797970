// Per-session key and certificate texts for the in-session helper, signed by
// the session certificate authority; a no-op provider stands in when session
// TLS is off.
#pragma once

#include <memory>
#include <string>

#include "util/crypt/ca.h"
#include "util/errors.h"

namespace halyard::util::crypt {

// PEM texts: an "EC PRIVATE KEY" block (SEC 1) and a "CERTIFICATE" block.
// Both empty means session TLS is off.
struct SessionTLSTexts {
  std::string sessionTLSKey;
  std::string sessionTLSCert;
};

class SessionTLSProvider {
 public:
  virtual ~SessionTLSProvider() = default;
  // A new key pair and certificate for the session name on every call.
  // Errors: "failed to sign TLS certificate ...",
  // "error marshaling private key: ...".
  [[nodiscard]] virtual Result<SessionTLSTexts> Generate() const = 0;
};

// A provider that signs with ca.
std::shared_ptr<const SessionTLSProvider> NewSessionTLSProvider(std::shared_ptr<const CA> ca);

// A provider that always returns two empty texts.
std::shared_ptr<const SessionTLSProvider> NewNoOpSessionTLSProvider();

}  // namespace halyard::util::crypt
