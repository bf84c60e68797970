// What a verified response means, checked by this package on the response
// bytes whatever the SAML library checked: one assertion, covered by a valid
// signature of an IdP key (its own or the Response's), issued by the IdP for
// this server's ACS URL and entity ID, in its validity window, answering one
// of the possible requests.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/errors.h"

namespace halyard::saml::sp {

// Tolerated difference between the IdP's clock and ours.
inline constexpr std::chrono::seconds kClockSkew{60};

struct ResponseChecks {
  std::string IdPEntityID;
  // Base64 DER bodies of the IdP's signing certificates.
  std::vector<std::string> IdPCertificates;
  std::string ACSURL;
  // The SP entity ID.
  std::string Audience;
  // InResponseTo must be one of them; "" admits unsolicited responses.
  std::vector<std::string> PossibleIDs;
  // Whether a signature may use rsa-sha1 or SHA-1 digests.
  bool AllowSHA1 = false;
  std::chrono::system_clock::time_point Now;
  // PEM of the SP key that decrypts an encrypted assertion; empty: an
  // encrypted assertion is refused. Never logged.
  std::string DecryptionKeyPEM;
};

struct VerifiedAssertion {
  std::string ID;
  bool HasNameID = false;
  std::string NameID;
  std::string NameIDFormat;
  // Of the first subject confirmation.
  std::string InResponseTo;
  // The earliest end of the assertion's validity.
  std::chrono::sys_seconds NotOnOrAfter{};
  // Every attribute in document order: its Name and values as written.
  std::vector<std::pair<std::string, std::vector<std::string>>> Attributes;
};

// Checks the decoded response document. The errors name the failed check
// ("bad status returned: %s" for a status other than success). Every
// signature present must verify; at least one of the response's and the
// assertion's must be there.
[[nodiscard]] Result<VerifiedAssertion> VerifyResponse(const ResponseChecks& checks, std::string_view xml);

}  // namespace halyard::saml::sp
