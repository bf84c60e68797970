/*
 * Runs the browser side of signing in to an OAuth integration: login, callback and logout under
 * one path prefix. login stores a session with a state and verifier and sends the user to the
 * provider; callback finds that session by its state, exchanges the code for tokens and stores
 * them; logout deletes the session. The endpoints never touch the response: each returns an
 * outcome, which HandleRequest turns into a redirect, a 404 or an error answer. The session record
 * in the store is what links login to callback, as the service keeps nothing between requests.
 */
#include "services/oauth2/oauth2.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>

#include "api/api_error.h"
#include "auditing/audit.h"
#include "auth/aws/sts.h"
#include "auth/oauth2/oauth_client.h"
#include "auth/oauth2/tokenendpoint/token_endpoint.h"
#include "keysmith/crypt/crypter.h"
#include "services/errors.h"
#include "store/errors.h"
#include "store/oauth_integrations.h"
#include "store/oauth_sessions.h"
#include "store/store.h"
#include "util/fmt.h"
#include "util/url.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace halyard::services::oauth2 {
namespace {

// Makes an error meant for the user. It sets no HTTP status, and answerError sends 400 in that
// case.
Error serviceError(std::string message) { return errors::Make<api::ApiError>(0, 0, std::move(message), true); }

// CanHandle claims everything under this prefix; route then answers 404 for paths outside the
// integrations part.
constexpr std::string_view kPrefix = "/__oauth__/";
constexpr std::string_view kIntegrations = "/__oauth__/integrations/";

using Clock = std::chrono::system_clock;

// One request: the first recorded error decides the answer.
struct outcome {
  // When set, it takes precedence and the other two fields aren't read.
  std::optional<Error> err;
  // Without an error, 404 gives a plain text page and any other value is sent with a Location
  // header, so it has to be a redirect status.
  int status = 0;
  std::string location;
};

outcome redirect(int status, std::string location) { return {std::nullopt, status, std::move(location)}; }
outcome notFoundAnswer() { return {std::nullopt, 404, ""}; }
outcome failed(Error err) { return {std::move(err), 0, ""}; }

bool notFound(const Error& err) { return errors::Is(err, store::ErrorNotFound); }

class oauthService final : public Service {
 public:
  oauthService(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<zqlog::DebugLogger> debug,
               std::shared_ptr<store::Store> store, std::shared_ptr<const auth::oauth2::OAuthClientCreator> creator,
               std::shared_ptr<const auth::aws::AwsStsClientCreator> sts,
               std::shared_ptr<const keysmith::crypt::Encrypter> encrypter, std::string serverAddress)
      : logger_(std::move(logger)),
        debug_(std::move(debug)),
        store_(std::move(store)),
        creator_(std::move(creator)),
        sts_(std::move(sts)),
        encrypter_(std::move(encrypter)),
        serverAddress_(std::move(serverAddress)) {}

  bool CanHandle(const http::Request& r, const RequestEnv&) override { return r.URL.Path.starts_with(kPrefix); }

  // Every endpoint works on the user's own sessions, so a request without a user stops here.
  Status Authorize(http::Request&, RequestEnv& env) override {
    if (env.User() == nullptr) return Unexpected(ErrUnauthorizedAccess);
    return Ok();
  }

  Status HandleRequest(http::ResponseWriter& w, http::Request& r, RequestEnv& env) override {
    outcome o;
    // route gets no response writer, so nothing has been sent when it throws and the 500 can still
    // go out.
    try {
      o = route(r, env.User());
    } catch (const std::exception& e) {
      // A broken invariant inside an endpoint answers this request only.
      std::fprintf(stderr, "oauth integration service: %s to %s: %s\n", r.Method.c_str(), r.URL.Path.c_str(),
                   e.what());
      w.WriteHeader(500);
      // The answer is already written, so the caller must not see a failure.
      return Ok();
    }
    if (o.err) {
      answerError(w, r, *o.err);
    } else if (o.status == 404) {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(404);
      (void)w.Write("404 page not found\n");
    } else {
      w.Header().Set("Location", o.location);
      w.WriteHeader(o.status);
    }
    return Ok();
  }

