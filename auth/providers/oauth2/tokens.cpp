/*
 * Keeps each user's access token in memory and the refresh token encrypted in the store, and uses
 * them to search Google's user directory. SearchUsers goes through makeApiRequest to
 * getAuthorizationToken, which takes the cached token or has refreshToken fetch a new one that
 * storeToken then saves. A search can outlive the access token only if storeToken has saved a
 * refresh token for that user before. Entries that pass the login address rules come back as
 * scored candidates, and none of them is written to the store.
 */
#include <algorithm>

#include "auth/providers/oauth2/oauth2.h"
#include "auth/providers/usersupport/usersupport.h"
#include "caches/identity.h"
#include "store/cookies.h"
#include "store/identity_config.h"
#include "store/user_search.h"
#include "store/username_availability.h"
#include "util/fmt.h"
#include "util/nlohmann_json.h"
#include "util/text_helpers.h"

namespace halyard::auth::providers::oauth2 {

// Tells the caller that neither the new grant nor the store holds a refresh token; match it with
// errors::Is.
const Error rePromptError = errors::New("the user must reprompt to provide a Refresh Token");

namespace {

using baseprovider::Settings;
using json = nlohmann::json;

// A limit of 1000 is sent as 500, one of 20 stays 20.
constexpr int kMaxDirectoryResults = 500;

// A missing key and a value of another type both give "", where a plain get<std::string>() would
// throw on the latter.
std::string field(const json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

std::optional<std::string> accessTokenStore::Get(int64_t userId) {
  {
    // The shared lock must end with this block: the exclusive lock below, taken by the same thread
    // while it still held this one, would never be granted.
    std::shared_lock lock(mu_);
    auto it = tokens_.find(userId);
    if (it == tokens_.end()) return std::nullopt;
    if (it->second.expires >= std::chrono::system_clock::now()) return it->second.token;
  }
  debug_->Debugf("token for user %d expired", userId);
  std::unique_lock lock(mu_);
  tokens_.erase(userId);
  return std::nullopt;
}

void accessTokenStore::Set(int64_t userId, const TokenData& token) {
  std::unique_lock lock(mu_);
  // A token without an expiry is stored with the epoch as its end, so the next Get treats it as
  // expired and drops it.
  const auto expires = token.Expiry.value_or(std::chrono::system_clock::time_point{});
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(expires - std::chrono::system_clock::now());
  debug_->Debugf("storing access token for user %d (expires in %d seconds)", userId, static_cast<int64_t>(secs.count()));
  tokens_[userId] = expiringToken{token.AccessToken, expires};
}

Status AuthProvider::storeToken(int64_t userId, const TokenData& token) {
  // The access token is cached before the refresh token is looked at, so it is there even when the
  // call ends in rePromptError.
  tokenStore_.Set(userId, token);
  auto cfg = Settings();
  if (!token.RefreshToken.empty()) {
    HY_TRY_ASSIGN(std::string sealed, cfg->EncryptWithKey(token.RefreshToken));
    return store::SetRefreshToken(*store_, userId, sealed);
  }
  // A grant without a refresh token is fine as long as an earlier one is stored; that one is left
  // untouched.
  HY_TRY_ASSIGN(bool has, store::HasRefreshToken(*store_, userId));
  if (!has) return Unexpected(rePromptError);
  return Ok();
}

Result<TokenData> AuthProvider::refreshToken(const Context& ctx, int64_t userId) {
  HY_TRY_ASSIGN(std::string sealed, store::UseRefreshToken(*store_, userId));
  auto plain = Settings()->DecryptWithKey(sealed);
  if (!plain) {
    Settings()->Logger()->Warnf("failed to decrypt refresh token for user %d; removing to prevent its use", userId);
    // Once the unreadable token is cleared, later calls no longer find it and the user needs a new
    // grant.
    HY_TRY(store::ClearRefreshToken(*store_, userId));
    return Unexpected(errors::New("No access token found"));
  }
  debug_->Debugf("no access token found for user %d; generating one from refresh token", userId);
  // When set, this function takes the place of the call to the token endpoint.
  if (tokenRefreshFunc) return tokenRefreshFunc(ctx, *plain);
  return oauth_->Refresh(ctx, *plain);
}

Result<std::string> AuthProvider::getAuthorizationToken(const Context& ctx, int64_t actorId) {
  if (auto cached = tokenStore_.Get(actorId)) return *cached;
  HY_TRY_ASSIGN(TokenData fresh, refreshToken(ctx, actorId));
  // An answer with a new refresh token replaces the stored one, and one without passes because the
  // token just used is still stored.
  HY_TRY(storeToken(actorId, fresh));
  return fresh.AccessToken;
}

Status AuthProvider::makeApiRequest(int64_t actorId, const std::string& endpoint, const util::QueryArgs& vals,
                                    std::string& result) {
  const std::string url = endpoint + "?" + util::EncodeQuery(vals);
  const Context ctx = Context::Background();
  HY_TRY_ASSIGN(std::string token, getAuthorizationToken(ctx, actorId));
  debug_->Debugf("making Google API request: %s", url);
  HY_TRY_ASSIGN(IssuerAnswer a, GetWithBearer(ctx, url, token));
  if (a.Status == 200) {
    result = std::move(a.Body);
    return Ok();
  }
  // With exceptions off, a body that is not JSON parses to a discarded value, which is no object,
  // so the status message below is used.
  json doc = json::parse(a.Body, nullptr, false);
  if (doc.is_object() && doc.contains("error") && doc["error"].is_object()) {
    const std::string message = field(doc["error"], "message");
    if (!message.empty()) return Unexpected(errors::New(message));
  }
  return Unexpected(Errorf("%s returned HTTP status %d", endpoint, a.Status));
}

Result<std::vector<authcontext::ScoredUser>> AuthProvider::SearchUsers(int64_t actorId, std::string_view query,
                                                                       int limit) {
  HY_TRY_ASSIGN(store::UserRecord actor, caches::GetUserRecord(*store_, actorId));
  HY_TRY_ASSIGN(std::string domain, util::DomainFromEmail(actor.Email));
  const util::QueryArgs vals = {{"domain", {domain}},
                                {"query", {std::string(query)}},
                                {"maxResults", {std::to_string(std::min(limit, kMaxDirectoryResults))}},
                                {"viewType", {"domain_public"}},
                                {"orderBy", {"givenName"}}};
  std::string body;
  json users = json::array();
  // A refused request is logged and leaves the list empty, so the caller gets a successful search
  // without candidates; at most the log level depends on DemoteSearchErrors.
  if (Status s = makeApiRequest(actorId, directoryBase_ + "/admin/directory/v1/users", vals, body); !s) {
    const std::string line = Sprintf("Google refused to list users on domain %s: %s", domain, s.error().Message());
    if (Settings()->OAuth2.DemoteSearchErrors) {
      debug_->Debugf("%s", line);
    } else {
      Settings()->Logger()->Errorf("%s", line);
    }
  } else {
    json doc = json::parse(body, nullptr, false);
    if (doc.is_object() && doc.contains("users") && doc["users"].is_array()) users = doc["users"];
  }

  const std::vector<std::string> terms = store::SearchTerms(query);
  std::vector<authcontext::ScoredUser> out;
  for (const json& u : users) {
    if (!u.is_object()) continue;
    const std::string email = field(u, "primaryEmail");
    // Only addresses that could log in are offered. An entry without primaryEmail is checked as
    // "".
    if (Status allowed = checkEmailAllowed(email); !allowed) {
      debug_->Debugf("Dropping email %s from search results: %s", email, allowed.error().Message());
      continue;
    }
    store::StoreUsernames checker(*store_);
    // Names are checked against the store only, so two candidates in one answer can get the same
    // name. A failure here ends the whole search, not just this entry.
    HY_TRY_ASSIGN(std::string username, usersupport::DeriveUsernameFromEmail(email, *usernameValidator_, checker));
    store::UserRecord rec;
    rec.ProviderKey = store::ProviderKey(field(u, "id"));
    rec.Email = email;
    rec.Username = username;
    if (auto name = u.find("name"); name != u.end() && name->is_object()) {
      rec.FirstName = field(*name, "givenName");
      rec.LastName = field(*name, "familyName");
    }
    rec.UserRole = Settings()->Authorization.DefaultUserRole.String();
    // The record is a candidate built as a first login might build it; its Id is not set here.
    rec.CreatedTime = rec.UpdatedTime = store::IdentityNow();
    rec.Confirmed = true;
    const double score = static_cast<double>(store::ScoreUserRecord(terms, rec));
    out.push_back(authcontext::ScoredUser{std::move(rec), score});
  }
  return out;
}

}  // namespace halyard::auth::providers::oauth2
