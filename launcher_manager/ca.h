// The private certificate authority of the managed launcher: made fresh in
// memory at every start, it issues the launcher's server certificate for the
// host name and writes the launcher's key and certificate and its own
// certificate (for the server's launcher client) into Launcher.ConfigDir.
// Its own key is never written anywhere.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "util/crypt/certificate.h"
#include "util/errors.h"

namespace halyard::launcher_manager {

// The organisation of both certificates' subjects.
inline constexpr std::string_view kOrganization = "Orvane Halyard";
inline constexpr std::string_view kKeyFile = "kelbrook-halyard-launcher.key";
inline constexpr std::string_view kCertFile = "kelbrook-halyard-launcher.cert";
inline constexpr std::string_view kCAFile = "kelbrook-halyard-launcher.ca";

// The paths writeFiles returns.
struct CertificateFiles {
  std::string key;
  std::string cert;
  std::string ca;
};

class DefaultRootCA {
 public:
  DefaultRootCA(std::shared_ptr<const util::crypt::PrivateKey> key,
                std::shared_ptr<const util::crypt::Certificate> cert, std::string dir, std::string owner)
      : caPrivateKey_(std::move(key)), caRootCert_(std::move(cert)), dir_(std::move(dir)), owner_(std::move(owner)) {}

  // A new RSA-2048 server key and certificate for commonName (also its one
  // DNS name), checked against this authority and written with it into the
  // directory (0600, given to the owner). A failed chain check writes
  // nothing: "failed to verify chain of trust: %s". Files opened or written
  // before a later failure stay as they are.
  [[nodiscard]] Result<CertificateFiles> NewSignedCertificate(const std::string& commonName) const;
  // Issues a server certificate for the DER certificate request (its
  // signature is not checked); the DER of the certificate and of the
  // authority's own.
  [[nodiscard]] Result<std::pair<std::string, std::string>> HandleCertificateRequest(std::string_view requestDER) const;

  const util::crypt::Certificate& RootCertificate() const { return *caRootCert_; }

 private:
  Result<CertificateFiles> writeFiles(const util::crypt::PrivateKey& key, const util::crypt::Certificate& cert) const;

  std::shared_ptr<const util::crypt::PrivateKey> caPrivateKey_;
  std::shared_ptr<const util::crypt::Certificate> caRootCert_;
  std::string dir_;
  std::string owner_;
};

// A new authority (RSA 2048, 128-bit random serial, 87,600 hours) whose
// files go to dir, given to the user owner.
[[nodiscard]] Result<std::unique_ptr<DefaultRootCA>> NewRootCA(std::string dir, std::string owner);

// Whether cert chains to root, the only trusted certificate, for server
// authentication now: "failed to verify chain of trust: %s".
[[nodiscard]] Status validateCertificate(const util::crypt::Certificate& cert, const util::crypt::Certificate& root);

}  // namespace halyard::launcher_manager
