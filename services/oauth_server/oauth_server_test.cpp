/*
 * Drives the OAuth endpoints by handing built requests straight to a service and checking the
 * recorded answer together with what the store, the caches and the audit log then hold. The
 * fixture's helpers chain in the order of the protocol: a client registers, a signed-in user gets
 * a code, the code is redeemed for a token pair, and the pair is renewed or revoked. A test's
 * requests share one server, one store and one user unless it builds a further server, so codes,
 * tokens, audit entries and the registration count carry over from call to call. The concurrency
 * and restart tests open a second store handle to act as another server on the same data. The PKCE
 * check at the end needs none of this and runs on its own.
 */
#include "services/oauth_server/oauth_server.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "caches/cache_test_fixture.h"
#include "caches/keys.h"
#include "services/oauth_server/clients.h"
#include "services/testing/response_recorder.h"
#include "store/apikeys.h"
#include "store/audit.h"
#include "store/identity_config.h"
#include "store/oauth_server.h"
#include "store/testing/identity_test_fixture.h"
#include "util/blocking.h"
#include "util/encoding.h"
#include "util/nlohmann_json.h"
#include "util/url.h"
#include "zqlog/capturing_logger.h"

namespace halyard::services::oauth_server {
namespace {

using nlohmann::json;
using services::testing::ResponseRecorder;

// A request body over a string it owns, so the text outlives the caller's temporary for as long as
// the request holds the reader.
class textBody final : public io::Reader {
 public:
  explicit textBody(std::string text) : text_(std::move(text)) {}
  io::IOResult Read(std::span<char> buf) override {
    // The end is reported by a read of its own: the read that takes the last bytes still returns
    // them without an error, and the next one returns zero bytes with ErrEOF. An empty text ends
    // at the first read.
    if (at_ >= text_.size()) return {0, io::ErrEOF};
    // A short buffer takes only what fits and at_ remembers the rest. With 10 characters and a
    // buffer of 4, the reads give 4, 4 and 2 bytes.
    const size_t n = std::min(buf.size(), text_.size() - at_);
    std::copy_n(text_.data() + at_, n, buf.data());
    at_ += n;
    return {n, std::nullopt};
  }

 private:
  std::string text_;
  // Characters already handed out; it never passes text_.size(), which keeps the subtraction in
  // Read from wrapping around.
  size_t at_ = 0;
};

// S256 of the verifier the tests present.
constexpr std::string_view kVerifier = "a-verifier-of-enough-length-for-the-tests-0123456789";
// Computed with the same steps VerifyPKCE is declared to check: SHA-256, then base64url without
// padding. The URL alphabet also lets authorizeQuery place it in the query unescaped.
std::string challenge() { return util::Base64Encode(Sha256(kVerifier), util::Base64Alphabet::kURL, false); }

// Parameterised by the base fixture, so each TEST_P below runs once for each backend instantiated
// at the end.
class OAuthServerTest : public store::testing::IdentityTest {
 protected:
  void SetUp() override {
    // The base comes first: MakeUser and make() both need the store it sets up.
    IdentityTest::SetUp();
    user_ = MakeUser("alice", "alice", "publisher");
    // Set on the fixture's copy only, which is the record call() puts into the request environment
    // as the signed-in user.
    user_.Confirmed = true;
    // Built once per test, so the registration limit counts over the calls a test makes through
    // serve_.
    serve_ = make();
    // Access tokens are looked up through the request path's caches below.
    caches::testing::WaitUntilLive(*store_);
  }
  void TearDown() override {
    // The clock override is not a member of the fixture and would outlast it; clearing it here
    // keeps a test that ended early from shifting the time of the next.
    store::SetIdentityClockForTesting(nullptr);
    // Cancels the context the services were built with, which ends the limiter's sweep before the
    // base takes the store down.
    ctx_.second();
    IdentityTest::TearDown();
  }

  // Each call gives a server with a registration limit of its own over the same store. The default
  // address ends in a slash on purpose: the URLs the tests expect show that it is not doubled.
  ServiceFactory make(std::string address = "https://halyard.example/", std::vector<std::string> allowed = {}) {
    return NewServiceFactory(ctx_.first, logger_, store_, Options{std::move(address), std::move(allowed)});
  }

  // What the tests look at in one answer, copied out of the recorder so that it can be kept and
  // compared after later calls.
  struct Reply {
    int code;
    // Stays null unless the answer is declared as application/json, so a null body is how a test
    // sees an answer without JSON, such as a successful revocation.
    json body;
    std::string location;
    std::string retryAfter;
    // Held for the failed-authentication hold or longer.
    bool held = false;
  };
  // Sends one request through a service and gathers the answer. A null factory means serve_;
  // signedIn puts user_ into the environment, and without it the request is anonymous.
  Reply call(std::string method, std::string target, std::string body = "", bool signedIn = false,
             ServiceFactory* factory = nullptr) {
    auto r = services::testing::NewRequest(std::move(method), std::move(target));
    if (!body.empty()) r.body = std::make_shared<textBody>(std::move(body));
    RequestEnv env;
    if (signedIn) env.SetUser(user_);
    auto service = (factory ? *factory : serve_)();
    // Every target passed here has to be one the service claims, even where the expected answer is
    // 404; a path it must not claim is tested with CanHandle directly.
    EXPECT_TRUE(service->CanHandle(r, env));
    ResponseRecorder w;
    // Read before the handler runs, so that a hold of two seconds set at any moment inside it ends
    // no earlier than start plus two seconds.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(service->HandleRequest(w, r, env));
    Reply out{w.Code(), json(), w.Sent().Get("Location"), w.Sent().Get("Retry-After"),
              w.Hold() >= start + std::chrono::seconds(2)};
    // A body declared as JSON that does not parse throws here and fails the test, so malformed
    // output cannot pass for an empty body.
    if (w.Sent().Get("Content-Type").starts_with("application/json")) out.body = json::parse(w.Body());
    return out;
  }

