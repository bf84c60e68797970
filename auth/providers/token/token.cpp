/*
 * Authenticates requests signed with a registered token's private key. The token header names a
 * stored record, whose public key must verify the signature over a canonical text rebuilt from the
 * request. A request without a usable token and signature yields no user and no error; an unknown
 * or inactive token or a failed signature yields one common refusal, while other store errors pass
 * through unchanged. The clock is injected and the allowed clock difference is read from the
 * configuration per request.
 */
#include "auth/providers/token/token.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cmath>
#include <ctime>

#include "api/api_error.h"
#include "config/configuration.h"
#include "locations/server_address.h"
#include "store/client_tokens.h"
#include "store/users.h"
#include "util/blocking.h"
#include "util/encoding.h"
#include "util/fmt.h"
#include "util/timefmt.h"
#include "util/url.h"

namespace halyard::auth::providers::token {

namespace {

Unexpected refused() { return Unexpected(api::NewApiUserError(30)); }

// Separates a lookup that found nothing, which becomes a refusal, from a store failure, which must
// stay visible as such.
bool isNotFound(const Error& err) {
  const api::ApiError* e = errors::As<api::ApiError>(err);
  return e != nullptr && e->Code == 4;
}

// OpenSSL queues errors per thread. This takes the oldest and clears the rest, so that a later
// failure on the thread does not report a stale one.
std::string opensslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Falls back to 15 minutes when no configuration is installed.
Duration allowedClockDifference() {
  auto cfg = config::Config();
  if (cfg) return cfg->Server.TokenAllowedClockDifference.Get();
  return std::chrono::minutes(15);
}

// Shared by AuthenticatedUser and MayCarryToken, so that both look for the same header.
constexpr util::HeaderName kTokenHeader = "X-Auth-Token";

}  // namespace

AuthProvider::AuthProvider(std::shared_ptr<baseprovider::DatabaseUsers> users, std::shared_ptr<store::Store> store,
                           std::shared_ptr<authcontext::PostLoginEnforcer> enforcer, Clock now)
    : ProviderBase(std::move(users), nullptr),
      store_(std::move(store)),
      enforcer_(std::move(enforcer)),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {}

authcontext::ProviderAttributes AuthProvider::Attributes() {
  authcontext::ProviderAttributes a;
  a.UsesHeaders = true;
  return a;
}

// Must reproduce the client's signed text byte for byte, such as
// "POST\n/pub/api/x\n<date>\n<checksum>"; a change in order or separators invalidates existing
// clients' signatures.
Result<std::string> AuthProvider::canonicalRequest(const authcontext::Request& r) const {
  std::string checksum = r.Header.Get("X-Content-Checksum");
  if (checksum.empty()) return Unexpected(Errorf("missing checksum header: %s", "X-Content-Checksum"));
  std::string date = r.Header.Get("Date");
  HY_TRY_ASSIGN(auto when, util::ParseHTTPTime(date));
  // The absolute value treats a client clock that is ahead like one that is behind. With a limit
  // of 15 minutes, 900 seconds passes and 901 fails.
  double diff = std::abs(std::chrono::duration<double>(now_() - when).count());
  double limit = std::chrono::duration<double>(std::chrono::nanoseconds(allowedClockDifference().ns)).count();
  if (diff > limit) {
    return Unexpected(errors::New(
        "The Date header of the HTTP request is too different from the system clock. Ensure client/server clocks "
        "are synced."));
  }
  // The client signs the path it sees, which may include a prefix this server does not get in the
  // request target. The path is therefore added to the server's outside address and read back from
  // the result; the query is left out.
  HY_TRY_ASSIGN(locations::ServerAddress address, locations::NewServerAddressFromRequest(r.Incoming()));
  HY_TRY_ASSIGN(util::URL target, util::ParseRequestURI(r.Target));
  HY_TRY_ASSIGN(util::URL outside, util::ParseURL(address.AddPath(target.Path)));
  return r.Method + "\n" + outside.Path + "\n" + date + "\n" + checksum;
}

Status AuthProvider::verifySignature(const std::string& publicKey, const std::string& signature,
                                     const authcontext::Request& r) const {
  auto der = util::Base64Decode(publicKey);
  if (!der) return Unexpected(Errorf("unable to decode public key %s: %s", publicKey, der.error().Message()));
  // d2i_PUBKEY advances the pointer it is given, so it gets this local copy.
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())),
                                                          EVP_PKEY_free);
  if (!key) return Unexpected(Errorf("unable to parse public key %s: %s", publicKey, opensslError()));
  // d2i_PUBKEY also accepts other key types, such as EC, for which the RSA padding below cannot be
  // set.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    const char* kind = EVP_PKEY_get0_type_name(key.get());
    return Unexpected(Errorf("expected RSA public key; got %s", std::string(kind ? kind : "unknown")));
  }
  auto canonical = canonicalRequest(r);
  if (!canonical) return Unexpected(Errorf("unable to sanitize request: %s", canonical.error().Message()));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Owned by ctx once initialised, so it is not freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  // Each step relies on the one before, and && stops at the first failure. The comparison with 1
  // matters because EVP_DigestVerify may return a negative value on error, which would count as
  // true.
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha1(), nullptr, key.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(canonical->data()), canonical->size()) == 1;
  if (!ok) {
    // A failed verification can leave entries in the thread's error queue that opensslError would
    // later report for another key.
    ERR_clear_error();
    return Unexpected(Errorf("invalid signature for request '%#v': %s", *canonical, "crypto/rsa: verification error"));
  }
  return Ok();
}

