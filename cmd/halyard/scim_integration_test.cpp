// The first-administrator bootstrap and the SCIM service on the real
// server, on SQLite and PostgreSQL: tokens signed by a few lines of Python
// as an installer would sign them, and curl as the identity provider with
// the bootstrap key as its bearer token.
#include <future>

#include "auth/providers/oauth2/testing/op_fixture.h"
#include "cmd/halyard/integration_fixture.h"
#include "store/testing/pg_cluster.h"

namespace hyit {
namespace {

// 32 bytes of secret in standard base64.
const std::string kBootstrapSecret = "MDVwSqX3Smd4QFVyR4UkKvOzCfO5EHW1BKtgQvIoDXV=";
// Pairs with the default secret argument of token, so a token built without naming a secret
// carries a signature this server accepts. Being a namespace-scope string built from
// kBootstrapSecret, it has to stay below it: within one source file such objects are initialised
// in order of definition.
const std::string kBootstrapConfig = "[Bootstrap]\nEnabled = true\nSecretKey = " + kBootstrapSecret + "\n";

// A compact token of the header and the claims (Python dict texts, "now"
// standing for the current time), signed with HMAC over secret.
std::string token(const std::string& header, const std::string& claims,
                  const std::string& secret = kBootstrapSecret) {
  // The header and claims go through eval rather than a JSON parser, which is what lets a claim
  // say now + 300. An alg outside the digest table, such as none or RS256, still gets a SHA-256
  // MAC, so those tokens keep three parts and the server has to judge them by their header. The
  // base64url padding is stripped as the compact form demands, and end="" keeps a newline out of
  // the Authorization header.
  const std::string script = R"(import base64, hashlib, hmac, json, sys, time
now = int(time.time())
seg = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=").decode()
header = eval(sys.argv[1])
body = seg(json.dumps(header).encode()) + "." + seg(json.dumps(eval(sys.argv[2])).encode())
digest = {"HS384": hashlib.sha384, "HS512": hashlib.sha512}.get(header.get("alg"), hashlib.sha256)
mac = hmac.new(base64.b64decode(sys.argv[3]), body.encode(), digest).digest()
print(body + "." + seg(mac), end="")
)";
  // The name differs between processes but not between calls, so two threads of one test must not
  // build tokens at the same time: one would remove the script the other is about to run.
  const fs::path file = fs::temp_directory_path() / ("hy-token-" + std::to_string(::getpid()) + ".py");
  std::ofstream(file) << script;
  // The arguments stand in single quotes for the shell, so neither the header nor the claims may
  // contain a single quote. Their Python texts use double quotes throughout.
  std::string out = capture("/usr/bin/python3 " + file.string() + " '" + header + "' '" + claims + "' '" + secret + "'");
  fs::remove(file);
  return out;
}

// This is Python source, not JSON: now is resolved when token runs the script, so each token is
// fresh and lasts five minutes from its own making, however long the test has been running.
const std::string kClaims =
    R"({"iss": "dockhand-python", "aud": "dockhand", "scope": "bootstrap", "iat": now, "exp": now + 300})";
const std::string kHS256 = R"({"alg": "HS256", "typ": "JWT"})";

// Yields dict({...}, **{...}), in which the change overrides a claim of the same name or adds a
// new one. With now = 1000, a change of {"exp": now - 600} keeps iat at 1000 and sets exp to 400.
// It cannot take a claim away, so the cases without iat or exp spell out their claims in full.
std::string claimsWith(const std::string& change) { return "dict(" + kClaims + ", **" + change + ")"; }

// Helpers shared by the bootstrap and SCIM tests. The fixture starts no server itself: each test
// starts its own ServerProcess and hands the helpers its base URL, which is why they can be
// static.
class Bootstrap : public ResolvedServer {
 protected:
  // curl -s -i POST with the Authorization header.
  static std::string post(const std::string& base, const std::string& authorization,
                          const std::string& path = "/__api__/v1/bootstrap") {
    // The authorization argument is the whole header value, scheme included, so that tests can
    // vary the scheme as well as the token. The -i option puts the status line first in the
    // result, and the starts_with checks on replies depend on that.
    return capture("curl -s -i -X POST -H 'Authorization: " + authorization + "' " + base + path);
  }
  // Takes the error code from the JSON body. An empty field gives 0 instead of reaching std::stoi,
  // which throws on an empty string, so a reply without a code fails its comparison with 165 or
  // 166 in the ordinary way.
  static int codeOf(const std::string& reply) {
    const std::string code = jsonField(bodyOf(reply), "code");
    return code.empty() ? 0 : std::stoi(code);
  }
  // Two bootstraps at once make one administrator with one key.
  static void raceTwo(const std::string& base) {
    // Built once before the threads start, as token's script file is shared within the process.
    // Both requests then carry the same valid token, so nothing but their timing can decide
    // between them.
    const std::string auth = "halyard-bootstrap " + token(kHS256, kClaims);
    // std::launch::async is needed: under the default policy the calls may be deferred until
    // get(), which would run them one after the other and leave no race.
    auto a = std::async(std::launch::async, [&] { return post(base, auth); });
    auto b = std::async(std::launch::async, [&] { return post(base, auth); });
    const std::string ra = a.get(), rb = b.get();
    // Either request may win, so the loser is picked by looking at the first reply. If both
    // succeed, lost is the second reply and fails the 403 check; if neither does, the check that
    // one of them got 200 fails.
    const bool firstWon = ra.starts_with("HTTP/1.1 200 ");
    const std::string& lost = firstWon ? rb : ra;
    EXPECT_TRUE(firstWon || rb.starts_with("HTTP/1.1 200 ")) << ra << rb;
    EXPECT_TRUE(lost.starts_with("HTTP/1.1 403 ")) << lost;
    EXPECT_EQ(codeOf(lost), 165) << lost;
  }
};

// The faulty tokens go first, while no administrator exists, so their 401 can only come from the
// token or its scheme. Once the valid token has been used, even a correct one gets 403, and the
// cases could no longer be told apart.
TEST_F(Bootstrap, AValidTokenMakesTheOneAdministratorAndEveryFaultIsRefused) {
  ServerProcess p({"--config", writeConfig("[HTTP]\nListen = 127.0.0.1:0\n" + kBootstrapConfig)});
  const std::string port = httpPort(p);
  ASSERT_FALSE(port.empty()) << p.Output();
  ASSERT_TRUE(p.WaitFor(kReachedTheEnd)) << p.Output();
  const std::string base = "http://127.0.0.1:" + port;

  // One refused request. An entry that names no code expects 166, the endpoint's own refusal; the
  // Bearer entry overrides it with 24. The logged text must match the log line as written there,
  // so quotes inside a message appear with their backslashes.
  struct Case {
    std::string name;
    std::string authorization;
    std::string logged;  // empty: nothing is logged
    int code = 166;
  } cases[] = {
      {"alg none", "halyard-bootstrap " + token(R"({"alg": "none"})", kClaims),
       "Unable to parse token: unexpected signing method: none"},
      {"RS256", "halyard-bootstrap " + token(R"({"alg": "RS256"})", kClaims),
       "Unable to parse token: unexpected signing method: RS256"},
      {"another secret",
       "halyard-bootstrap " + token(kHS256, kClaims, "YW5vdGhlciBzZWNyZXQgb2YgdGhpcnR5LXR3byBieXRlcyE="),
       "Unable to parse token: token signature is invalid"},
      {"no iat", "halyard-bootstrap " + token(kHS256, R"({"iss": "dockhand-python", "aud": "dockhand", )"
                                                      R"("scope": "bootstrap", "exp": now + 300})"),
       "Token 'issued at' is not specified."},
      {"no exp", "halyard-bootstrap " + token(kHS256, R"({"iss": "dockhand-python", "aud": "dockhand", )"
                                                      R"("scope": "bootstrap", "iat": now})"),
       "Token 'expires at' is not specified."},
      {"expired", "halyard-bootstrap " + token(kHS256, claimsWith(R"({"exp": now - 600})")),
       "Unable to parse token: token has invalid claims: token is expired"},
      {"nbf ahead", "halyard-bootstrap " + token(kHS256, claimsWith(R"({"nbf": now + 600})")),
       "Unable to parse token: token has invalid claims: token is not valid yet"},
      {"two audiences", "halyard-bootstrap " + token(kHS256, claimsWith(R"({"aud": ["dockhand", "other"]})")),
       R"(Token audience [\"dockhand\" \"other\"] does not match expected audience \"dockhand\".)"},
      {"wrong issuer", "halyard-bootstrap " + token(kHS256, claimsWith(R"({"iss": "someone"})")),
       R"(Token issuer \"someone\" does not match expected issuer \"dockhand-python\".)"},
      {"wrong scope", "halyard-bootstrap " + token(kHS256, claimsWith(R"({"scope": "admin"})")),
       R"(Token scope \"admin\" does not match expected scope \"bootstrap\".)"},
      // The API-key filter in front reads a bearer value as a key and
      // refuses the unknown one before the endpoint sees it.
      {"Bearer", "Bearer " + token(kHS256, kClaims), "", 24},
      {"four parts", "halyard-bootstrap " + token(kHS256, kClaims) + ".e30", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Marks where this case's log output begins. Earlier cases have already logged errors, so the
    // search for level=error further down has to start here or it would find theirs.
    const size_t before = p.Output().size();
    const std::string reply = post(base, c.authorization);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 401 ")) << reply;
    EXPECT_EQ(codeOf(reply), c.code) << reply;
    if (!c.logged.empty()) {
      EXPECT_TRUE(p.WaitForInOrder({c.logged}, 5s)) << p.Output().substr(before);
    } else {
      // A missing line cannot be waited for, so the server gets a short time in which an error
      // could still appear before the log is searched.
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(p.Output().find("level=error", before), std::string::npos) << p.Output().substr(before);
    }
  }

  // The scheme is in capitals here and in lower case elsewhere; the 200 shows that its case does
  // not matter.
  const std::string made = post(base, "HALYARD-BOOTSTRAP " + token(kHS256, kClaims));
  ASSERT_TRUE(made.starts_with("HTTP/1.1 200 ")) << made;
  const std::string key = jsonField(bodyOf(made), "api_key");
  ASSERT_FALSE(key.empty()) << made;
  // Uses the returned key in a real request, which proves that it was stored and belongs to the
  // new administrator, not merely that the reply contained one.
  const std::string me = capture("curl -s -i -H 'Authorization: Key " + key + "' " + base + "/__api__/v1/user");
  EXPECT_NE(me.find("\"username\":\"__bootstrap_admin__\""), std::string::npos) << me;
  EXPECT_NE(me.find("\"user_role\":\"administrator\""), std::string::npos) << me;

  // The token is new and valid, so 403 with code 165 is about the administrator who already
  // exists. A bad token would have given 401 with 166.
  const std::string again = post(base, "halyard-bootstrap " + token(kHS256, kClaims));
  EXPECT_TRUE(again.starts_with("HTTP/1.1 403 ")) << again;
  EXPECT_EQ(codeOf(again), 165) << again;
  // The older path reaches the same refusal and also names its replacement in a header. The \r\n
  // in the expected text pins the end of the header's value, so a longer path would not match.
  const std::string deprecated =
      post(base, "halyard-bootstrap " + token(kHS256, kClaims), "/__api__/v1/experimental/bootstrap");
  EXPECT_EQ(codeOf(deprecated), 165) << deprecated;
  EXPECT_NE(deprecated.find("X-Deprecated-Endpoint: /__api__/v1/bootstrap\r\n"), std::string::npos) << deprecated;

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

// Without the key filter in front the endpoint itself refuses the scheme.
TEST_F(Bootstrap, WithoutKeyAuthenticationTheBearerSchemeIsTheEndpointsRefusal) {
  // kBootstrapConfig opens a section of its own, so it has to follow the APIKeyAuth line; placed
  // between that line and its [Authentication] heading, it would move the setting into the wrong
  // section.
  ServerProcess p({"--config", writeConfig("[HTTP]\nListen = 127.0.0.1:0\n[Authentication]\nAPIKeyAuth = false\n" +
                                           kBootstrapConfig)});
  const std::string port = httpPort(p);
  ASSERT_FALSE(port.empty()) << p.Output();
  ASSERT_TRUE(p.WaitFor(kReachedTheEnd)) << p.Output();
  // The same header gets code 24 when the key filter is on. Here it reaches the endpoint, which
  // answers 166.
  const std::string reply = post("http://127.0.0.1:" + port, "Bearer " + token(kHS256, kClaims));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 401 ")) << reply;
  EXPECT_EQ(codeOf(reply), 166) << reply;
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

// The token sent is a valid one, so the 404 comes from the missing route and not from a refused
// credential.
TEST_F(Bootstrap, WithoutTheSettingNeitherPathIsRouted) {
  ServerProcess p({"--config", writeConfig("[HTTP]\nListen = 127.0.0.1:0\n")});
  const std::string port = httpPort(p);
  ASSERT_FALSE(port.empty()) << p.Output();
  ASSERT_TRUE(p.WaitFor(kReachedTheEnd)) << p.Output();
  for (const char* path : {"/__api__/v1/bootstrap", "/__api__/v1/experimental/bootstrap"}) {
    SCOPED_TRACE(path);
    const std::string reply = post("http://127.0.0.1:" + port, "halyard-bootstrap " + token(kHS256, kClaims), path);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 404 ")) << reply;
  }
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

TEST_F(Bootstrap, OfTwoBootstrapsAtOnceOneWinsOnSQLite) {
  ServerProcess p({"--config", writeConfig("[HTTP]\nListen = 127.0.0.1:0\n" + kBootstrapConfig)});
  const std::string port = httpPort(p);
  ASSERT_FALSE(port.empty()) << p.Output();
  ASSERT_TRUE(p.WaitFor(kReachedTheEnd)) << p.Output();
  raceTwo("http://127.0.0.1:" + port);
  // Each SELECT prints one line, so "1\n1\n" means one user and one key. This goes further than
  // the two replies: it shows that the losing request left no row behind.
  EXPECT_EQ(capture("sqlite3 " + (root_ / "data/db/halyard.db").string() +
                    " 'SELECT COUNT(*) FROM users; SELECT COUNT(*) FROM api_keys;'"),
            "1\n1\n");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

// Adds nothing to its base. TEST_F takes the suite name from the class, so these tests can be
// selected or left out by that name.
class PostgresOnlyBootstrap : public Bootstrap {};

TEST_F(PostgresOnlyBootstrap, OfTwoBootstrapsAtOnceOneWins) {
  // Without a usable cluster the test is skipped, but once there is one, failing to create a
  // database is a failure. The new database also starts without an administrator, which the race
  // needs.
  auto cluster = halyard::store::testing::PgCluster::Shared();
  if (!cluster) GTEST_SKIP() << cluster.error().Message();
  auto url = (*cluster)->CreateDatabase();
  ASSERT_TRUE(url.has_value()) << url.error().Message();
  const std::string db = "[Database]\nProvider = Postgres\n[Postgres]\nURL = " + *url + "\n";
  ServerProcess p({"--config", writeConfig("[HTTP]\nListen = 127.0.0.1:0\n" + kBootstrapConfig + db)});
  const std::string port = httpPort(p);
  ASSERT_FALSE(port.empty()) << p.Output();
  ASSERT_TRUE(p.WaitFor(kReachedTheEnd)) << p.Output();
  raceTwo("http://127.0.0.1:" + port);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

// A server signing in through SAML configured from settings alone, with
// the bootstrap endpoint for its first key.
class Scim : public Bootstrap {
 protected:
  // The extra text lands directly after the [SAML] keys. A bare EnableSCIM line therefore belongs
  // to [SAML], and other sections may follow it if extra opens them, as the PostgreSQL test does.
  // The certificate is made afresh in root_ on each call. Failures are reported with EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  std::string samlConfig(const std::string& extra) {
    const std::string cert = (root_ / "idp.pem").string();
    EXPECT_EQ(run("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=idp -days 2 -keyout " +
                  (root_ / "idp.key").string() + " -out " + cert + " 2>/dev/null"),
              0);
    return writeConfig("[HTTP]\nListen = 127.0.0.1:0\n[Server]\nAddress = http://127.0.0.1/\n" + kBootstrapConfig +
                       "[Authentication]\nProvider = saml\n[SAML]\nIdPEntityID = https://idp.example.test/\n"
                       "IdPSingleSignOnServiceURL = https://idp.example.test/sso\nUsernameAttribute = Username\n"
                       "IdPSigningCertificate = " +
                       cert + "\n" + extra);
  }
  // curl -s -i as the provider: method, path below /scim/v2, JSON body.
  std::string scim(const std::string& method, const std::string& path, const std::string& body = "") const {
    // Needs base_ and key_ from an earlier start. The path is put in single quotes for the shell
    // but is not encoded, so callers write their filters already percent-encoded.
    std::string cmd = "curl -s -i -X " + method + " -H 'Authorization: Bearer " + key_ + "' ";
    if (!body.empty()) {
      const fs::path file = root_ / "body.json";
      // The body goes through a file because it may hold any quotes and may run to megabytes, more
      // than one command-line argument can carry. The unnamed stream closes at the end of the
      // statement, so the file is complete before curl reads it. Calls share the file and must not
      // overlap.
      std::ofstream(file) << body;
      // The empty Expect header stops curl from announcing a large body with 100-continue.
      // Otherwise the reply could begin with an interim 100 status line, and the checks on its
      // first line would fail.
      cmd += "-H 'Expect:' -H 'Content-Type: application/scim+json' --data-binary @" + file.string() + " ";
    }
    return capture(cmd + "'" + base_ + "/scim/v2" + path + "'");
  }
  // Starts p and gives the base URL and, through key, a bootstrap key.
  std::string start(ServerProcess& p, std::string* key = nullptr) {
    const std::string port = httpPort(p);
    EXPECT_FALSE(port.empty()) << p.Output();
    EXPECT_TRUE(p.WaitFor(kReachedTheEnd)) << p.Output();
    const std::string base = "http://127.0.0.1:" + port;
    // Asking for a key spends the bootstrap, which works only while there is no administrator. A
    // second server on the same data has to be started without this argument.
    if (key != nullptr) {
      const std::string made = post(base, "halyard-bootstrap " + token(kHS256, kClaims));
      *key = jsonField(bodyOf(made), "api_key");
      EXPECT_FALSE(key->empty()) << made;
    }
    return base;
  }

  // Filled from start by the tests that call scim; those that run curl directly keep the URL and
  // key in local variables.
  std::string base_;
  std::string key_;
};

TEST_F(Scim, DiscoveryIsOpenAndTheResourcesNeedAnAdministratorsKey) {
  ServerProcess p({"--config", samlConfig("EnableSCIM = true\n")});
  std::string key;
  const std::string base = start(p, &key);
  ASSERT_FALSE(key.empty());

  // Sent without credentials, as is the schema request below: discovery has to answer before a
  // provider has been given a key.
  const std::string config = capture("curl -s -i " + base + "/scim/v2/ServiceProviderConfig");
  EXPECT_TRUE(config.starts_with("HTTP/1.1 200 ")) << config;
  EXPECT_NE(config.find("Content-Type: application/scim+json\r\n"), std::string::npos) << config;
  EXPECT_NE(bodyOf(config).find("\"patch\":{\"supported\":true}"), std::string::npos) << config;
  EXPECT_TRUE(bodyOf(config).ends_with("}\n")) << config;

  const std::string anonymous = capture("curl -s -i " + base + "/scim/v2/Me");
  EXPECT_TRUE(anonymous.starts_with("HTTP/1.1 401 ")) << anonymous;
  EXPECT_EQ(bodyOf(anonymous),
            "{\"schemas\":[\"urn:ietf:params:scim:api:messages:2.0:Error\"],\"status\":\"401\","
            "\"detail\":\"Unauthorized\"}\n");
  // 501 rather than 401 shows that the key was accepted and that /Me itself is not offered.
  const std::string byKey = capture("curl -s -i -H 'Authorization: Bearer " + key + "' " + base + "/scim/v2/Me");
  EXPECT_TRUE(byKey.starts_with("HTTP/1.1 501 ")) << byKey;
  EXPECT_NE(byKey.find("Content-Type: application/scim+json\r\n"), std::string::npos) << byKey;
  const std::string schema =
      capture("curl -s -i " + base + "/scim/v2/Schemas/urn:ietf:params:scim:schemas:core:2.0:Group");
  EXPECT_TRUE(schema.starts_with("HTTP/1.1 200 ")) << schema;
  EXPECT_NE(schema.find("\"name\":\"members\""), std::string::npos) << schema;
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

TEST_F(Scim, AProviderLooksUpCreatesDeactivatesAndDeletesUsers) {
  ServerProcess p({"--config", samlConfig("EnableSCIM = true\n")});
  base_ = start(p, &key_);
  ASSERT_FALSE(key_.empty());
  const std::string user = R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:User"],"userName":"jane+ops@example.test",)"
                           R"("name":{"givenName":"Jane","familyName":"Doe"},"emails":[{"value":"jane+ops@example.test"}]})";
  const std::string made = scim("POST", "/Users", user);
  ASSERT_TRUE(made.starts_with("HTTP/1.1 201 ")) << made;
  EXPECT_NE(made.find("Content-Type: application/scim+json\r\n"), std::string::npos) << made;
  const std::string id = jsonField(bodyOf(made), "id");
  EXPECT_NE(bodyOf(made).find("\"location\":\"/scim/v2/Users/" + id + "\""), std::string::npos) << made;
  // The request gave only the address; the type and the primary flag are filled in by the server.
  EXPECT_NE(bodyOf(made).find(R"("emails":[{"value":"jane+ops@example.test","type":"work","primary":true}])"),
            std::string::npos)
      << made;

  // The filter's "+" survives its one decoding: the provider finds the
  // user instead of creating a second one.
  const std::string found = scim("GET", "/Users?filter=userName%20eq%20%22JANE%2BOPS@example.test%22");
  // The filter spells the name in capitals although it was stored in lower case, so the match also
  // has to ignore case. After decoding, %2B is a plus sign; decoded a second time it would become
  // a space and the total would be 0.
  EXPECT_NE(bodyOf(found).find("\"totalResults\":1,"), std::string::npos) << found;
  EXPECT_NE(bodyOf(found).find("\"id\":\"" + id + "\""), std::string::npos) << found;
  // A filter that breaks off after its operator is an error. An empty list would tell the provider
  // that the user does not exist.
  const std::string vague = scim("GET", "/Users?filter=userName%20eq");
  EXPECT_TRUE(vague.starts_with("HTTP/1.1 400 ")) << vague;
  EXPECT_NE(bodyOf(vague).find(R"("scimType":"invalidFilter","detail":"Unsupported filter: \"userName eq\"")"),
            std::string::npos)
      << vague;
  // The largest 32-bit signed count must not upset the paging. The total of 2 is the bootstrap
  // administrator and the user created above.
  const std::string huge = scim("GET", "/Users?count=2147483647");
  EXPECT_NE(bodyOf(huge).find("\"totalResults\":2,"), std::string::npos) << huge;

  const std::string noSchemas = scim("POST", "/Users", R"({"userName":"x"})");
  EXPECT_TRUE(noSchemas.starts_with("HTTP/1.1 400 ")) << noSchemas;
  EXPECT_NE(bodyOf(noSchemas).find(R"("scimType":"invalidSyntax","detail":"Resource is missing schema )"
                                   R"(\"urn:ietf:params:scim:schemas:core:2.0:User\"")"),
            std::string::npos)
      << noSchemas;
  // The envelope is valid and only the operation is unknown, so the answer is invalidValue, where
  // the missing schema above gave invalidSyntax.
  const std::string move = scim("PATCH", "/Users/" + id,
                                R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:PatchOp"],"Operations":[{"op":"move"}]})");
  EXPECT_TRUE(move.starts_with("HTTP/1.1 400 ")) << move;
  EXPECT_NE(bodyOf(move).find(R"("scimType":"invalidValue")"), std::string::npos) << move;
  const std::string notGuid = scim("GET", "/Users/not-a-guid");
  EXPECT_TRUE(notGuid.starts_with("HTTP/1.1 404 ")) << notGuid;
  const std::string array = scim("POST", "/Users", "[1,2]");
  EXPECT_TRUE(array.starts_with("HTTP/1.1 400 ")) << array;

  // Operation names are matched without regard to case: Replace here, replace in the PostgreSQL
  // test.
  const std::string off = scim("PATCH", "/Users/" + id,
                               R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:PatchOp"],)"
                               R"("Operations":[{"op":"Replace","path":"active","value":false}]})");
  EXPECT_TRUE(off.starts_with("HTTP/1.1 200 ")) << off;
  EXPECT_NE(bodyOf(off).find("\"active\":false"), std::string::npos) << off;
  const std::string gone = scim("DELETE", "/Users/" + id);
  EXPECT_TRUE(gone.starts_with("HTTP/1.1 204 ")) << gone;
  EXPECT_NE(gone.find("Content-Type: application/scim+json\r\n"), std::string::npos) << gone;
  // The deleted user can still be read and is inactive: DELETE on a user keeps the record. A
  // deleted group, by contrast, answers 404.
  const std::string after = scim("GET", "/Users/" + id);
  EXPECT_TRUE(after.starts_with("HTTP/1.1 200 ")) << after;
  EXPECT_NE(bodyOf(after).find("\"active\":false"), std::string::npos) << after;
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

TEST_F(Scim, AProviderKeepsAGroupAndItsMembersInStep) {
  ServerProcess p({"--config", samlConfig("EnableSCIM = true\n")});
  base_ = start(p, &key_);
  ASSERT_FALSE(key_.empty());
  auto userId = [&](const std::string& name) {
    const std::string made =
        scim("POST", "/Users", R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:User"],"userName":")" + name + "\"}");
    EXPECT_TRUE(made.starts_with("HTTP/1.1 201 ")) << made;
    return jsonField(bodyOf(made), "id");
  };
  const std::string ann = userId("ann"), bob = userId("bob");
  // Both arguments are pasted in unescaped. The name must need no JSON escaping, and members is a
  // comma-separated list of objects, where an empty string gives an empty array.
  auto groupBody = [](const std::string& name, const std::string& members) {
    return R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:Group"],"displayName":")" + name +
           R"(","members":[)" + members + "]}";
  };
  // The second member named in upper case, as some providers write GUIDs.
  std::string bobUpper = bob;
  // The cast to unsigned char is required because std::toupper is undefined for negative values
  // other than EOF, and plain char may be signed.
  for (char& c : bobUpper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string made =
      scim("POST", "/Groups", groupBody("Sales", R"({"value":")" + ann + R"("},{"value":")" + bobUpper + R"("})"));
  ASSERT_TRUE(made.starts_with("HTTP/1.1 201 ")) << made;
  const std::string id = jsonField(bodyOf(made), "id");
  EXPECT_NE(bodyOf(made).find("\"value\":\"" + ann + "\""), std::string::npos) << made;
  // Looks for the lower-case id although the request sent it in capitals, so the member was
  // matched to the user and not echoed back as written.
  EXPECT_NE(bodyOf(made).find("\"value\":\"" + bob + "\""), std::string::npos) << made;

  EXPECT_NE(bodyOf(scim("GET", "/Groups?filter=displayName%20eq%20%22sales%22")).find("\"totalResults\":1,"),
            std::string::npos);
  // The operator eq compares the whole name: "sales" finds Sales whatever its case, while the
  // beginning "Sal" finds nothing.
  EXPECT_NE(bodyOf(scim("GET", "/Groups?filter=displayName%20eq%20%22Sal%22")).find("\"totalResults\":0,"),
            std::string::npos);

  // The path picks out one member by value. Inside the raw string \" stays two characters, which
  // the JSON parser on the server turns into the plain quotes of the filter.
  const std::string removed = scim("PATCH", "/Groups/" + id,
                                   R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:PatchOp"],"Operations":)"
                                   R"([{"op":"remove","path":"members[value eq \")" + ann + R"(\"]"}]})");
  ASSERT_TRUE(removed.starts_with("HTTP/1.1 200 ")) << removed;
  EXPECT_EQ(bodyOf(removed).find(ann), std::string::npos) << removed;
  EXPECT_NE(bodyOf(removed).find(bob), std::string::npos) << removed;
  const std::string added = scim("PATCH", "/Groups/" + id,
                                 R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:PatchOp"],"Operations":)"
                                 R"([{"op":"Add","path":"members","value":[{"value":")" + ann + R"("}]}]})");
  EXPECT_NE(bodyOf(added).find(ann), std::string::npos) << added;

  // PUT replaces the whole group, so an empty list removes both members. The reply must still show
  // members as an empty array and not leave the field out.
  const std::string emptied = scim("PUT", "/Groups/" + id, groupBody("Sales", ""));
  ASSERT_TRUE(emptied.starts_with("HTTP/1.1 200 ")) << emptied;
  EXPECT_NE(bodyOf(emptied).find("\"members\":[]"), std::string::npos) << emptied;

  const std::string tooLong = scim("POST", "/Groups", groupBody(std::string(4097, 'n'), ""));
  EXPECT_TRUE(tooLong.starts_with("HTTP/1.1 400 ")) << tooLong.substr(0, 300);
  EXPECT_NE(tooLong.find("\"scimType\":\"invalidValue\""), std::string::npos);
  // 17 << 20 is 17,825,792 characters. The 4097-character name above was read and refused as
  // invalidValue; this body is refused as an invalid request structure instead. Only the first 300
  // characters of a reply are printed, in case it repeats the name.
  const std::string huge = scim("POST", "/Groups", groupBody(std::string(17 << 20, 'n'), ""));
  EXPECT_TRUE(huge.starts_with("HTTP/1.1 400 ")) << huge.substr(0, 300);
  EXPECT_NE(bodyOf(huge).find(R"("scimType":"invalidSyntax","detail":"Invalid request structure")"), std::string::npos)
      << huge.substr(0, 300);

  const std::string gone = scim("DELETE", "/Groups/" + id);
  EXPECT_TRUE(gone.starts_with("HTTP/1.1 204 ")) << gone;
  const std::string again = scim("DELETE", "/Groups/" + id);
  EXPECT_TRUE(again.starts_with("HTTP/1.1 404 ")) << again;
  EXPECT_NE(bodyOf(again).find(R"("detail":"Group \")" + id + R"(\" not found")"), std::string::npos) << again;
  // The server is still up after the hostile bodies.
  EXPECT_EQ(::kill(p.Pid(), 0), 0);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

TEST_F(Scim, WithoutItsSettingOrUnderThePasswordProviderTheServiceIsClosed) {
  // Two files: the second writing must not replace the first.
  for (const std::string& config : {samlConfig(""), writeConfig("[HTTP]\nListen = 127.0.0.1:0\n[SAML]\nEnableSCIM = true\n",
                                                                "password.gcfg")}) {
    // Both configurations exist before the loop starts, since the list is built first. The servers
    // run one after the other, each stopped at the end of its round before the next starts.
    SCOPED_TRACE(config);
    ServerProcess p({"--config", config});
    const std::string base = start(p);
    for (const char* path : {"/scim/v2/ServiceProviderConfig", "/scim/v2/Me"}) {
      // /Me would be refused without a key in any case; the discovery path is the telling one,
      // since it answers 200 when the service is open. The missing SCIM content type shows that
      // the refusal does not come from the service.
      const std::string reply = capture("curl -s -i " + base + path);
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 401 ")) << reply;
      EXPECT_EQ(reply.find("application/scim+json"), std::string::npos) << reply;
    }
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.Output();
  }
}

// The same service behind OpenID Connect sign-in, against the test issuer.
TEST_F(Scim, UnderOpenIDConnectItsOwnSettingOpensTheService) {
  namespace op = halyard::auth::providers::oauth2::testing;
  // Declared before the servers and so destroyed after them, which keeps the issuer reachable for
  // as long as either one runs.
  op::TestIssuer issuer(std::string(HALYARD_SOURCE_ROOT) + "/auth/providers/oauth2/testdata/op.py",
                        (root_ / "op.log").string());
  ASSERT_NE(issuer.port(), 0);
  // Ends inside the [OAuth2] section, and the test rests on that. EnableSCIM appended directly is
  // read as an OAuth2 setting and opens the service; the second server puts a [SAML] heading
  // before the same line, and the service stays closed.
  const std::string oidc = "[HTTP]\nListen = 127.0.0.1:0\n" + kBootstrapConfig +
                           "[Authentication]\nProvider = oauth2\n[OAuth2]\nClientId = " + std::string(op::kClientId) +
                           "\nClientSecret = " + op::kClientSecret + "\nOpenIDConnectIssuer = " + issuer.issuer() + "\n";
  {
    ServerProcess p({"--config", writeConfig(oidc + "EnableSCIM = true\n")});
    base_ = start(p, &key_);
    ASSERT_FALSE(key_.empty());
    const std::string config = capture("curl -s -i " + base_ + "/scim/v2/ServiceProviderConfig");
    EXPECT_TRUE(config.starts_with("HTTP/1.1 200 ")) << config;
    const std::string made =
        scim("POST", "/Users", R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:User"],"userName":"olga"})");
    EXPECT_TRUE(made.starts_with("HTTP/1.1 201 ")) << made;
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.Output();
  }
  ServerProcess closed({"--config", writeConfig(oidc + "[SAML]\nEnableSCIM = true\n", "closed.gcfg")});
  // No key is requested: the first server has already used the bootstrap, and the discovery check
  // needs none.
  const std::string base = start(closed);
  const std::string refused = capture("curl -s -i " + base + "/scim/v2/ServiceProviderConfig");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 401 ")) << refused;
  closed.Signal(SIGTERM);
  EXPECT_EQ(closed.Wait(), 0) << closed.Output();
}

// A provider's run on PostgreSQL: a user, a group with it, then neither.
class PostgresOnlyScim : public Scim {};

TEST_F(PostgresOnlyScim, AProviderRunStoresUsersGroupsAndMembers) {
  auto cluster = halyard::store::testing::PgCluster::Shared();
  if (!cluster) GTEST_SKIP() << cluster.error().Message();
  auto url = (*cluster)->CreateDatabase();
  ASSERT_TRUE(url.has_value()) << url.error().Message();
  ServerProcess p({"--config", samlConfig("EnableSCIM = true\n[Database]\nProvider = Postgres\n[Postgres]\nURL = " +
                                          *url + "\n")});
  base_ = start(p, &key_);
  ASSERT_FALSE(key_.empty());
  const std::string user =
      scim("POST", "/Users", R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:User"],"userName":"pat"})");
  ASSERT_TRUE(user.starts_with("HTTP/1.1 201 ")) << user;
  const std::string uid = jsonField(bodyOf(user), "id");
  const std::string group = scim("POST", "/Groups",
                                 R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:Group"],"displayName":"Ops",)"
                                 R"("members":[{"value":")" + uid + R"("}]})");
  ASSERT_TRUE(group.starts_with("HTTP/1.1 201 ")) << group;
  EXPECT_NE(bodyOf(group).find("\"value\":\"" + uid + "\""), std::string::npos) << group;
  const std::string gid = jsonField(bodyOf(group), "id");
  // A patch without a path carries an object whose fields are applied together. The display name
  // "Pat Lee" comes back split into the given name Pat and the family name Lee.
  const std::string off = scim("PATCH", "/Users/" + uid,
                               R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:PatchOp"],)"
                               R"("Operations":[{"op":"replace","value":{"active":false,"displayName":"Pat Lee"}}]})");
  EXPECT_NE(bodyOf(off).find(R"("name":{"givenName":"Pat","familyName":"Lee"})"), std::string::npos) << off;
  EXPECT_NE(bodyOf(off).find("\"active\":false"), std::string::npos) << off;
  EXPECT_TRUE(scim("DELETE", "/Groups/" + gid).starts_with("HTTP/1.1 204 "));
  EXPECT_TRUE(scim("GET", "/Groups/" + gid).starts_with("HTTP/1.1 404 "));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

}  // namespace
}  // namespace hyit