 private:
  outcome route(const http::Request& r, const store::UserRecord* user) {
    const std::string& path = r.URL.Path;
    // Another method gets the same 404 as an unknown path.
    if (r.Method != "GET" || !path.starts_with(kIntegrations)) return notFoundAnswer();
    const std::string rest = path.substr(kIntegrations.size());
    if (user == nullptr) {
      debug_->Debugf("Unable to find user in request context");
      return failed(errors::New("no user in the request context"));
    }
    // Tested before the split because it has no GUID and no slash; the integration comes from the
    // stored session instead.
    if (rest == "callback") return callback(r, *user);
    const auto slash = rest.find('/');
    // Splits at the first slash: "G/login" gives the GUID text "G" and the action "login". An
    // empty GUID text is refused, and "G/login/" fails below because its action is "login/".
    if (slash == std::string::npos || slash == 0) return notFoundAnswer();
    const std::string guidText = rest.substr(0, slash);
    const std::string action = rest.substr(slash + 1);
    if (action == "login") return login(r, *user, guidText);
    if (action == "logout") return logout(*user, guidText);
    return notFoundAnswer();
  }

  // Creates the client for an integration. A missing integration becomes an error the user gets to
  // see; other failures pass through unchanged.
  Result<std::shared_ptr<const auth::oauth2::OAuthClient>> client(const store::GUID& integration) {
    auto c = creator_->Create(integration);
    if (!c) {
      debug_->Debugf("Unable to initialize oauth client for integration: %s", integration.String());
      if (notFound(c.error())) return Unexpected(UserErrorInvalidOAuthIntegration);
      return Unexpected(c.error());
    }
    return c;
  }

  // Starts a sign-in. The client is created before the session, so an unknown integration leaves
  // no session behind.
  outcome login(const http::Request& r, const store::UserRecord& user, const std::string& guidText) {
    const store::GUID integration = store::GUIDFromStringOrNil(guidText);
    // GUID text that can't be read ends up here as the empty GUID.
    if (store::IsEmptyGuid(integration)) {
      debug_->Debugf("Unable to find oauth integration guid in request context");
      return failed(api::NewApiUserError(207));
    }
    auto c = client(integration);
    if (!c) return failed(c.error());
    store::NullString target;
    auto query = util::ParseQuery(r.URL.RawQuery);
    // A query that can't be parsed, or has no redirect_url, doesn't stop the login: target stays
    // null and callback falls back to the server address.
    if (query) {
      if (auto it = query->find("redirect_url"); it != query->end() && !it->second.empty()) {
        // If the parameter is repeated, the first value counts. It is stored as sent; callback
        // decides with IsLocalRedirect whether to follow it.
        target = store::NullString{it->second.front(), true};
      }
    }
    auto session = store::GetOrCreateOAuthSessionForUser(*store_, user.Guid, integration, target);
    if (!session) {
      debug_->Debugf("Unable to get or create oauth session for user: %s and integration: %s", user.Guid.String(),
                     integration.String());
      return failed(session.error());
    }
    debug_->Debugf("Initiating OAuth login for user: %s, integration: %s", user.Guid.String(), integration.String());
    // Both values come from the stored record, because callback looks the session up by this state
    // and hands the same verifier to the token exchange.
    const std::string url = (*c)->AuthCodeURL(session->State.String, session->Verifier.String);
    // Records that a login was started; a completed one gets its own entry in callback.
    auditing::AuditByUser(*store_, user, store::AuditAction::OauthIntegrationLogin, store::AuditObjects{},
                          user.AuditDisplayName(), integration.String());
    return redirect(302, url);
  }