Result<std::optional<store::UserRecord>> AuthProvider::AuthenticatedUser(const authcontext::Request& r) {
  // Every request passes here and almost none carries a token: its header is
  // read in place and the signature decoded only when there is one.
  auto values = r.Header.Values(kTokenHeader);
  if (values.empty() || values.front().empty()) return std::optional<store::UserRecord>();
  const std::string& tokenText = values.front();
  auto signature = util::Base64Decode(r.Header.Get("X-Auth-Signature"));
  if (!signature || signature->empty()) return std::optional<store::UserRecord>();
  // The token's record is in the store, never read on the I/O thread.
  if (util::InNonBlockingScope()) return Unexpected(util::ErrWouldBlock);
  auto record = store::GetTokenByName(*store_, tokenText);
  if (!record) {
    if (isNotFound(record.error())) return refused();
    return Unexpected(record.error());
  }
  if (record->UserId == 0 || !record->Active) return refused();
  // If the use cannot be recorded, the request fails here with the store's error, before the
  // signature is looked at.
  HY_TRY(store::MarkTokenUse(*store_, record->Id));
  // The detailed reason is dropped in favour of the common refusal.
  if (!verifySignature(record->PublicKey, *signature, r)) return refused();
  HY_TRY_ASSIGN(store::UserRecord user, store::GetUserRecord(*store_, record->UserId));
  // Without an enforcer the stored user is accepted as it is.
  if (enforcer_) HY_TRY(enforcer_->Enforce(user));
  return std::optional<store::UserRecord>(std::move(user));
}

std::shared_ptr<AuthProvider> NewAuthProvider(std::shared_ptr<store::Store> store,
                                              std::shared_ptr<authcontext::PostLoginEnforcer> enforcer) {
  // The store is copied for both arguments, not moved, because their evaluation order is
  // unspecified and a move could leave the other one null.
  return std::make_shared<AuthProvider>(std::make_shared<baseprovider::DatabaseUsers>(store), store,
                                        std::move(enforcer));
}

// True does not promise a user: the signature may be missing or the token refused.
bool MayCarryToken(const util::Header& h) { return h.Has(kTokenHeader); }

}  // namespace halyard::auth::providers::token
