#include "services/oauth_server/oauth_server.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>

#include "api/api_error.h"
#include "auditing/audit.h"
#include "auth/session/filters.h"
#include "httpclient/httpclient.h"
#include "services/oauth_server/clients.h"
#include "services/oauth_server/rate_limiter.h"
#include "store/apikeys.h"
#include "store/errors.h"
#include "store/identity_config.h"
#include "store/oauth_server.h"
#include "store/users.h"
#include "util/client_address.h"
#include "util/encoding.h"
#include "util/json.h"
#include "util/nlohmann_json.h"
#include "util/random.h"
#include "util/url.h"

namespace halyard::services::oauth_server {
namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view kRegistrationActor = "OAuth server dynamic client registration";
constexpr size_t kMaxBody = 64 * 1024;
constexpr auto kCodeLifetime = std::chrono::minutes(5);
constexpr auto kRefreshLifetime = std::chrono::hours(24 * 30);
constexpr int kAccessTokenSeconds = 3600;
constexpr std::string_view kAccessTokenNamePrefix = "OAuth Client: ";

// The grant a code starts: its tokens carry the code's digest, so a reused
// code finds them without a row of its own.
std::string grantOfCode(std::string_view code) { return Sha256Hex(code); }

// What a token request came to inside its transaction: a refusal, or the new
// pair. The failure audit is written once the transaction has ended.
struct grantReply {
  int status = 200;
  std::string error, description, auditReason;
  std::string accessToken, refreshToken;
};

grantReply refusal(int status, std::string_view error, std::string_view description,
                   std::string_view auditReason = {}) {
  grantReply r;
  r.status = status;
  r.error = error;
  r.description = description;
  r.auditReason = auditReason;
  return r;
}

// Whether a token presented for revocation was found, and whose it is.
enum class tokenMatch { kUnknown, kOtherClient, kRevoked };

// Revocations whose access-token look-up needs a bcrypt (a token issued
// before their digests were kept, sharing its last characters with a
// presented one) that may run at once: the endpoint needs no secret, so
// without a bound strangers would choose how many cores hash. Every other
// token is found by its digest, outside the bound.
constexpr int kRevocationChecksAtOnce = 1;

// One of kRevocationChecksAtOnce places, or none when all are taken.
class checkPlace {
 public:
  explicit checkPlace(std::atomic<int>& running) : running_(running) {
    taken_ = running_.fetch_add(1, std::memory_order_acq_rel) < kRevocationChecksAtOnce;
    if (!taken_) running_.fetch_sub(1, std::memory_order_acq_rel);
  }
  checkPlace(const checkPlace&) = delete;
  checkPlace& operator=(const checkPlace&) = delete;
  ~checkPlace() {
    if (taken_) running_.fetch_sub(1, std::memory_order_acq_rel);
  }
  bool Taken() const { return taken_; }

 private:
  std::atomic<int>& running_;
  bool taken_ = false;
};

// The failed-authentication hold counted from began, when it has not
// passed: the API's key check holds a wrong key's reply the same way, so
// that guesses cost their sender time and the server no thread.
std::optional<std::chrono::steady_clock::time_point> refusalHold(std::chrono::steady_clock::time_point began) {
  const auto steadyNow = std::chrono::steady_clock::now();
  const auto now = std::chrono::system_clock::now();
  const auto since = std::chrono::duration_cast<std::chrono::system_clock::duration>(steadyNow - began);
  auto until = auth::session::FailedAuthHold(now - since, now);
  if (!until) return std::nullopt;
  return steadyNow + std::chrono::duration_cast<std::chrono::steady_clock::duration>(*until - now);
}

void writeJSON(http::ResponseWriter& w, int status, const json& body) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(util::MarshalJSON(body));
}

void oauthError(http::ResponseWriter& w, int status, std::string_view code, std::string_view description) {
  writeJSON(w, status, json{{"error", code}, {"error_description", description}});
}

void redirect(http::ResponseWriter& w, const std::string& location) {
  w.Header().Set("Location", location);
  w.WriteHeader(302);
}

