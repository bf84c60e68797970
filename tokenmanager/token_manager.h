// Short-lived tokens that stand for what the server knew about a requester
// when a page asked for one (headers, user, credentials, address), so that
// a later SockJS connection can exchange the token for that record.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "store/user_record.h"
#include "util/errors.h"
#include "util/http_header.h"
#include "util/value.h"

namespace halyard::tokenmanager {

// Credentials handed to a content process, as JSON.
class Credentials {
 public:
  virtual ~Credentials() = default;
  [[nodiscard]] virtual Result<std::string> JSON() const = 0;
};

// Credentials that already are JSON text.
class StringCredentials final : public Credentials {
 public:
  explicit StringCredentials(std::string json) : json_(std::move(json)) {}
  Result<std::string> JSON() const override { return json_; }

 private:
  std::string json_;
};

struct Payload {
  util::Header Header;
  // Absent for anonymous requesters.
  std::shared_ptr<const store::UserRecord> User;
  std::shared_ptr<const ::halyard::tokenmanager::Credentials> Credentials;
  std::string RemoteAddr;
};

// "No such token.": unknown or expired.
extern const Error ErrNoSuchToken;

class TokenManager {
 public:
  virtual ~TokenManager() = default;
  // A new token of 32 lower-case hex digits for payload, valid for the
  // manager's lifetime; fails only when the random source does.
  [[nodiscard]] virtual Result<std::string> Create(Payload payload) = 0;
  // The payload of a token that has not expired; a token may be retrieved
  // any number of times. ErrNoSuchToken otherwise.
  [[nodiscard]] virtual Result<Payload> Retrieve(std::string_view token) = 0;
  // Tokens held, expired ones not yet reaped included.
  virtual int Count() const = 0;
};

// The clock expirations are measured on; tests pass their own.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

// An empty manager whose tokens live for lifetime (Applications.TokenLifetime).
std::shared_ptr<TokenManager> NewTokenManager(Duration lifetime, Clock now = nullptr);

}  // namespace halyard::tokenmanager
