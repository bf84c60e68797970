/*
 * Builds a filter that holds back a page load until the user has a usable session for each Viewer
 * integration of the content. Requests that don't qualify go straight to the next filter. For the
 * others it walks the content's integrations, looks up the user's stored session and refreshes it,
 * and answers with a redirect at the first one that needs a sign-in. The rest of the chain runs
 * only when none does.
 */
#include "services/oauth2/login_redirect_filter.h"

#include "auth/oauth2/oauth_client.h"
#include "auth/oauth2/renderers.h"
#include "auth/oauth2/stored_session.h"
#include "keysmith/crypt/crypter.h"
#include "store/errors.h"
#include "store/oauth_integrations.h"
#include "store/oauth_sessions.h"
#include "store/store.h"
#include "util/url.h"

namespace halyard::services::oauth2 {
namespace {

// Held by the filter through one shared pointer, so copies of the filter use the same set.
struct deps {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<const auth::oauth2::AuthTypeRenderer> authTypes;
  std::shared_ptr<const auth::oauth2::OAuthClientCreator> creator;
  std::shared_ptr<const keysmith::crypt::Encrypter> encrypter;
  std::shared_ptr<zqlog::DebugLogger> debug;
};

// MayWantSignInCheck has to come first: it rules out a null AppSpec, which the later conditions
// dereference. With the prefix "/content/5" only "/content/5/" qualifies, not the pages or assets
// below it.
bool wantsSignInCheck(const http::Request& r, const RequestEnv& env) {
  return MayWantSignInCheck(r, env) && r.URL.Path == env.AppSpec->Prefix + "/" &&
         r.Header.Get("Sec-Fetch-Dest") == "document" && env.AppSpec->IsWorkerApp();
}

// Whether the user must sign in to the integration first.
Result<bool> needsSignIn(const deps& d, const Context& ctx, const store::UserRecord& user,
                         const store::GUID& integration, std::string_view loginURL) {
  auto session = store::GetOAuthSessionForUserByIntegration(*d.store, user.Guid, integration);
  // A missing session is an ordinary case and leads to sign-in; other store errors end the check.
  if (!session && !errors::Is(session.error(), store::ErrorNotFound)) return Unexpected(session.error());
  // A session can exist without a refresh token, for instance when a login was started, which
  // creates the record, but its callback never completed.
  if (!session || !session->RefreshToken.Valid || session->RefreshToken.String.empty()) {
    d.debug->Debugf("No refresh token found for user: %s, integration: %s. Redirecting to oauth integration login url: %s",
                    user.Guid.String(), integration.String(), std::string(loginURL));
    return true;
  }
  HY_TRY_ASSIGN(auto client, d.creator->Create(integration));
  HY_TRY_ASSIGN(auth::oauth2::StoredRefresh refreshed,
                auth::oauth2::RefreshStoredSession(ctx, *d.store, *client, *d.encrypter, session->Guid));
  // Failures have already returned through the macro, so what is left is a result. Only a revoked
  // token calls for a new sign-in.
  if (refreshed.Result != auth::oauth2::RefreshResult::TokenRevoked) return false;
  d.debug->Debugf("Refresh token expired for user: %s, integration: %s. Redirecting to oauth integration login url: %s",
                  user.Guid.String(), integration.String(), std::string(loginURL));
  return true;
}

}  // namespace

Filter NewOAuthIntegrationLoginRedirectFilter(std::shared_ptr<store::Store> store,
                                              std::shared_ptr<const auth::oauth2::AuthTypeRenderer> authTypes,
                                              std::shared_ptr<const auth::oauth2::OAuthClientCreator> creator,
                                              std::shared_ptr<const keysmith::crypt::Encrypter> encrypter,
                                              std::shared_ptr<zqlog::DebugLogger> debug) {
  auto d = std::make_shared<const deps>(
      deps{std::move(store), std::move(authTypes), std::move(creator), std::move(encrypter), std::move(debug)});
  return [d](http::ResponseWriter& w, http::Request& r, RequestEnv& env, FilterTarget next) -> Status {
    if (!wantsSignInCheck(r, env)) return next(w, r, env);
    // Only the page loads it checks read the store; the rest stay on the
    // I/O thread.
    HY_TRY(BlockingFromHere());
    // Not null, since wantsSignInCheck has passed.
    const store::UserRecord& user = *env.User();
    HY_TRY_ASSIGN(store::GUID app, store::GUIDFromString(env.AppSpec->AppGUID));
    HY_TRY_ASSIGN(auto associations, store::ListOAuthAssociationsForApp(*d->store, app));
    for (const store::OAuthAssociationRecord& a : associations) {
      HY_TRY_ASSIGN(auth::oauth2::AuthType type, d->authTypes->Render(a.OAuthIntegrationGuid));
      // Skipped before any session lookup, so other kinds of integration never cause a redirect.
      if (type != auth::oauth2::AuthType::Viewer) continue;
      // Carries the path without its query. Escaping keeps a character such as "&" in the path
      // from ending the parameter.
      const std::string login = "/__oauth__/integrations/" + a.OAuthIntegrationGuid.String() +
                                "/login?redirect_url=" + util::QueryEscape(r.URL.Path);
      HY_TRY_ASSIGN(bool signIn, needsSignIn(*d, r.Ctx, user, a.OAuthIntegrationGuid, login));
      if (!signIn) continue;
      // Only one sign-in can be asked for at a time. With two integrations lacking a session, the
      // user returns here after the first, which then passes, and is sent on to the second.
      w.Header().Set("Location", login);
      w.WriteHeader(302);
      return Ok();
    }
    return next(w, r, env);
  };
}

}  // namespace halyard::services::oauth2
