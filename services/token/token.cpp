/*
 * Answers a token request by packing the cleaned request headers, the remote address, a user and
 * credentials into a payload, and writing the token that the token manager returns for it. The
 * common base matches the path, refuses other methods and does the packing. The two services on
 * top of it differ in where user and credentials come from: one takes them from the request
 * environment and the group store, the other takes credentials from a request header and has no
 * user. Failures are written to the response, so the handlers return a good status even after a
 * 405 or 500.
 */
#include "services/token/token.h"

#include <optional>

#include "util/request_sanitizer.h"
#include "util/response_headers.h"

namespace halyard::services::token {
namespace {

// The viewer's credentials, JSON null when there is no viewer.
class viewerCredentials final : public tokenmanager::Credentials {
 public:
  explicit viewerCredentials(std::optional<common::SimpleCredentials> creds) : creds_(std::move(creds)) {}
  Result<std::string> JSON() const override { return creds_ ? creds_->JSON() : std::string("null"); }

 private:
  std::optional<common::SimpleCredentials> creds_;
};

class canHandleTokenRequests : public Service {
 public:
  // Accepts every caller, including one without a user; an anonymous caller simply gets a token
  // that stands for nobody.
  Status Authorize(http::Request&, RequestEnv&) override { return {}; }
  bool CanHandle(const http::Request& r, const RequestEnv&) override {
    // Matches anywhere in the path, so "/content/abc/deep/__token__/x" counts as well, and a
    // content page can ask below its own address.
    return r.URL.Path.find("/__token__") != std::string::npos;
  }

 protected:
  // False when the method was refused.
  static bool getOnly(http::ResponseWriter& w, const http::Request& r) {
    // An exact comparison, so HEAD is refused too. Callers must return at once on false, as the
    // response is already complete.
    if (r.Method == "GET") return true;
    w.Header().Set("Allow", "GET");
    w.WriteHeader(405);
    return false;
  }

  // The content type has to be set before WriteHeader, because the headers go out with the status.
  static void fail(http::ResponseWriter& w, std::string_view text) {
    w.Header().Set("Content-Type", "text/plain");
    w.WriteHeader(500);
    (void)w.Write(text);
  }

  // Creates the token and answers with it.
  static void answer(http::ResponseWriter& w, const http::Request& r, tokenmanager::TokenManager& tokens,
                     std::shared_ptr<const store::UserRecord> user,
                     std::shared_ptr<const tokenmanager::Credentials> creds) {
    // Works on a copy and leaves the request as it was. Hop headers concern this one connection
    // and must not be replayed later: with "Connection: keep-alive, X-Hop", the headers
    // Connection, Keep-Alive and X-Hop are all dropped.
    util::Header header = util::DefaultRequestSanitizer().SanitizeHeaders(r.Header);
    util::RemoveHopHeaders(header);
    // Creation comes before any success header or status is written, so a failure can still be
    // answered with 500.
    auto made = tokens.Create({std::move(header), std::move(user), std::move(creds), r.RemoteAddr});
    if (!made) return fail(w, "Failed to create token");
    // The token is personal and short-lived; a cached answer could give a caller an expired token
    // or someone else's.
    util::CacheNever(w.Header());
    w.WriteHeader(200);
    (void)w.Write(*made);
  }
};

class service final : public canHandleTokenRequests {
 public:
  service(std::shared_ptr<common::SimpleCredentialsStore> store, std::shared_ptr<tokenmanager::TokenManager> tokens,
          std::string frameOptionsDashboard, std::string frameOptionsContent)
      : store_(std::move(store)),
        tokens_(std::move(tokens)),
        frameOptionsDashboard_(std::move(frameOptionsDashboard)),
        frameOptionsContent_(std::move(frameOptionsContent)) {}

  Status HandleRequest(http::ResponseWriter& w, http::Request& r, RequestEnv& env) override {
    if (!getOnly(w, r)) return {};
    // Set after the method check and before the work that can fail, so the 500 answers carry the
    // frame options and the 405 does not.
    util::ConfigureFrameOptions(w.Header(), env.AppSpec ? frameOptionsContent_ : frameOptionsDashboard_);
    // A failed result means the lookup itself went wrong. A missing viewer is no failure: the
    // optional inside is then empty and the credentials become JSON null.
    auto creds = common::AuthUserIdToSimpleCreds(*store_, env);
    if (!creds) {
      fail(w, "Failed to create token from identity");
      return {};
    }
    std::shared_ptr<const store::UserRecord> user;
    // Copies the record, because the payload stays with the token manager after this request and
    // its env are gone.
    if (const store::UserRecord* u = env.User()) user = std::make_shared<const store::UserRecord>(*u);
    answer(w, r, *tokens_, std::move(user), std::make_shared<viewerCredentials>(std::move(*creds)));
    return {};
  }

 private:
  std::shared_ptr<common::SimpleCredentialsStore> store_;
  std::shared_ptr<tokenmanager::TokenManager> tokens_;
  std::string frameOptionsDashboard_;
  std::string frameOptionsContent_;
};

class engineService final : public canHandleTokenRequests {
 public:
  engineService(std::shared_ptr<tokenmanager::TokenManager> tokens, std::string frameOptions)
      : tokens_(std::move(tokens)), frameOptions_(std::move(frameOptions)) {}

  Status HandleRequest(http::ResponseWriter& w, http::Request& r, RequestEnv&) override {
    if (!getOnly(w, r)) return {};
    util::ConfigureFrameOptions(w.Header(), frameOptions_);
    // Stays a null pointer when the header is missing or empty, unlike the other service, which
    // always supplies an object and lets it say "null". The header's text is passed on without
    // being parsed here.
    std::shared_ptr<const tokenmanager::Credentials> creds;
    if (std::string given = r.Header.Get("Brisca-Server-Credentials"); !given.empty()) {
      creds = std::make_shared<tokenmanager::StringCredentials>(std::move(given));
    }
    answer(w, r, *tokens_, nullptr, std::move(creds));
    return {};
  }

 private:
  std::shared_ptr<tokenmanager::TokenManager> tokens_;
  std::string frameOptions_;
};

}  // namespace

ServiceFactory NewServiceFactory(std::shared_ptr<common::SimpleCredentialsStore> store,
                                 std::shared_ptr<tokenmanager::TokenManager> tokens,
                                 std::string frameOptionsDashboard, std::string frameOptionsContent) {
  std::shared_ptr<Service> svc = std::make_shared<service>(std::move(store), std::move(tokens),
                                                           std::move(frameOptionsDashboard),
                                                           std::move(frameOptionsContent));
  return SharedServiceFactory{std::move(svc)};
}

ServiceFactory NewEngineServiceFactory(std::shared_ptr<tokenmanager::TokenManager> tokens, std::string frameOptions) {
  std::shared_ptr<Service> svc = std::make_shared<engineService>(std::move(tokens), std::move(frameOptions));
  return SharedServiceFactory{std::move(svc)};
}

}  // namespace halyard::services::token
