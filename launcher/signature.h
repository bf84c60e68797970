// How the server proves its requests to the job launcher, shared by the
// signing client and our launcher's check: an RSA signature over the Date
// header, a line feed and the body, and the user-id cookie with its HMAC.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "util/errors.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace halyard::launcher {

using SystemTime = std::chrono::system_clock::time_point;

// An RSA key, private or public half.
class RSAKey {
 public:
  explicit RSAKey(EVP_PKEY* key) : key_(key) {}
  ~RSAKey();
  RSAKey(const RSAKey&) = delete;
  RSAKey& operator=(const RSAKey&) = delete;
  EVP_PKEY* get() const { return key_; }

 private:
  EVP_PKEY* key_;
};

// The first PEM block of pem as a PKCS#8 RSA private key: "no key found",
// "unsupported key type %q" (another label), "unable to parse private key:
// %s", "unexpected key type %s".
[[nodiscard]] Result<std::shared_ptr<RSAKey>> ParseRSAPrivateKey(std::string_view pem);
// A PEM public key ("-----BEGIN PUBLIC KEY-----").
[[nodiscard]] Result<std::shared_ptr<RSAKey>> ParseRSAPublicKey(std::string_view pem);

// The installation's signing key in path: a missing file is made with a new
// RSA 2048 key (PKCS#8 PEM, mode 0600) and its public half written beside
// it when publicPath is not empty; a file of another mode is refused
// ("launcher signing key file mode must be 0600: PATH").
[[nodiscard]] Result<std::string> LoadOrCreateSigningKey(const std::string& path, const std::string& publicPath = "");
// The public half of a private key, as PEM.
[[nodiscard]] Result<std::string> PublicKeyPEM(const RSAKey& key);

// t in the IMF-fixdate form: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHTTPDate(SystemTime t);
// The IMF-fixdate form read back; "invalid HTTP date %q".
[[nodiscard]] Result<SystemTime> ParseHTTPDate(std::string_view text);

// Standard base64 of RSASSA-PKCS1-v1_5 with SHA-256 over date, "\n", body.
[[nodiscard]] Result<std::string> SignMessage(const RSAKey& key, std::string_view date, std::string_view body);
// Whether signature verifies over date, "\n", body with the public key.
bool VerifyMessage(const RSAKey& key, std::string_view date, std::string_view body, std::string_view signature);

// The user-id cookie's value for user at t: user, expiry (t + 300 s) and the
// HMAC-SHA-256 of both keyed with key, each query-escaped with "%20" for a
// space, joined by "|".
std::string UserCookieValue(std::string_view user, std::string_view key, SystemTime t);
// The user a cookie value names, when its HMAC holds under key and its
// expiry has not passed at now.
[[nodiscard]] Result<std::string> VerifyUserCookie(std::string_view value, std::string_view key, SystemTime now);

}  // namespace halyard::launcher
