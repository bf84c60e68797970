// The one client of OAuth 2.0 token endpoints: the code, refresh and client
// credentials grants of the sign-in provider and of the integrations. Every
// request goes through httpclient/ within 30 s and 1 MiB, follows no
// redirect and skips the outbound address check (endpoints are the
// administrator's); SSL_CERT_FILE names extra roots when set.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"
#include "util/errors.h"
#include "util/url.h"
#include "util/value.h"

namespace halyard::httpclient {
struct Request;
}

namespace halyard::auth::oauth2::tokenendpoint {

inline constexpr std::chrono::milliseconds kTimeLimit{30000};
inline constexpr int64_t kMaxResponseBytes = 1 << 20;

// Bounds a request to an outside OAuth service: limit for connecting, the
// head and the whole, kMaxResponseBytes, no redirects, no outbound address
// check, and the roots SSL_CERT_FILE names when it is set.
void ApplyOutsideLimits(httpclient::Request& req, std::chrono::milliseconds limit = kTimeLimit);

// How the client proves itself to the endpoint.
enum class AuthStyle {
  InHeader,  // HTTP Basic with the form-escaped id and secret
  InParams,  // client_id and client_secret in the form
};

struct Endpoint {
  std::string ClientID;
  std::string ClientSecret;
  std::string TokenURL;
};

// A token answer.
struct Token {
  std::string AccessToken;
  std::string TokenType;
  std::string RefreshToken;
  // From expires_in; none when the answer gave no lifetime.
  std::optional<std::chrono::system_clock::time_point> Expiry;
  // The answer's "id_token" as sent (a text, or another JSON kind as nil);
  // none when absent.
  std::optional<Value> IDToken;
};

// An answer outside 2xx: its status and, for an OAuth error answer, the
// error code and description. Its text is "token endpoint %s: HTTP status
// %d: %s" with the code (and ": description") or the body's start.
class TokenError final : public ErrorDetail {
 public:
  TokenError(std::string url, int status, std::string code, std::string description, std::string bodyStart)
      : URL(std::move(url)),
        Status(status),
        Code(std::move(code)),
        Description(std::move(description)),
        bodyStart_(std::move(bodyStart)) {}
  std::string Message() const override;

  std::string URL;
  int Status;
  // Empty when the answer was not an OAuth error object.
  std::string Code;
  std::string Description;

 private:
  std::string bodyStart_;
};

// POSTs form plus the client's credentials in the given style. A 2xx answer
// without an access token, or that is not a JSON object, is a plain error.
[[nodiscard]] Result<Token> RequestToken(const Context& ctx, const Endpoint& endpoint, AuthStyle style,
                                         util::QueryArgs form);

// The grants. Refresh keeps refreshToken when the answer omits a new one.
[[nodiscard]] Result<Token> ExchangeCode(const Context& ctx, const Endpoint& endpoint, AuthStyle style,
                                         const std::string& code, const std::string& redirectURL,
                                         const std::string& verifier);
[[nodiscard]] Result<Token> Refresh(const Context& ctx, const Endpoint& endpoint, AuthStyle style,
                                    const std::string& refreshToken);
// Scopes space-joined, left out when empty.
[[nodiscard]] Result<Token> ClientCredentials(const Context& ctx, const Endpoint& endpoint, AuthStyle style,
                                              const std::vector<std::string>& scopes);

// base64url(SHA-256(verifier)) without padding, the S256 code challenge.
std::string S256Challenge(std::string_view verifier);

}  // namespace halyard::auth::oauth2::tokenendpoint