  // Finishes a sign-in. The order matters: the state identifies the session, the session names the
  // integration, and only then can the provider's error or code be handled.
  outcome callback(const http::Request& r, const store::UserRecord& user) {
    auto parsed = util::ParseQuery(r.URL.RawQuery);
    // A query that can't be parsed is treated as empty, so it is reported as a missing state.
    const util::QueryArgs query = parsed ? *parsed : util::QueryArgs{};
    auto param = [&](const char* name) -> std::optional<std::string> {
      auto it = query.find(name);
      if (it == query.end() || it->second.empty()) return std::nullopt;
      return it->second.front();
    };
    auto state = param("state");
    if (!state) {
      debug_->Debugf("Unable to find oauth state in request context");
      return failed(UserErrorInvalidOAuthState);
    }
    // Looked up by user and state together, so the callback has to arrive as the same user who
    // began the login.
    auto found = store::GetOAuthSessionForUserByState(*store_, user.Guid, *state);
    if (!found) {
      debug_->Debugf("Unable to find oauth session for user: %s by state: %s.", user.Guid.String(), *state);
      if (notFound(found.error())) return failed(UserErrorInvalidOAuthState);
      return failed(found.error());
    }
    store::OAuthSessionRecord session = std::move(*found);
    // A session without an expiry time counts as expired.
    if (!session.StateExpiry.Valid || Clock::now() > session.StateExpiry.Time) {
      debug_->Debugf("OAuth session state is expired");
      return failed(UserErrorExpiredOAuthState);
    }
    const store::GUID integration = session.OAuthIntegrationGuid;
    auto c = client(integration);
    if (!c) return failed(c.error());

    // Checked before the code, since a provider that reports an error sends no code and the user
    // would otherwise see the wrong message.
    if (auto error = param("error")) {
      std::string message = param("error_description").value_or("An error occurred in the OAuth request");
      // A provider that demands PKCE may refuse a request without it in this way, hence the hint,
      // given only when the integration doesn't use PKCE.
      if (*error == "invalid_request" && !(*c)->UsePKCE()) {
        message += ". Consider comparing PKCE configuration between your OAuth provider and integration";
      }
      // With the error "access_denied" and no description the text is "access_denied: An error
      // occurred in the OAuth request."
      return failed(api::NewApiUserErrorWithCustomMessage(230, Sprintf("%s: %s.", *error, message)));
    }
    auto code = param("code");
    if (!code) return failed(UserErrorInvalidOAuthCode);
    auto token = (*c)->Exchange(r.Ctx, *code, session.Verifier.String);
    if (!token) {
      debug_->Debugf("Unable to obtain oauth token from authorization server: %s", token.error().Message());
      // An error code from the token endpoint is passed to the user with its description. Anything
      // else goes on as it is, and answerError decides how much to show.
      if (const auto* te = errors::As<auth::oauth2::tokenendpoint::TokenError>(token.error()); te && !te->Code.empty()) {
        return failed(api::NewApiUserErrorWithCustomMessageAndPayload(230, te->Code, Value(te->Description)));
      }
      return failed(token.error());
    }
    // Refused before anything is stored. The login redirect filter treats a session without a
    // refresh token as not signed in, so accepting one would send the user back to sign in again.
    if (token->RefreshToken.empty()) return failed(UserErrorInvalidRefreshToken);
    debug_->Debugf("Encrypting refresh token");
    // The record takes the encrypted form. A failure here returns before the session is changed.
    auto sealed = encrypter_->Encrypt(token->RefreshToken);
    if (!sealed) return failed(sealed.error());

    // The ID token is optional and may be of any JSON kind. If it isn't a string, the session
    // keeps the value it had.
    if (token->IDToken && token->IDToken->kind() == Value::Kind::String) {
      session.IdToken = store::NullString{token->IDToken->AsString(), true};
    }
    session.RefreshToken = store::NullString{*sealed, true};
    session.AccessToken = store::NullString{token->AccessToken, true};
    session.TokenType = store::NullString{token->TokenType, true};
    // Without an expiry from the provider this stores the clock's epoch, a valid time far in the
    // past, and not null.
    session.AccessTokenExpiry = store::NullTime{token->Expiry.value_or(Clock::time_point{}), true};
    // Worked out before ClearState, so it doesn't depend on which fields that call resets. A
    // missing or foreign address gives the server's own.
    const std::string target = session.RedirectUrl.Valid && IsLocalRedirect(session.RedirectUrl.String, serverAddress_)
                                   ? session.RedirectUrl.String
                                   : serverAddress_;
    session.ClearState();
    // Tokens and cleared state go out in one update.
    if (auto st = store::UpdateOAuthSession(*store_, session); !st) return failed(st.error());

    auto record = store::GetOAuthIntegration(*store_, integration);
    if (!record) {
      if (notFound(record.error())) return failed(UserErrorInvalidOAuthIntegration);
      return failed(record.error());
    }
    // Uses the session as updated above, so the check sees the ID token that came with this
    // sign-in.
    if (record->Template == "aws") {
      if (auto st = verifyAws(r, user, session, integration); !st) return failed(st.error());
    }
    // Reached only after every check has passed, so the entry stands for a completed sign-in.
    auditing::AuditByUser(*store_, user, store::AuditAction::OauthIntegrationCallback, store::AuditObjects{},
                          user.AuditDisplayName(), integration.String());
    debug_->Debugf("OAuth login complete for user: %s, integration: %s", user.Guid.String(), integration.String());
    return redirect(302, target);
  }

