// The session certificate authority: a root that lives only in this
// process's memory, signs the leaf certificate of every content session and
// backs the client side that trusts that root alone. A no-op authority
// stands in when session TLS is off.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/crypt/certificate.h"
#include "util/crypt/transport.h"
#include "util/errors.h"

namespace halyard::util::crypt {

// The name in every session certificate and the name the client expects.
inline constexpr std::string_view kSessionServerName = "HALYARD_SESSION_CN";

// A freshly signed leaf: its new private key and its certificate.
struct SignedCertificate {
  std::shared_ptr<const PrivateKey> key;
  std::shared_ptr<const Certificate> cert;
};

// Read-only once made; Sign may run on many threads at once.
class CA {
 public:
  virtual ~CA() = default;
  // A new P-384 leaf for the names, valid from now for 2 years and 30 days.
  // The common name is the first domain, else the first IP address. Fails
  // with "must specify at least one domain name or IP address" or
  // "invalid IP address X".
  [[nodiscard]] virtual Result<SignedCertificate> Sign(
      const std::vector<std::string>& domains,
      const std::vector<std::string>& ipAddresses) const = 0;
  // The shared client configuration (null for the no-op authority); callers
  // must not change it.
  virtual std::shared_ptr<const TLSClientConfig> TLSConfig() const = 0;
  // The shared client transport (null for the no-op authority).
  virtual std::shared_ptr<const SessionTransport> Transport() const = 0;
};

// Makes the P-384 root (valid 100 years from now) and the client side.
[[nodiscard]] Result<std::shared_ptr<const CA>> NewCA();

// An authority that refuses to sign ("no-op CA does not support signing").
std::shared_ptr<const CA> NewNoOpCA();

}  // namespace halyard::util::crypt
