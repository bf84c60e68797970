// Registered clients of the authorisation server and the rules their
// redirect URIs must follow: loopback http URIs on any port, anything else
// only when an administrator listed it exactly, and never a fragment. A
// client's id is derived from its name and redirect URIs, so registering
// again finds the same client.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"
#include "util/errors.h"
#include "util/value.h"
#include "zqlog/logger.h"

namespace halyard::services::oauth_server {

// The editors' own callbacks, allowed without configuration.
extern const std::vector<std::string> kDefaultAllowedRedirectURIs;

struct Client {
  std::string ClientID;
  std::string ClientName;
  std::vector<std::string> RedirectURIs;
  std::chrono::system_clock::time_point CreatedAt{};

  // Whether uri may receive this client's codes: a registered URI exactly,
  // or a loopback one that differs from it only in port or query; never a
  // URI that UnsafeRedirectURI refuses, even one registered before that
  // rule.
  bool ValidateRedirectURI(std::string_view uri) const;
};

// Why uri may never receive a code, whatever was registered or configured:
// "Redirect URI must not include a fragment", or "Loopback redirect URI must
// use the http scheme" (a loopback host under javascript:, file: or data:
// would run or read the code in the browser). Empty when neither applies.
std::string_view UnsafeRedirectURI(std::string_view uri);

// Host "localhost", "127.0.0.1" or "::1", whatever the scheme.
bool IsLocalhostURI(std::string_view uri);
// uri equals an entry of allowed byte for byte.
bool IsAllowedNonLocalhostURI(std::string_view uri, const std::vector<std::string>& allowed);
// Both loopback with the same scheme, host and path; port, query and
// fragment aside.
bool IsLocalhostURIMatch(std::string_view registered, std::string_view provided);
// The entries that may be allowed, each refusal warned about.
std::vector<std::string> ValidateAllowedRedirectURIs(const std::vector<std::string>& list, zqlog::Logger& logger);
// uri without control characters, cut to max bytes with "..." after.
std::string SanitizeURIForError(std::string_view uri, size_t max);
// "mcp_" and 24 hex digits of SHA-256 over the name and the normalised,
// sorted URIs.
std::string GenerateClientID(std::string_view clientName, const std::vector<std::string>& redirectURIs);
// The SHA-256 digest of data, and the same as lowercase hex.
std::string Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);

class ClientRegistry {
 public:
  explicit ClientRegistry(std::shared_ptr<store::Store> db) : db_(std::move(db)) {}
  // The client of the id the name and URIs derive, stored if new; an
  // existing one is returned as stored.
  [[nodiscard]] Result<Client> Register(std::string_view clientName, const std::vector<std::string>& redirectURIs);
  // The client, or nothing when unknown or the store fails.
  std::optional<Client> Get(std::string_view clientId);

 private:
  std::shared_ptr<store::Store> db_;
};

}  // namespace halyard::services::oauth_server