  // Checks at sign-in that the cloud takes the user's ID token for the
  // integration's role; the credentials are thrown away.
  Status verifyAws(const http::Request& r, const store::UserRecord& user, const store::OAuthSessionRecord& session,
                   const store::GUID& integration) {
    // Possible because callback accepts a provider answer without an ID token; only this template
    // requires one.
    if (!session.IdToken.Valid || session.IdToken.String.empty()) return Unexpected(api::NewApiUserError(251));
    auto client = sts_->Create(integration);
    if (!client) {
      if (notFound(client.error())) return Unexpected(UserErrorInvalidOAuthIntegration);
      return Unexpected(client.error());
    }
    auto creds =
        (*client)->ExchangeWebIdentityTokenForTempAwsCredentials(r.Ctx, session.IdToken.String, user.Guid.String());
    if (!creds) {
      // The message is fixed, and the cloud's own error text travels as the payload.
      return Unexpected(api::NewApiUserErrorWithCustomMessageAndPayload(
          248, "Failed to verify exchange web identity token for AWS credentials.", Value(creds.error().Message())));
    }
    debug_->Debugf("Successfully exchanged web identity token for AWS credentials.");
    return Ok();
  }

  // Deletes the user's session for one integration in the store and returns to the server address.
  // The provider isn't contacted.
  outcome logout(const store::UserRecord& user, const std::string& guidText) {
    const store::GUID integration = store::GUIDFromStringOrNil(guidText);
    if (store::IsEmptyGuid(integration)) {
      debug_->Debugf("Unable to find oauth integration guid in request context");
      return failed(UserErrorInvalidOAuthIntegration);
    }
    auto st = store::DeleteOAuthSessionForUserByIntegration(*store_, user.Guid, integration);
    if (!st) {
      debug_->Debugf("Unable to delete oauth session for user: %s, integration: %s", user.Guid.String(),
                     integration.String());
      // Having no session to delete gives the same answer as naming an unknown integration.
      if (notFound(st.error())) return failed(UserErrorInvalidOAuthIntegration);
      return failed(st.error());
    }
    auditing::AuditByUser(*store_, user, store::AuditAction::OauthIntegrationLogout, store::AuditObjects{},
                          user.AuditDisplayName(), integration.String());
    debug_->Debugf("Completed oauth logout for user: %s, integration: %s", user.Guid.String(), integration.String());
    // 303 tells the browser to fetch the target with GET.
    return redirect(303, serverAddress_);
  }