// The redirect URI with params set over its own query, which is encoded
// again sorted by name.
Result<std::string> withQuery(std::string_view uri, const std::vector<std::pair<std::string, std::string>>& params) {
  HY_TRY_ASSIGN(util::URL u, util::ParseURL(uri));
  util::QueryArgs args = util::ParseQuery(u.RawQuery).value_or(util::QueryArgs{});
  for (const auto& [name, value] : params) args[name] = {value};
  u.RawQuery = util::EncodeQuery(args);
  return u.String();
}

void redirectWithError(http::ResponseWriter& w, const std::string& redirectURI, const std::string& state,
                       std::string_view code, std::string_view description) {
  if (redirectURI.empty()) {
    oauthError(w, 400, code, description);
    return;
  }
  std::vector<std::pair<std::string, std::string>> params{{"error", std::string(code)},
                                                          {"error_description", std::string(description)}};
  if (!state.empty()) params.emplace_back("state", state);
  auto to = withQuery(redirectURI, params);
  if (!to) {
    oauthError(w, 400, "invalid_request", "Invalid redirect_uri");
    return;
  }
  redirect(w, *to);
}

Result<std::string> randomHex32() {
  HY_TRY_ASSIGN(std::string bytes, util::CryptoRandomBytes(32));
  return util::HexEncode(bytes);
}

// The request's form: the body's fields first, the query's where the body
// has none of the name.
Result<util::QueryArgs> readForm(http::Request& r) {
  util::QueryArgs form;
  if (r.body) {
    HY_TRY_ASSIGN(std::string body, httpclient::ReadAll(r.Body(), kMaxBody + 1));
    if (body.size() > kMaxBody) return Unexpected(errors::New("request body too large"));
    HY_TRY_ASSIGN(form, util::ParseQuery(body));
  }
  if (auto query = util::ParseQuery(r.URL.RawQuery)) {
    for (auto& [name, values] : *query) form.try_emplace(name, std::move(values));
  }
  return form;
}

std::string first(const util::QueryArgs& args, const std::string& name) {
  auto it = args.find(name);
  return it == args.end() || it->second.empty() ? std::string() : it->second.front();
}