  // Registers on port 5555 while authorizeQuery asks for port 7777 by default, so every ordinary
  // grant in these tests also relies on the port of a loopback URI being ignored.
  std::string registerClient(const std::string& uri = "http://127.0.0.1:5555/cb", const std::string& name = "Editor") {
    Reply r = call("POST", "/oauth/v1/register", json{{"client_name", name}, {"redirect_uris", {uri}}}.dump());
    // EXPECT and not ASSERT, since an ASSERT can only return from a void function. After a failure
    // the id may be empty, and the calls that follow fail too.
    EXPECT_EQ(r.code, 201) << r.body.dump();
    return r.body.value("client_id", "");
  }

  // The target of an authorisation request, with each checked parameter open to change. Only the
  // redirect URI is escaped; the other arguments go in as they are and must already be fit for a
  // query.
  std::string authorizeQuery(const std::string& client, const std::string& redirect = "http://127.0.0.1:7777/cb",
                             const std::string& responseType = "code", const std::string& state = "st8",
                             const std::string& method = "S256") {
    return "/oauth/v1/authorize?response_type=" + responseType + "&client_id=" + client +
           "&redirect_uri=" + util::QueryEscape(redirect) + "&state=" + state + "&code_challenge=" + challenge() +
           "&code_challenge_method=" + method;
  }

  // A code for client, issued to the signed-in user.
  std::string code(const std::string& client) {
    Reply r = call("GET", authorizeQuery(client), "", true);
    EXPECT_EQ(r.code, 302);
    auto u = util::ParseURL(r.location);
    auto q = util::ParseQuery(u ? u->RawQuery : "");
    // A missing code gives an empty string, so the failure shows at the redemption as well as at
    // the status check above.
    return q && q->contains("code") ? q->at("code").front() : "";
  }

  // Leaves redirect_uri out, which the token endpoint accepts; the test of a mismatch builds its
  // own form. The code and the verifier are made of characters that need no escaping.
  Reply redeem(const std::string& client, const std::string& c, std::string_view verifier = kVerifier) {
    return call("POST", "/oauth/v1/token",
                "grant_type=authorization_code&code=" + c + "&client_id=" + client +
                    "&code_verifier=" + std::string(verifier));
  }
  Reply refresh(const std::string& client, const std::string& token) {
    return call("POST", "/oauth/v1/token", "grant_type=refresh_token&refresh_token=" + token + "&client_id=" + client);
  }
  // An empty hint leaves the parameter out altogether instead of sending it empty, which covers
  // clients that give no hint.
  Reply revoke(const std::string& client, const std::string& token, const std::string& hint = "") {
    std::string form = "token=" + util::QueryEscape(token) + "&client_id=" + client;
    if (!hint.empty()) form += "&token_type_hint=" + hint;
    return call("POST", "/oauth/v1/revoke", form);
  }
  // A new grant of client: its first access and refresh tokens.
  struct Pair {
    std::string access, refresh;
  };
  // Runs authorisation and redemption afresh, so two calls for the same client give two separate
  // grants of the same user. The revocation tests depend on that to tell one grant from another.
  Pair grant(const std::string& client) { return pairOf(redeem(client, code(client))); }
  // Spends p.refresh. The pair passed in is left unchanged, so a test can present the spent token
  // again later.
  Pair renew(const std::string& client, const Pair& p) { return pairOf(refresh(client, p.refresh)); }
  // Checks for 200 first and prints the body if that fails, so a refused exchange is reported with
  // its OAuth error.
  static Pair pairOf(const Reply& r) {
    EXPECT_EQ(r.code, 200) << r.body.dump();
    return {r.body.value("access_token", ""), r.body.value("refresh_token", "")};
  }
  // Whether the API would accept the access token now, asked as a request
  // asks: through the caches of the store's handle.
  bool accepted(const std::string& access) { return caches::LookupKey(*store_, access).has_value(); }

  // Oldest first, so back() is the entry of the latest call and entries[0] that of the first. The
  // limit of 100 has to stay above what one test writes, or back() would no longer be the newest.
  std::vector<std::string> audits() {
    store::GetAuditLogsParams p;
    p.First = true;
    p.Limit = 100;
    p.AscOrder = true;
    std::vector<std::string> out;
    for (const auto& e : store::testing::ValueOf(store::GetAuditLogs(*store_, p))) {
      out.push_back(e.Action + ": " + e.EventDescription);
    }
    return out;
  }