  // Splits errors in two: those marked for the user are sent as JSON with their own status, and
  // the rest are logged and answered with a fixed text, so internal details stay in the log.
  void answerError(http::ResponseWriter& w, const http::Request& r, const Error& err) {
    if (const api::ApiError* e = api::AsApiError(err); e != nullptr && e->IsUser) {
      // If the error can't be turned into JSON, control falls through to the general 500 below.
      if (auto body = e->MarshalJSON()) {
        w.Header().Set("Content-Type", "application/json");
        // The errors made by serviceError carry no status and so get 400.
        w.WriteHeader(e->ResponseCode == 0 ? 400 : e->ResponseCode);
        (void)w.Write(*body);
        return;
      }
    }
    logger_->Errorf("%s to %s caused a non-user error: %s", r.Method, r.URL.Path, err.Message());
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(500);
    (void)w.Write("Internal server error.");
  }

  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<zqlog::DebugLogger> debug_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<const auth::oauth2::OAuthClientCreator> creator_;
  std::shared_ptr<const auth::aws::AwsStsClientCreator> sts_;
  std::shared_ptr<const keysmith::crypt::Encrypter> encrypter_;
  // Fixed at construction; it is both the fallback target and the address redirects are compared
  // with.
  std::string serverAddress_;
};

}  // namespace

// These are set up during static initialisation, whose order between source files isn't defined,
// so no other file's static initialiser may read them.
const Error UserErrorInvalidOAuthCode = serviceError("Invalid 'code' in request.");
const Error UserErrorInvalidOAuthState = serviceError("Invalid 'state' in request.");
const Error UserErrorExpiredOAuthState = serviceError("Expired 'state' in request.");
const Error UserErrorInvalidRefreshToken = serviceError(
    "No refresh token found in response. Refresh tokens are required to update access tokens when they expire. Are "
    "you missing the offline_access scope in the OAuth integration configuration?");
const Error UserErrorInvalidOAuthIntegration = serviceError("Invalid OAuth integration.");

// Whether a return address stays on this server. "/content/5/" and "/" do; "content/5/" doesn't,
// being neither rooted nor absolute, and the same goes for an empty text.
bool IsLocalRedirect(std::string_view target, std::string_view serverAddress) {
  if (target.starts_with("/")) {
    // Browsers read two leading slashes, or a slash and a backslash, as the start of a host name,
    // so such a target would leave the server.
    return !(target.size() > 1 && (target[1] == '/' || target[1] == '\\'));
  }
  auto to = util::ParseURL(target);
  auto self = util::ParseURL(serverAddress);
  if (!to || !self || !to->IsAbs()) return false;
  // Scheme and host must both match, so an http address is refused when the server's is https. The
  // host may not be empty, or two addresses without one would count as equal.
  return to->Scheme == self->Scheme && !to->Host.empty() && to->Host == self->Host;
}

ServiceFactory NewServiceFactory(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<zqlog::DebugLogger> debug,
                                 std::shared_ptr<store::Store> store,
                                 std::shared_ptr<const auth::oauth2::OAuthClientCreator> creator,
                                 std::shared_ptr<const auth::aws::AwsStsClientCreator> stsCreator,
                                 std::shared_ptr<const keysmith::crypt::Encrypter> encrypter,
                                 std::string serverAddress) {
  auto service = std::make_shared<oauthService>(std::move(logger), std::move(debug), std::move(store),
                                                std::move(creator), std::move(stsCreator), std::move(encrypter),
                                                std::move(serverAddress));
  // One object answers all requests. Its methods never write its fields, so they need no lock.
  return SharedServiceFactory{std::move(service)};
}

}  // namespace halyard::services::oauth2