// The registration's name and redirect URIs from a JSON body of at most
// kMaxBody bytes; other members are ignored.
bool readRegistration(http::Request& r, std::string& name, std::vector<std::string>& uris) {
  if (!r.body) return false;
  auto body = httpclient::ReadAll(r.Body(), kMaxBody + 1);
  if (!body || body->size() > kMaxBody) return false;
  auto parsed = util::ParseJSON(*body);
  if (!parsed || !parsed->is_object()) return false;
  try {
    if (auto it = parsed->find("client_name"); it != parsed->end() && !it->is_null()) name = it->get<std::string>();
    if (auto it = parsed->find("redirect_uris"); it != parsed->end() && !it->is_null()) {
      uris = it->get<std::vector<std::string>>();
    }
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  return true;
}

class authCodeHelper {
 public:
  explicit authCodeHelper(std::shared_ptr<store::Store> db) : db_(std::move(db)) {}

  Result<std::string> Create(const std::string& userGuid, const std::string& clientId, const std::string& redirectURI,
                             const std::string& challenge) {
    HY_TRY_ASSIGN(std::string code, randomHex32());
    store::OAuthAuthorizationCodeRecord rec;
    rec.Code = code;
    rec.UserGuid = userGuid;
    rec.ClientID = clientId;
    rec.RedirectURI = redirectURI;
    rec.CodeChallenge = challenge;
    rec.ExpiresAt = store::IdentityNow() + kCodeLifetime;
    HY_TRY(store::CreateOAuthAuthorizationCode(*db_, rec));
    return code;
  }

  // The code's record, spent whatever the caller finds in it; db may be a
  // transaction.
  static Result<store::OAuthAuthorizationCodeRecord> Consume(store::StatementRunner& db, std::string_view code) {
    auto rec = store::ConsumeOAuthAuthorizationCode(db, code);
    if (!rec && errors::Is(rec.error(), store::ErrorNotFound)) {
      return Unexpected(errors::New("invalid authorization code"));
    }
    return rec;
  }

 private:
  std::shared_ptr<store::Store> db_;
};

class oauthServer final : public Service, public std::enable_shared_from_this<oauthServer> {
 public:
  oauthServer(const Context& ctx, std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<store::Store> db,
              Options o)
      : logger_(std::move(logger)),
        db_(db),
        registry_(db),
        codes_(db),
        limiter_(NewRateLimiter(ctx)),
        allowed_(allowedList(o, *logger_)) {
    std::string base = o.serverURL;
    if (base.ends_with("/")) base.pop_back();
    const std::string prefix = base + "/oauth/v1";
    base_ = base;
    metadata_ = util::MarshalJSON(json{
        {"issuer", base},
        {"authorization_endpoint", prefix + "/authorize"},
        {"token_endpoint", prefix + "/token"},
        {"registration_endpoint", prefix + "/register"},
        {"revocation_endpoint", prefix + "/revoke"},
        {"response_types_supported", {"code"}},
        {"grant_types_supported", {"authorization_code", "refresh_token"}},
        {"code_challenge_methods_supported", {"S256"}},
        {"token_endpoint_auth_methods_supported", {"none"}},
        // Without it a client would assume client_secret_basic.
        {"revocation_endpoint_auth_methods_supported", {"none"}},
    });
    resource_ = util::MarshalJSON(json{
        {"resource", base},
        {"authorization_servers", {base}},
        {"bearer_methods_supported", {"header"}},
    });
  }

  bool CanHandle(const http::Request& r, const RequestEnv&) override {
    // Views: every request is offered here, and a view compares lengths
    // before bytes.
    const std::string_view p = r.URL.Path;
    return p == "/.well-known/oauth-authorization-server" || p == "/.well-known/oauth-protected-resource" ||
           p == "/oauth/v1" || p.starts_with("/oauth/v1/");
  }

  Status Authorize(http::Request&, RequestEnv&) override { return Ok(); }

  Status HandleRequest(http::ResponseWriter& w, http::Request& r, RequestEnv& env) override {
    // The recovery step: a failure below is this request's 500, never the
    // server's.
    try {
      if (Status st = route(w, r, &env); !st) {
        logger_->Errorf("%s to %s caused an error: %s", r.Method, r.URL.Path, st.error().Message());
        oauthError(w, 500, "server_error", "Internal server error");
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "oauth server: panic serving %s %s: %s\n", r.Method.c_str(), r.URL.Path.c_str(), e.what());
      oauthError(w, 500, "server_error", "Internal server error");
    }
    return Ok();
  }

 private:
  static std::vector<std::string> allowedList(const Options& o, zqlog::Logger& logger) {
    std::vector<std::string> all = kDefaultAllowedRedirectURIs;
    all.insert(all.end(), o.allowedRedirectURIs.begin(), o.allowedRedirectURIs.end());
    return ValidateAllowedRedirectURIs(all, logger);
  }

  // Handlers return an error only before writing anything.
  Status route(http::ResponseWriter& w, http::Request& r, RequestEnv* env) {
    const std::string& p = r.URL.Path;
    if (r.Method == "GET" && p == "/.well-known/oauth-authorization-server") return document(w, metadata_);
    if (r.Method == "GET" && p == "/.well-known/oauth-protected-resource") return document(w, resource_);
    if (r.Method == "POST" && p == "/oauth/v1/register") {
      const std::string peer = PeerIP(std::string(util::ClientAddress(r.RemoteAddr, r.Header)));
      if (!peer.empty() && !limiter_->AllowRegistration(peer)) {
        w.Header().Set("Retry-After", "60");
        oauthError(w, 429, "rate_limit_exceeded", "Too many registration requests. Please try again later.");
        return Ok();
      }
      return registerClient(w, r);
    }
    if (r.Method == "GET" && p == "/oauth/v1/authorize") return authorize(w, r, env);
    if (r.Method == "POST" && p == "/oauth/v1/token") return token(w, r);
    if (r.Method == "POST" && p == "/oauth/v1/revoke") return revoke(w, r);
    w.Header().Set("Content-Type", "text/plain");
    w.WriteHeader(404);
    (void)w.Write("404 page not found");
    return Ok();
  }

  static Status document(http::ResponseWriter& w, const std::string& body) {
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write(body);
    return Ok();
  }

  Status registerClient(http::ResponseWriter& w, http::Request& r) {
    std::string name;
    std::vector<std::string> uris;
    if (!readRegistration(r, name, uris)) {
      oauthError(w, 400, "invalid_request", "Invalid JSON request body");
      return Ok();
    }
    if (uris.empty()) {
      oauthError(w, 400, "invalid_redirect_uri", "At least one redirect_uri is required");
      return Ok();
    }
    for (const std::string& uri : uris) {
      if (std::string_view unsafe = UnsafeRedirectURI(uri); !unsafe.empty()) {
        oauthError(w, 400, "invalid_redirect_uri", std::string(unsafe) + ": " + SanitizeURIForError(uri, 60));
        return Ok();
      }
      if (IsLocalhostURI(uri) || IsAllowedNonLocalhostURI(uri, allowed_)) continue;
      oauthError(w, 400, "invalid_redirect_uri",
                 "Redirect URI not allowed: " + SanitizeURIForError(uri, 60) +
                     ". Only localhost redirect URIs are allowed by default. Configure "
                     "Server.OAuthAllowedRedirectURI to allow additional URIs.");
      return Ok();
    }
    auto client = registry_.Register(name, uris);
    if (!client) {
      logger_->Errorf("OAuth client registration failed: %s", client.error().Message());
      oauthError(w, 500, "server_error", "Failed to register client");
      return Ok();
    }
    if (auto rec = store::GetOAuthClient(*db_, client->ClientID)) {
      const std::string description =
          client->ClientName.empty() ? client->ClientID : client->ClientName + " (" + client->ClientID + ")";
      auditing::AuditBySystem(*db_, store::AuditActorSystem{std::string(kRegistrationActor)},
                              store::AuditAction::OauthServerClientRegister, store::AuditObjects{{"object", &*rec}},
                              description);
    }
    writeJSON(w, 201,
              json{{"client_id", client->ClientID},
                   {"client_name", client->ClientName},
                   {"redirect_uris", client->RedirectURIs},
                   {"client_id_issued_at",
                    std::chrono::duration_cast<std::chrono::seconds>(client->CreatedAt.time_since_epoch()).count()}});
    return Ok();
  }

  Status authorize(http::ResponseWriter& w, http::Request& r, RequestEnv* env) {
    if (env == nullptr) {
      oauthError(w, 500, "server_error", "Request environment not available");
      return Ok();
    }
    const util::QueryArgs q = util::ParseQuery(r.URL.RawQuery).value_or(util::QueryArgs{});
    const std::string responseType = first(q, "response_type"), clientId = first(q, "client_id"),
                      redirectURI = first(q, "redirect_uri"), state = first(q, "state"),
                      challenge = first(q, "code_challenge"), method = first(q, "code_challenge_method");
    if (responseType.empty() || clientId.empty() || redirectURI.empty() || state.empty() || challenge.empty() ||
        method.empty()) {
      oauthError(w, 400, "invalid_request", "Missing or invalid parameters");
      return Ok();
    }
    auto client = registry_.Get(clientId);
    if (!client) {
      oauthError(w, 400, "invalid_client", "Unknown client_id");
      return Ok();
    }
    if (!client->ValidateRedirectURI(redirectURI)) {
      oauthError(w, 400, "invalid_request", "Invalid redirect_uri for this client");
      return Ok();
    }
    if (responseType != "code") {
      redirectWithError(w, redirectURI, state, "unsupported_response_type", "Only the 'code' response type is supported");
      return Ok();
    }
    if (method != "S256") {
      redirectWithError(w, redirectURI, state, "invalid_request", "Only the S256 code challenge method is supported");
      return Ok();
    }
    const store::UserRecord* user = env->User();
    if (user == nullptr) {
      redirect(w, "/__login__?url=" + util::QueryEscape(base_ + "/oauth/v1/authorize?" + r.URL.RawQuery));
      return Ok();
    }
    auto code = codes_.Create(user->Guid.String(), clientId, redirectURI, challenge);
    if (!code) {
      logger_->Errorf("OAuth authorization code not stored: %s", code.error().Message());
      redirectWithError(w, redirectURI, state, "server_error", "Failed to generate authorization code");
      return Ok();
    }
    auditing::AuditByUser(*db_, *user, store::AuditAction::OauthServerAuthorize, store::AuditObjects{},
                          user->AuditDisplayName(), clientId);
    auto to = withQuery(redirectURI, {{"code", *code}, {"state", state}});
    if (!to) {
      oauthError(w, 400, "invalid_request", "Invalid redirect_uri");
      return Ok();
    }
    redirect(w, *to);
    return Ok();
  }

  Status token(http::ResponseWriter& w, http::Request& r) {
    auto form = readForm(r);
    const std::string grant = form ? first(*form, "grant_type") : std::string();
    if (grant.empty()) {
      oauthError(w, 400, "invalid_request", "Invalid request parameters");
      return Ok();
    }
    if (grant == "authorization_code") return codeGrant(w, *form);
    if (grant == "refresh_token") return refreshGrant(w, *form);
    oauthError(w, 400, "unsupported_grant_type", "Only authorization_code and refresh_token grant types are supported");
    return Ok();
  }

  void auditTokenFailure(const std::string& clientId, std::string_view reason) {
    auditing::AuditBySystem(*db_, store::AuditActorSystem{std::string(kRegistrationActor)},
                            store::AuditAction::OauthServerTokenFailure, store::AuditObjects{}, clientId,
                            std::string(reason));
  }

  // Redeeming a code and issuing its tokens share one transaction, as do
  // spending a refresh token and issuing the next pair: a second use of
  // either waits for the first to commit, so the revocation it sets off
  // always finds the tokens the first issued.
  Status codeGrant(http::ResponseWriter& w, const util::QueryArgs& form) {
    const std::string code = first(form, "code"), verifier = first(form, "code_verifier"),
                      clientId = first(form, "client_id"), redirectURI = first(form, "redirect_uri");
    if (code.empty()) return invalid(w, "invalid_request", "Missing code parameter");
    if (verifier.empty()) return invalid(w, "invalid_request", "Missing code_verifier parameter");
    if (clientId.empty()) return invalid(w, "invalid_request", "Missing client_id parameter");
    grantReply out;
    Status st = store::InNewTransaction(*db_, [&](store::Store& tx) -> Status {
      auto rec = authCodeHelper::Consume(tx, code);
      if (!rec) {
        out = refusal(400, "invalid_grant", "Invalid or expired authorization code");
        // Redeemed before: the tokens issued from it may be in the wrong
        // hands, whoever redeemed it first.
        auto spent = store::GetOAuthAuthorizationCode(tx, code);
        if (!spent || !spent->ConsumedAt.Valid) return Ok();
        out.auditReason = "authorization_code_reuse";
        return store::RevokeOAuthGrant(tx, grantOfCode(code));
      }
      if (clientId != rec->ClientID) {
        out = refusal(400, "invalid_grant", "Client ID mismatch", "client_id_mismatch");
        return Ok();
      }
      if (!redirectURI.empty() && redirectURI != rec->RedirectURI) {
        out = refusal(400, "invalid_grant", "Redirect URI mismatch");
        return Ok();
      }
      if (!VerifyPKCE(verifier, rec->CodeChallenge)) {
        out = refusal(400, "invalid_grant", "Invalid code_verifier", "code_verifier_mismatch");
        return Ok();
      }
      if (!store::GetOAuthClient(tx, clientId)) {
        out = refusal(400, "invalid_client", "Unknown client");
        return Ok();
      }
      auto guid = store::GUIDFromString(rec->UserGuid);
      if (!guid) {
        out = refusal(500, "server_error", "Invalid user identifier");
        return Ok();
      }
      auto user = store::GetUserByGuid(tx, *guid);
      if (!user) {
        out = refusal(400, "invalid_grant", "User not found");
        return Ok();
      }
      return issue(tx, out, clientId, *user, grantOfCode(code));
    });
    return reply(w, clientId, st, out);
  }

  Status refreshGrant(http::ResponseWriter& w, const util::QueryArgs& form) {
    const std::string presented = first(form, "refresh_token"), clientId = first(form, "client_id");
    if (presented.empty()) return invalid(w, "invalid_request", "Missing refresh_token parameter");
    if (clientId.empty()) return invalid(w, "invalid_request", "Missing client_id parameter");
    if (!registry_.Get(clientId)) return invalid(w, "invalid_client", "Unknown client");
    const std::string hash = Sha256Hex(presented);
    grantReply out;
    Status st = store::InNewTransaction(*db_, [&](store::Store& tx) -> Status {
      auto stored = store::GetOAuthRefreshTokenByHash(tx, hash);
      if (!stored) {
        out = refusal(400, "invalid_grant", "Invalid refresh token", "refresh_token_reuse");
        return Ok();
      }
      if (stored->ClientID != clientId) {
        out = refusal(400, "invalid_grant", "Refresh token was not issued to this client");
        return Ok();
      }
      if (stored->SpentAt.Valid) return replayed(tx, *stored, out);
      if (store::IdentityNow() > stored->ExpiresAt) {
        if (Status del = store::DeleteOAuthRefreshToken(tx, stored->Id); !del) {
          logger_->Errorf("Failed to delete expired OAuth refresh token %d: %s", stored->Id, del.error().Message());
        }
        out = refusal(400, "invalid_grant", "Refresh token has expired");
        return Ok();
      }
      auto user = store::GetUserRecord(tx, stored->UserID);
      if (!user) {
        if (Status del = store::DeleteOAuthRefreshToken(tx, stored->Id); !del) {
          logger_->Errorf("Failed to delete OAuth refresh token %d for missing user: %s", stored->Id,
                          del.error().Message());
        }
        out = refusal(400, "invalid_grant", "User not found");
        return Ok();
      }
      // Marked spent in one statement: of two refreshes at once only one
      // finds it unspent, and the other is a replay.
      auto taken = store::ConsumeOAuthRefreshToken(tx, hash);
      if (!taken) {
        if (errors::Is(taken.error(), store::ErrorNotFound)) return replayed(tx, *stored, out);
        out = refusal(500, "server_error", "Failed to invalidate old refresh token");
        return Ok();
      }
      return issue(tx, out, clientId, *user, stored->GrantID);
    });
    return reply(w, clientId, st, out);
  }

  // A spent refresh token presented again: whoever presents it, the grant
  // is revoked, the newer tokens the rightful client holds included.
  static Status replayed(store::Store& tx, const store::OAuthRefreshTokenRecord& spent, grantReply& out) {
    out = refusal(400, "invalid_grant", "Invalid refresh token", "refresh_token_reuse");
    return store::RevokeOAuthGrant(tx, spent.GrantID);
  }

  // The reply of a grant once its transaction has ended: the tokens only
  // when it committed.
  Status reply(http::ResponseWriter& w, const std::string& clientId, const Status& st, const grantReply& out) {
    if (!out.auditReason.empty()) auditTokenFailure(clientId, out.auditReason);
    if (!st && out.status != 500) return st;
    if (out.status != 200) {
      oauthError(w, out.status, out.error, out.description);
      return Ok();
    }
    if (Status used = store::UpdateOAuthClientLastUsed(*db_, clientId); !used) {
      logger_->Errorf("Failed to update OAuth client last_used_at: %s", used.error().Message());
    }
    w.Header().Set("Cache-Control", "no-store");
    writeJSON(w, 200,
              json{{"access_token", out.accessToken},
                   {"token_type", "Bearer"},
                   {"expires_in", kAccessTokenSeconds},
                   {"refresh_token", out.refreshToken}});
    return Ok();
  }

  static Status invalid(http::ResponseWriter& w, std::string_view code, std::string_view description) {
    oauthError(w, 400, code, description);
    return Ok();
  }

  // A new access token and refresh token of the grant for user through
  // client, written through tx. A failure sets the reply and rolls back, so
  // no token of a failed request is left behind.
  Status issue(store::Store& tx, grantReply& out, const std::string& clientId, const store::UserRecord& user,
               const std::string& grantId) {
    store::APIKeyRecord key;
    key.Name = std::string(kAccessTokenNamePrefix) + clientId;
    key.UserId = user.Id;
    key.Type = store::APIKeyTypeEphemeral;
    key.UserRole = user.UserRole;
    // With its digest, in the same transaction: its revocation finds it
    // without a bcrypt, whatever server made it and whenever.
    Status stored = store::CreateKey(tx, key);
    if (stored) stored = store::CreateOAuthAccessToken(tx, key.Id.Int64(), Sha256Hex(key.Key));
    if (!stored) {
      logger_->Errorf("OAuth access token not stored: %s", stored.error().Message());
      out = refusal(500, "server_error", "Failed to generate access token");
      return stored;
    }
    auto refresh = newRefreshToken(tx, user.Id, clientId, grantId, key.Id.Int64());
    if (!refresh) {
      logger_->Errorf("OAuth refresh token not stored: %s", refresh.error().Message());
      out = refusal(500, "server_error", "Failed to generate refresh token");
      return Unexpected(refresh.error());
    }
    out = grantReply{};
    out.accessToken = key.Key;
    out.refreshToken = *refresh;
    return Ok();
  }

  static Result<std::string> newRefreshToken(store::Store& tx, int64_t userId, const std::string& clientId,
                                             const std::string& grantId, int64_t accessKeyId) {
    HY_TRY_ASSIGN(std::string token, randomHex32());
    store::OAuthRefreshTokenRecord rec;
    rec.TokenHash = Sha256Hex(token);
    rec.UserID = userId;
    rec.ClientID = clientId;
    rec.ExpiresAt = store::IdentityNow() + kRefreshLifetime;
    rec.GrantID = grantId;
    rec.AccessKeyID = store::NullInt64{accessKeyId, true};
    HY_TRY(store::CreateOAuthRefreshToken(tx, rec));
    return token;
  }

  // Token revocation (RFC 7009) for the client that presents its id, as the
  // token endpoint authenticates it. A refresh token takes its whole grant
  // along, an access token goes alone; a token this server did not issue
  // through OAuth, or does not know, is answered 200 and left as it is. Both
  // kinds are found by their digests; only a presented token that shares its
  // last characters with an access token issued before digests were kept
  // needs a bcrypt. A request that revoked nothing after a look-up is
  // answered after the failed-authentication hold; one whose bcrypt finds
  // every check place taken is refused with 503 (the client keeps the token
  // and tries again) after it.
  Status revoke(http::ResponseWriter& w, http::Request& r) {
    const auto began =
        r.Received == std::chrono::steady_clock::time_point{} ? std::chrono::steady_clock::now() : r.Received;
    auto form = readForm(r);
    if (!form) return invalid(w, "invalid_request", "Invalid request parameters");
    const std::string token = first(*form, "token"), clientId = first(*form, "client_id");
    if (token.empty()) return invalid(w, "invalid_request", "Missing token parameter");
    if (clientId.empty()) return invalid(w, "invalid_request", "Missing client_id parameter");
    if (!registry_.Get(clientId)) return invalid(w, "invalid_client", "Unknown client");
    const auto refused = [&] {
      if (auto hold = refusalHold(began)) w.HoldUntil(*hold);
    };
    // The hint only orders the look-ups: an unknown one is ignored.
    const bool accessFirst = first(*form, "token_type_hint") == "access_token";
    tokenMatch found = tokenMatch::kUnknown;
    std::chrono::nanoseconds pause{0};
    for (bool access : {accessFirst, !accessFirst}) {
      if (access) {
        HY_TRY_ASSIGN(found, revokeDigestedAccessToken(token, clientId));
        if (found != tokenMatch::kUnknown) break;
        HY_TRY_ASSIGN(bool undigested,
                      store::HasUndigestedOAuthAccessKey(*db_, token, kAccessTokenNamePrefix));
        if (!undigested) continue;
        checkPlace place(checking_);
        if (!place.Taken()) {
          refused();
          w.Header().Set("Retry-After", "5");
          oauthError(w, 503, "temporarily_unavailable", "Too many token revocations at once; try again later");
          return Ok();
        }
        HY_TRY_ASSIGN(found, revokeAccessToken(token, clientId, &pause));
      } else {
        HY_TRY_ASSIGN(found, revokeRefreshToken(token, clientId));
      }
      if (found != tokenMatch::kUnknown) break;
    }
    if (found == tokenMatch::kOtherClient) {
      refused();
      return invalid(w, "invalid_grant", "Token was not issued to this client");
    }
    if (found == tokenMatch::kUnknown) {
      refused();
    } else if (pause.count() > 0) {
      // A key proven before is answered from memory and owes one check's
      // time, held rather than slept.
      w.HoldUntil(began + std::chrono::duration_cast<std::chrono::steady_clock::duration>(pause));
    }
    w.Header().Set("Cache-Control", "no-store");
    w.WriteHeader(200);
    return Ok();
  }

  Result<tokenMatch> revokeRefreshToken(const std::string& token, const std::string& clientId) {
    auto stored = store::GetOAuthRefreshTokenByHash(*db_, Sha256Hex(token));
    if (!stored) {
      if (errors::Is(stored.error(), store::ErrorNotFound)) return tokenMatch::kUnknown;
      return Unexpected(stored.error());
    }
    if (stored->ClientID != clientId) return tokenMatch::kOtherClient;
    HY_TRY(store::RevokeOAuthGrant(*db_, stored->GrantID));
    return tokenMatch::kRevoked;
  }

  Result<tokenMatch> revokeAccessToken(const std::string& token, const std::string& clientId,
                                       std::chrono::nanoseconds* pause) {
    // The store's own look-up, not the request path's cache: what is
    // removed is what the database holds now.
    return revokeKey(store::GetKeyByKey(*db_, token, pause), clientId);
  }

  Result<tokenMatch> revokeDigestedAccessToken(const std::string& token, const std::string& clientId) {
    auto key = store::GetOAuthAccessKeyByHash(*db_, Sha256Hex(token));
    if (!key && errors::Is(key.error(), store::ErrorNotFound)) return tokenMatch::kUnknown;
    return revokeKey(std::move(key), clientId);
  }

  Result<tokenMatch> revokeKey(Result<store::APIKeyRecord> key, const std::string& clientId) {
    if (!key) {
      if (api::IsApiErrorCode(key.error(), 4)) return tokenMatch::kUnknown;
      return Unexpected(key.error());
    }
    // Only the access tokens of this server: an API key or a job's key
    // presented here stays.
    if (key->Type != store::APIKeyTypeEphemeral || key->JobKey.Valid || !key->Name.starts_with(kAccessTokenNamePrefix)) {
      return tokenMatch::kUnknown;
    }
    if (key->Name != std::string(kAccessTokenNamePrefix) + clientId) return tokenMatch::kOtherClient;
    if (Status st = store::RemoveKey(*db_, key->Id); !st && !api::IsApiErrorCode(st.error(), 17)) {
      return Unexpected(st.error());
    }
    return tokenMatch::kRevoked;
  }

  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<store::Store> db_;
  ClientRegistry registry_;
  authCodeHelper codes_;
  std::shared_ptr<RateLimiter> limiter_;
  std::atomic<int> checking_{0};
  std::vector<std::string> allowed_;
  std::string base_;
  std::string metadata_;
  std::string resource_;
};

}  // namespace

bool VerifyPKCE(std::string_view codeVerifier, std::string_view codeChallenge) {
  return util::Base64Encode(Sha256(codeVerifier), util::Base64Alphabet::kURL, false) == codeChallenge;
}

ServiceFactory NewServiceFactory(const Context& ctx, std::shared_ptr<zqlog::Logger> logger,
                                 std::shared_ptr<store::Store> db, Options options) {
  auto service = std::make_shared<oauthServer>(ctx, std::move(logger), std::move(db), std::move(options));
  return SharedServiceFactory{std::move(service)};
}

}  // namespace halyard::services::oauth_server