  // The context and the function that cancels it; TearDown calls the second.
  std::pair<Context, std::function<void()>> ctx_ = WithCancel(Context::Background());
  std::shared_ptr<zqlog::CapturingLogger> logger_ = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
  // Signed in for calls with signedIn set, and the owner of the keys that redemptions create.
  store::UserRecord user_;
  ServiceFactory serve_;
};

TEST_P(OAuthServerTest, MetadataNamesTheEndpointsUnderTheAddress) {
  for (const std::string address : {"https://halyard.example/", "https://halyard.example"}) {
    SCOPED_TRACE(address);
    auto factory = make(address);
    Reply m = call("GET", "/.well-known/oauth-authorization-server", "", false, &factory);
    EXPECT_EQ(m.code, 200);
    // Parsing the expected text and dumping it again drops its line breaks and sorts its keys, so
    // the layout of the literal does not matter. The order inside the arrays still does.
    EXPECT_EQ(m.body.dump(),
              json::parse(R"({"issuer":"https://halyard.example",
                "authorization_endpoint":"https://halyard.example/oauth/v1/authorize",
                "token_endpoint":"https://halyard.example/oauth/v1/token",
                "registration_endpoint":"https://halyard.example/oauth/v1/register",
                "revocation_endpoint":"https://halyard.example/oauth/v1/revoke",
                "response_types_supported":["code"],
                "grant_types_supported":["authorization_code","refresh_token"],
                "code_challenge_methods_supported":["S256"],
                "token_endpoint_auth_methods_supported":["none"],
                "revocation_endpoint_auth_methods_supported":["none"]})")
                  .dump());
    Reply p = call("GET", "/.well-known/oauth-protected-resource", "", false, &factory);
    EXPECT_EQ(p.body.dump(), json::parse(R"({"authorization_servers":["https://halyard.example"],
      "bearer_methods_supported":["header"],"resource":"https://halyard.example"})")
                                 .dump());
  }
  // Without an address the endpoints are given as bare paths, with no scheme or host in front.
  auto bare = make("");
  EXPECT_EQ(call("GET", "/.well-known/oauth-authorization-server", "", false, &bare).body["token_endpoint"],
            "/oauth/v1/token");

  // Claimed, but not served: any other method or path under the prefix.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/.well-known/oauth-authorization-server"}, {"GET", "/oauth/v1"}, {"GET", "/oauth/v1/nothing"},
           {"GET", "/oauth/v1/token"}, {"GET", "/oauth/v1/revoke"}}) {
    SCOPED_TRACE(method + " " + path);
    // call() has already expected CanHandle to be true, so the 404 comes from this service's own
    // handler and not from a request it passed on.
    EXPECT_EQ(call(method, path).code, 404);
  }
  RequestEnv env;
  // The path begins with the same characters as the prefix but is another path segment, so a plain
  // comparison of leading characters would claim it wrongly.
  EXPECT_FALSE(serve_()->CanHandle(services::testing::NewRequest("GET", "/oauth/v10"), env));
}

TEST_P(OAuthServerTest, RegistrationFindsTheSameClientAgainAndRefusesOtherURIs) {
  Reply first = call("POST", "/oauth/v1/register",
                     R"({"client_name":"Editor","redirect_uris":["http://127.0.0.1:5555/cb"],"scope":"x"})");
  ASSERT_EQ(first.code, 201) << first.body.dump();
  const std::string id = first.body["client_id"];
  EXPECT_EQ(id.size(), 28u);
  // Another port is the same client, answered as first registered.
  Reply again = call("POST", "/oauth/v1/register",
                     R"({"client_name":"Editor","redirect_uris":["http://127.0.0.1:6666/cb"]})");
  EXPECT_EQ(again.code, 201);
  // The whole answer is compared, not just the id: a second registration may not replace the
  // stored port 5555 with the 6666 it sent.
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(again.body["redirect_uris"], json::array({"http://127.0.0.1:5555/cb"}));

  Reply unnamed = call("POST", "/oauth/v1/register", R"({"redirect_uris":["http://localhost/cb"]})");
  // A missing name is answered as an empty string but stored as null, so both sides are checked.
  EXPECT_EQ(unnamed.body["client_name"], "");
  auto stored = store::GetOAuthClient(*store_, unnamed.body["client_id"].get<std::string>());
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->ClientName.Valid);

  struct Case {
    std::string body, error, description;
  } cases[] = {
      {"not json", "invalid_request", "Invalid JSON request body"},
      {R"({"redirect_uris":"http://localhost/cb"})", "invalid_request", "Invalid JSON request body"},
      {R"({"client_name":"x"})", "invalid_redirect_uri", "At least one redirect_uri is required"},
      {R"({"redirect_uris":[]})", "invalid_redirect_uri", "At least one redirect_uri is required"},
      {R"({"redirect_uris":["http://localhost/cb","https://unlisted.example/cb"]})", "invalid_redirect_uri",
       "Redirect URI not allowed: https://unlisted.example/cb. Only localhost redirect URIs are allowed by default. "
       "Configure Server.OAuthAllowedRedirectURI to allow additional URIs."},
      {"{\"redirect_uris\":[\"https://evil.example/\\n" + std::string(80, 'a') + "\"]}", "invalid_redirect_uri",
       "Redirect URI not allowed: https://evil.example/" + std::string(39, 'a') +
           ".... Only localhost redirect URIs are allowed by default. Configure Server.OAuthAllowedRedirectURI to "
           "allow additional URIs."},
      {"{\"redirect_uris\":[\"x\"]}" + std::string(70000, ' '), "invalid_request", "Invalid JSON request body"},
  };
  // These seven and the three registrations above make ten requests to serve_, as many as the
  // limiter test sees pass. A further case may be answered 429 unless it gets a server of its own.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    Reply r = call("POST", "/oauth/v1/register", c.body);
    EXPECT_EQ(r.code, 400);
    EXPECT_EQ(r.body, (json{{"error", c.error}, {"error_description", c.description}}));
  }
  // A configured URI is allowed exactly.
  auto configured = make("https://halyard.example", {"https://tools.example/cb", "http://insecure.example/cb"});
  EXPECT_EQ(call("POST", "/oauth/v1/register", R"({"redirect_uris":["https://tools.example/cb"]})", false, &configured)
                .code,
            201);
  // Being listed is not enough: this URI is configured too, but it uses http on a host that is not
  // loopback.
  EXPECT_EQ(
      call("POST", "/oauth/v1/register", R"({"redirect_uris":["http://insecure.example/cb"]})", false, &configured).code,
      400);

  const auto entries = audits();
  // Two for Editor, one for the unnamed client and one for the configured URI. Refused
  // registrations leave no entry of this kind, while finding an existing client again is recorded
  // like the first time.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0], "oauth_server_client_register: OAuth client registered: Editor (" + id + ")");
  EXPECT_EQ(entries[1], entries[0]);
}

TEST_P(OAuthServerTest, RedirectURIsWithAFragmentOrALoopbackHostOutsideHTTPAreRefused) {
  const std::string fragment = "Redirect URI must not include a fragment: ";
  const std::string scheme = "Loopback redirect URI must use the http scheme: ";
  // Two cases differ from the usual by very little: the scheme in capitals is accepted, so letter
  // case does not count there, and a bare # at the end is refused as a fragment although nothing
  // follows it. https on a loopback host is refused as well, since only http is taken there.
  struct Case {
    std::string uri, description;  // no description: registered
  } cases[] = {
      {"http://127.0.0.1:5555/cb", ""},
      {"http://[::1]:5555/cb?x=1", ""},
      {"HTTP://localhost/cb", ""},
      {"https://tools.example/cb", ""},
      {"http://127.0.0.1:5555/cb#frag", fragment + "http://127.0.0.1:5555/cb#frag"},
      {"http://localhost/cb#", fragment + "http://localhost/cb#"},
      {"https://tools.example/cb#frag", fragment + "https://tools.example/cb#frag"},
      {"javascript://localhost/%0aalert(document.domain)", scheme + "javascript://localhost/%0aalert(document.domain)"},
      {"file://localhost/etc/passwd", scheme + "file://localhost/etc/passwd"},
      {"data://localhost/text/html,x", scheme + "data://localhost/text/html,x"},
      {"https://127.0.0.1/cb", scheme + "https://127.0.0.1/cb"},
      {"custom://[::1]/cb", scheme + "custom://[::1]/cb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    // Configured URIs are allowed exactly, a fragment never. A server of
    // its own for each case, so that the registration limit stays away.
    auto configured = make("https://halyard.example", {"https://tools.example/cb", "https://tools.example/cb#frag"});
    Reply r = call("POST", "/oauth/v1/register", json{{"redirect_uris", {c.uri}}}.dump(), false, &configured);
    // An empty description stands for success, so a new case that should be refused must state its
    // full message.
    if (c.description.empty()) {
      EXPECT_EQ(r.code, 201) << r.body.dump();
    } else {
      EXPECT_EQ(r.code, 400);
      EXPECT_EQ(r.body, (json{{"error", "invalid_redirect_uri"}, {"error_description", c.description}}));
    }
  }
  // One unsafe URI among safe ones refuses the registration.
  Reply mixed = call("POST", "/oauth/v1/register",
                     R"({"redirect_uris":["http://localhost/cb","javascript://localhost/x"]})");
  // The first URI alone would be registered; the refusal names the second, so every URI in the
  // list has to pass before a client is created.
  EXPECT_EQ(mixed.code, 400);
  EXPECT_EQ(mixed.body["error_description"], scheme + "javascript://localhost/x");

  // A client registered before these rules gets no code at such a URI, nor
  // at a loopback one with a fragment.
  store::OAuthClientRecord old;
  // Written straight to the store, past the checks of the registration endpoint, which would
  // refuse the first of these URIs.
  old.ClientID = "mcp_registered_earlier";
  old.RedirectURIs.Items = std::vector<std::string>{"javascript://localhost/x", "http://127.0.0.1/cb"};
  ASSERT_TRUE(store::CreateOAuthClient(*store_, old));
  for (const std::string uri : {"javascript://localhost/x", "http://127.0.0.1:9/cb#frag"}) {
    SCOPED_TRACE(uri);
    Reply r = call("GET", authorizeQuery(old.ClientID, uri), "", true);
    EXPECT_EQ(r.code, 400);
    EXPECT_EQ(r.body, (json{{"error", "invalid_request"}, {"error_description", "Invalid redirect_uri for this client"}}));
    // The error is answered directly: a Location header would send the browser to the very URI
    // that was refused.
    EXPECT_EQ(r.location, "");
  }
  EXPECT_EQ(call("GET", authorizeQuery(old.ClientID, "http://127.0.0.1:9/cb"), "", true).code, 302);
}

// The same body is sent each time, so registrations that find an existing client count towards the
// limit like new ones.
TEST_P(OAuthServerTest, TheEleventhRegistrationOfAnAddressWaits) {
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(call("POST", "/oauth/v1/register", R"({"redirect_uris":["http://localhost/cb"]})").code, 201) << i;
  }
  Reply refused = call("POST", "/oauth/v1/register", R"({"redirect_uris":["http://localhost/cb"]})");
  EXPECT_EQ(refused.code, 429);
  EXPECT_EQ(refused.retryAfter, "60");
  EXPECT_EQ(refused.body["error"], "rate_limit_exceeded");
  // The metadata are not limited.
  EXPECT_EQ(call("GET", "/.well-known/oauth-authorization-server").code, 200);
}

// Until both the client and its redirect URI are accepted, errors are answered as JSON with 400,
// because redirecting would send the browser to an address nobody has vouched for. After that,
// errors go to the client in the redirect, with its state.
TEST_P(OAuthServerTest, AuthorisationChecksTheClientBeforeRedirectingAnything) {
  const std::string client = registerClient();
  struct Case {
    std::string name, target;
    bool signedIn;
    int code;
    std::string error, description, location;
  } cases[] = {
      {"no state", authorizeQuery(client, "http://127.0.0.1:7777/cb", "code", ""), true, 400, "invalid_request",
       "Missing or invalid parameters", ""},
      {"unknown client, token type", authorizeQuery("mcp_unknown", "http://127.0.0.1:7777/cb", "token"), true, 400,
       "invalid_client", "Unknown client_id", ""},
      {"unregistered redirect", authorizeQuery(client, "http://evil.example/cb"), true, 400, "invalid_request",
       "Invalid redirect_uri for this client", ""},
      {"token type", authorizeQuery(client, "http://127.0.0.1:7777/cb", "token"), true, 302, "", "",
       "http://127.0.0.1:7777/cb?error=unsupported_response_type&error_description=Only+the+%27code%27+response+"
       "type+is+supported&state=st8"},
      {"plain method", authorizeQuery(client, "http://127.0.0.1:7777/cb", "code", "st8", "plain"), true, 302, "", "",
       "http://127.0.0.1:7777/cb?error=invalid_request&error_description=Only+the+S256+code+challenge+method+is+"
       "supported&state=st8"},
  };
  // The second case has two faults, an unknown client and an unsupported response type; the answer
  // names the client, which fixes the order of the checks. For the redirected cases error is empty
  // and only the location is compared.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = call("GET", c.target, "", c.signedIn);
    EXPECT_EQ(r.code, c.code);
    if (!c.error.empty()) {
      EXPECT_EQ(r.body, (json{{"error", c.error}, {"error_description", c.description}}));
    }
    EXPECT_EQ(r.location, c.location);
  }

  // Without a session: to the sign-in page, which comes back here.
  const std::string target = authorizeQuery(client);
  Reply anonymous = call("GET", target);
  EXPECT_EQ(anonymous.code, 302);
  // An ASSERT, because the next line cuts off exactly these 15 characters to reach the escaped
  // return address. That address carries the whole authorisation query, so the request can go on
  // unchanged after the sign-in.
  ASSERT_TRUE(anonymous.location.starts_with("/__login__?url="));
  EXPECT_EQ(*util::QueryUnescape(anonymous.location.substr(15)),
            "https://halyard.example" + target);

  // The redirect URI keeps its own query; code and state are set over it.
  Reply granted = call("GET", authorizeQuery(client, "http://127.0.0.1:7777/cb?keep=1&state=old&code=old"), "", true);
  EXPECT_EQ(granted.code, 302);
  // The client registered /cb without a query, and the request is still accepted with one. keep=1
  // survives, while old gives way to the new code and to st8, so a client cannot mistake leftover
  // values for the answer.
  EXPECT_TRUE(std::regex_match(granted.location,
                               std::regex("http://127\\.0\\.0\\.1:7777/cb\\?code=[0-9a-f]{64}&keep=1&state=st8")))
      << granted.location;
  EXPECT_EQ(audits().back(),
            "oauth_server_authorize: User " + user_.AuditDisplayName() + " authorized OAuth client " + client);
}

TEST_P(OAuthServerTest, ACodeIsRedeemedOnceForAKeyOfTheUserAndARefreshToken) {
  const std::string client = registerClient();
  Reply tokens = redeem(client, code(client));
  ASSERT_EQ(tokens.code, 200) << tokens.body.dump();
  EXPECT_EQ(tokens.body["token_type"], "Bearer");
  EXPECT_EQ(tokens.body["expires_in"], 3600);
  EXPECT_FALSE(tokens.body.contains("scope"));
  EXPECT_TRUE(std::regex_match(tokens.body["refresh_token"].get<std::string>(), std::regex("[0-9a-f]{64}")));
  // The access token is an ephemeral key of the user with the user's role.
  auto key = store::GetKeyByKey(*store_, tokens.body["access_token"].get<std::string>());
  // Looked up by the plain token, which shows that the access token is itself a stored API key and
  // not merely a reference to one.
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(key->Name, "OAuth Client: " + client);
  EXPECT_EQ(int64_t(key->UserId), user_.Id);
  EXPECT_EQ(key->Type, store::APIKeyTypeEphemeral);
  EXPECT_EQ(key->UserRole, "publisher");
  // Redemption marks the client as used as well as creating the key.
  EXPECT_TRUE(store::testing::ValueOf(store::GetOAuthClient(*store_, client)).LastUsedAt.Valid);
  // Only the refresh token's digest is kept.
  EXPECT_TRUE(store::GetOAuthRefreshTokenByHash(*store_, Sha256Hex(tokens.body["refresh_token"].get<std::string>())));

  // The name has to differ: registering the same name with a matching URI would return the first
  // client again.
  const std::string other = registerClient("http://localhost/cb", "Other");
  const std::string used = code(client);
  ASSERT_EQ(redeem(client, used).code, 200);
  // Status, error and description are compared as one whole body, so an additional field in a
  // refusal would fail too.
  const auto refused = [&](const Reply& r, const std::string& error, const std::string& description) {
    EXPECT_EQ(r.code, 400);
    EXPECT_EQ(r.body, (json{{"error", error}, {"error_description", description}}));
  };
  refused(redeem(client, used), "invalid_grant", "Invalid or expired authorization code");

  // A wrong verifier spends the code: the right one then comes too late.
  const std::string spent = code(client);
  // The verifier is checked after the code has been taken, so a code can be tried against one
  // verifier only and cannot serve for guessing.
  refused(redeem(client, spent, "wrong"), "invalid_grant", "Invalid code_verifier");
  EXPECT_EQ(audits().back(), "oauth_server_token_failure: Security event for OAuth client " + client +
                                 ": code_verifier_mismatch");
  refused(redeem(client, spent), "invalid_grant", "Invalid or expired authorization code");

  // Another client, or the same in other letters, is a mismatch.
  std::string upper = client;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A fresh code is made for each attempt, as a spent one would be refused for that reason and
  // never reach the comparison of client ids.
  refused(redeem(upper, code(client)), "invalid_grant", "Client ID mismatch");
  EXPECT_EQ(audits().back(), "oauth_server_token_failure: Security event for OAuth client " + upper +
                                 ": client_id_mismatch");
  refused(redeem(other, code(client)), "invalid_grant", "Client ID mismatch");

  // Five minutes and a second later the code is gone.
  const std::string late = code(client);
  // The code was issued under the real clock; only the store's identity clock then jumps 301
  // seconds, one past a lifetime of 300. The lambda adds to the current time at each call, so the
  // shifted clock keeps running.
  store::SetIdentityClockForTesting([] { return std::chrono::system_clock::now() + std::chrono::seconds(301); });
  refused(redeem(client, late), "invalid_grant", "Invalid or expired authorization code");
  store::SetIdentityClockForTesting(nullptr);

  Reply wrongRedirect = call("POST", "/oauth/v1/token",
                             "grant_type=authorization_code&code=" + code(client) + "&client_id=" + client +
                                 "&code_verifier=" + std::string(kVerifier) + "&redirect_uri=http://127.0.0.1:1/x");
  // redirect_uri may be left out, as redeem() does, but when sent it has to agree with the one the
  // code was issued for, here port 7777 and /cb.
  refused(wrongRedirect, "invalid_grant", "Redirect URI mismatch");
  refused(call("POST", "/oauth/v1/token", "grant_type=password"), "unsupported_grant_type",
          "Only authorization_code and refresh_token grant types are supported");
  refused(call("POST", "/oauth/v1/token", "code=x"), "invalid_request", "Invalid request parameters");
  // The code x was never issued, yet the answer is about the verifier: missing parameters are
  // reported before the code is looked up.
  refused(call("POST", "/oauth/v1/token", "grant_type=authorization_code&code=x&client_id=" + client),
          "invalid_request", "Missing code_verifier parameter");
}

TEST_P(OAuthServerTest, ARefreshTokenRotatesAndIsRefusedWhenSpent) {
  const std::string client = registerClient();
  Reply first = redeem(client, code(client));
  ASSERT_EQ(first.code, 200);
  const std::string token = first.body["refresh_token"];
  Reply second = refresh(client, token);
  ASSERT_EQ(second.code, 200) << second.body.dump();
  EXPECT_NE(second.body["refresh_token"], token);
  // Renewal gives a new access token along with the new refresh token, not a longer life for the
  // old one.
  EXPECT_NE(second.body["access_token"], first.body["access_token"]);
  EXPECT_EQ(second.body["expires_in"], 3600);
  EXPECT_FALSE(second.body.contains("scope"));

  // Not this client's: refused, and the token stays usable by its own.
  const std::string other = registerClient("http://localhost/cb", "Other");
  const std::string current = second.body["refresh_token"];
  EXPECT_EQ(refresh(other, current).body["error_description"],
            std::string("Refresh token was not issued to this client"));
  // The same token that was just refused to the other client works here, which shows that the
  // failed attempt did not spend it. Otherwise any client knowing a token could end another's
  // session.
  Reply third = refresh(client, current);
  ASSERT_EQ(third.code, 200);
  EXPECT_TRUE(accepted(third.body["access_token"]));

  // A user's removal takes the tokens along: a refresh then finds none.
  const std::string orphan = third.body["refresh_token"];
  // Only the users row is deleted, by plain SQL, so the tokens have to go through the database's
  // own rules and not through code of the store. Rebind adapts the placeholder to the backend in
  // use.
  ASSERT_TRUE(store_->Exec(store_->Rebind("DELETE FROM users WHERE id = ?"), user_.Id));
  EXPECT_FALSE(store::GetOAuthRefreshTokenByHash(*store_, Sha256Hex(orphan)));
  Reply gone = refresh(client, orphan);
  EXPECT_EQ(gone.code, 400);
  EXPECT_EQ(gone.body["error"], std::string("invalid_grant"));
}

TEST_P(OAuthServerTest, OfTwoRefreshesAtOnceOneGetsANewPair) {
  const std::string client = registerClient();
  Reply first = redeem(client, code(client));
  ASSERT_EQ(first.code, 200);
  const std::string token = first.body["refresh_token"];
  // Each from its own handle on the database, as two servers would.
  auto second = OpenStore();
  ASSERT_NE(second, nullptr);
  // Shares the context and the logger but has its own store handle, so the two refreshes can only
  // be kept apart by the database, not by a lock inside one process.
  auto otherServer = NewServiceFactory(ctx_.first, logger_, second, Options{"https://halyard.example", {}});
  Reply a, b;
  // Each thread writes its own Reply and only reads what is shared; the joins have to come before
  // either Reply is looked at.
  std::thread one([&] { a = refresh(client, token); });
  std::thread two([&] { b = call("POST", "/oauth/v1/token",
                               "grant_type=refresh_token&refresh_token=" + token + "&client_id=" + client, false,
                               &otherServer); });
  one.join();
  two.join();
  // Either server may win, so the counts are checked and not which of the two. Two successes would
  // mean one refresh token had yielded two live pairs.
  EXPECT_EQ((a.code == 200) + (b.code == 200), 1) << a.body.dump() << " " << b.body.dump();
  EXPECT_EQ((a.code == 400) + (b.code == 400), 1);
  // The second is a replay: the pair the first got is revoked with it.
  const Reply& won = a.code == 200 ? a : b;
  // The winner loses its tokens as well: the server cannot tell which of the two callers was the
  // rightful one.
  EXPECT_FALSE(accepted(won.body["access_token"]));
  EXPECT_EQ(refresh(client, won.body["refresh_token"]).body["error_description"], "Invalid refresh token");
}

// A second use of a code or of a spent refresh token means one of them is
// in other hands: every token of that grant goes, and other grants stay.
TEST_P(OAuthServerTest, ASecondUseOfACodeOrARefreshTokenRevokesItsGrant) {
  const std::string client = registerClient();
  // The control of this test: the same client and the same user but another grant, so its survival
  // at the end shows that revocation goes by grant and not by client or user.
  const Pair other = grant(client);

  const std::string reused = code(client);
  const Pair first = pairOf(redeem(client, reused));
  // Renewed before the code is replayed, so the revocation has to reach tokens that came from a
  // later refresh and not just those the code itself gave.
  const Pair renewed = renew(client, first);
  // The older access token still works after the renewal; refreshing replaces the refresh token
  // but does not end earlier access tokens. The later refusals therefore come from the reuse.
  ASSERT_TRUE(accepted(first.access));
  ASSERT_TRUE(accepted(renewed.access));
  Reply again = redeem(client, reused);
  EXPECT_EQ(again.code, 400);
  EXPECT_EQ(again.body, (json{{"error", "invalid_grant"}, {"error_description", "Invalid or expired authorization code"}}));
  EXPECT_EQ(audits().back(), "oauth_server_token_failure: Security event for OAuth client " + client +
                                 ": authorization_code_reuse");
  EXPECT_FALSE(accepted(first.access));
  EXPECT_FALSE(accepted(renewed.access));
  EXPECT_EQ(refresh(client, renewed.refresh).body["error_description"], "Invalid refresh token");

  // A spent refresh token presented again takes the newer ones along.
  const Pair start = grant(client);
  const Pair second = renew(client, start);
  const Pair third = renew(client, second);
  // The token presented was spent two generations back, so finding the grant cannot depend on its
  // being the latest one or the one just before.
  Reply replay = refresh(client, start.refresh);
  EXPECT_EQ(replay.code, 400);
  EXPECT_EQ(replay.body, (json{{"error", "invalid_grant"}, {"error_description", "Invalid refresh token"}}));
  EXPECT_EQ(audits().back(), "oauth_server_token_failure: Security event for OAuth client " + client +
                                 ": refresh_token_reuse");
  for (const Pair* p : {&start, &second, &third}) EXPECT_FALSE(accepted(p->access));
  // This token was the newest and had never been used; it is refused because its whole grant is
  // gone.
  EXPECT_EQ(refresh(client, third.refresh).body["error_description"], "Invalid refresh token");

  // A code that was never redeemed is no reuse, and other grants stay.
  EXPECT_EQ(redeem(client, std::string(64, 'a')).code, 400);
  // The invented code has the length and letters of a real one, but no grant belongs to it, so the
  // other grant keeps working.
  EXPECT_TRUE(accepted(other.access));
  EXPECT_EQ(refresh(client, other.refresh).code, 200);
}

TEST_P(OAuthServerTest, ARevokedTokenIsRefusedAtOnce) {
  const std::string client = registerClient();
  const std::string otherClient = registerClient("http://127.0.0.1:1/cb", "Other");

  // An access token the request path holds in memory.
  const Pair first = grant(client);
  caches::testing::Settle(*store_);
  ASSERT_TRUE(accepted(first.access));
  {
    // Inside this scope the look-up must be answered without blocking, and FromMemory confirms
    // that the token is cached. Without that proof, the check after the revocation could pass for
    // a token that was never in memory.
    util::NonBlockingScope scope;
    auto kept = caches::LookupKey(*store_, first.access);
    ASSERT_TRUE(kept) << kept.error().Message();
    ASSERT_TRUE(kept->FromMemory);
  }
  Reply revoked = revoke(client, first.access, "access_token");
  EXPECT_EQ(revoked.code, 200);
  EXPECT_TRUE(revoked.body.is_null());
  // Only a look-up that revoked nothing is held back; a client that ends its own token is answered
  // at once.
  EXPECT_FALSE(revoked.held);
  {
    // Asked before accepted(), with the database out of reach, so a stale copy in memory could not
    // hide behind a fresh look-up.
    util::NonBlockingScope scope;
    EXPECT_FALSE(caches::LookupKey(*store_, first.access)) << "the copy in memory was used";
  }
  EXPECT_FALSE(accepted(first.access));
  // The access token went alone; a refresh token takes its grant along.
  const Pair next = renew(client, first);
  // The renewal succeeded although the access token of its pair had just been revoked, so the
  // grant itself was still alive.
  ASSERT_TRUE(accepted(next.access));
  EXPECT_EQ(revoke(client, next.refresh).code, 200);
  EXPECT_FALSE(accepted(next.access));
  EXPECT_EQ(refresh(client, next.refresh).body["error_description"], "Invalid refresh token");
  // The hint orders the look-ups only.
  const Pair hinted = grant(client);
  // A refresh token sent with the wrong hint is still found and takes its access token along.
  EXPECT_EQ(revoke(client, hinted.refresh, "access_token").code, 200);
  EXPECT_FALSE(accepted(hinted.access));

  // Another client's tokens, and keys this server did not issue through
  // OAuth, stay; a look-up that revoked nothing is answered after the
  // failed-authentication hold, a request refused before any look-up at
  // once.
  const Pair theirs = grant(otherClient);
  store::APIKeyRecord personal;
  // Named exactly like a key issued through OAuth but without the ephemeral type, so the name
  // alone must not be enough to make it revocable here.
  personal.Name = "OAuth Client: " + client;
  personal.UserId = user_.Id;
  personal.UserRole = "viewer";
  ASSERT_TRUE(store::CreateKey(*store_, personal));
  // Shared by both kinds of token, so the answer does not tell another client which kind it has
  // presented.
  const json notIssued = {{"error", "invalid_grant"}, {"error_description", "Token was not issued to this client"}};
  // A guess sharing a real token's last characters costs no bcrypt: the
  // token is found by its digest.
  const std::string guess = std::string(28, 'g') + theirs.access.substr(theirs.access.size() - 4);
  // A token that belongs to nobody is answered 200 like a revoked one, but held. The last three
  // cases fail on the request itself, two of them with a real token, and are not held because no
  // token is looked up.
  struct Case {
    std::string name, form;
    int code;
    json body;
    bool held;
  } cases[] = {
      {"other client's access token", "token=" + theirs.access + "&client_id=" + client, 400, notIssued, true},
      {"other client's refresh token", "token=" + theirs.refresh + "&client_id=" + client, 400, notIssued, true},
      {"personal key", "token=" + personal.Key + "&client_id=" + client, 200, nullptr, true},
      {"unknown token", "token=unknown&client_id=" + client, 200, nullptr, true},
      {"guessed token", "token=" + guess + "&client_id=" + client, 200, nullptr, true},
      {"no token", "client_id=" + client, 400,
       {{"error", "invalid_request"}, {"error_description", "Missing token parameter"}}, false},
      {"no client", "token=" + theirs.access, 400,
       {{"error", "invalid_request"}, {"error_description", "Missing client_id parameter"}}, false},
      {"unknown client", "token=" + theirs.access + "&client_id=mcp_unknown", 400,
       {{"error", "invalid_client"}, {"error_description", "Unknown client"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = call("POST", "/oauth/v1/revoke", c.form);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.held, c.held);
  }
  // Checked after the whole table, so none of the requests above, whether answered 200 or 400, may
  // have touched these tokens.
  EXPECT_TRUE(accepted(theirs.access));
  EXPECT_TRUE(accepted(personal.Key));
  EXPECT_EQ(refresh(otherClient, theirs.refresh).code, 200);
}

// Tokens are found by their digests, whatever server issued them and
// whenever: a server started since, with its own store and memory, revokes
// them at once. An access token issued before digests were kept is found
// too, by its bcrypt.
TEST_P(OAuthServerTest, TokensMadeBeforeARestartAreRevokedByTheServerStartedSince) {
  const std::string client = registerClient();
  // Two grants give two access tokens, since each case below uses one up.
  const Pair first = grant(client), second = grant(client);
  store::APIKeyRecord undigested;
  // Created directly in the store with the name and type of an access token issued through OAuth,
  // but not by the token endpoint, so no digest of it is kept.
  undigested.Name = "OAuth Client: " + client;
  undigested.UserId = user_.Id;
  undigested.UserRole = "publisher";
  undigested.Type = store::APIKeyTypeEphemeral;
  ASSERT_TRUE(store::CreateKey(*store_, undigested));

  auto restarted = OpenStore();
  ASSERT_NE(restarted, nullptr);
  // Built on the newly opened store after the tokens were made, so nothing it knows of them can
  // come from having issued them.
  ServiceFactory since = NewServiceFactory(ctx_.first, logger_, restarted, Options{"https://halyard.example/", {}});
  const struct {
    std::string name, token, hint;
  } cases[] = {
      {"an access token", first.access, "access_token"},
      {"an access token without a hint", second.access, ""},
      {"an access token issued without a digest", undigested.Key, "access_token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string form = "token=" + c.token + "&client_id=" + client;
    if (!c.hint.empty()) form += "&token_type_hint=" + c.hint;
    Reply r = call("POST", "/oauth/v1/revoke", form, false, &since);
    EXPECT_EQ(r.code, 200) << r.body.dump();
    // Not held, which shows that a token was really found: an unknown one would also be answered
    // 200, but after the hold.
    EXPECT_FALSE(r.held);
    // Asked through the first store handle and not the one that revoked, so the deletion has to be
    // in the database itself.
    EXPECT_FALSE(store::GetKeyByKey(*store_, c.token)) << "the token is gone";
  }
  // The access token of this grant was revoked in the first case, and its refresh token still
  // renews.
  EXPECT_EQ(refresh(client, first.refresh).code, 200) << "an access token goes alone";
}

// Tests the function directly with a published pair of values, so the digest and its encoding are
// checked against something other than the challenge() helper above.
TEST(PKCE, OnlyTheVerifiersDigestMatches) {
  // The example of RFC 7636, appendix B.
  EXPECT_TRUE(VerifyPKCE("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk", "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
  // The same digest with its padding is refused: the comparison is of the exact text, not of the
  // decoded bytes.
  EXPECT_FALSE(VerifyPKCE("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk", "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM="));
  // The challenge offered as its own verifier is what the plain method would accept; here it
  // fails, since the value is always hashed first.
  EXPECT_FALSE(VerifyPKCE("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM", "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
}

// Supplies the backends for the TEST_P cases above, which need an instantiation to run. The PKCE
// test is a plain TEST and runs once.
HALYARD_INSTANTIATE_BACKENDS(OAuthServerTest);

}  // namespace
}  // namespace halyard::services::oauth_server
