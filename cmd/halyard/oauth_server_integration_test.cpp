// Outside programs against the real server: a client library registers,
// has the signed-in user authorise it, exchanges the code, refreshes and
// revokes; the OpenID documents are read and their keys loaded by a JWT
// library.
#include "cmd/halyard/integration_fixture.h"
#include "store/testing/pg_cluster.h"
#include "util/testing/ports.h"

namespace hyit {
namespace {

// Runs the whole road with the OAuth client library and prints one line
// per finding. Every access token is used once before it is revoked, so
// that the server holds it in memory when the revocation comes.
constexpr std::string_view kClientScript = R"PY(
import http.cookiejar, json, sys
import requests
from authlib.common.security import generate_token
from authlib.integrations.requests_client import OAuth2Session

base, jar, guid = sys.argv[1:4]
meta = requests.get(base + "/.well-known/oauth-authorization-server").json()
reg = requests.post(meta["registration_endpoint"],
                    json={"client_name": "Tool", "redirect_uris": ["http://127.0.0.1:5555/cb"]})
print("register", reg.status_code)
client_id = reg.json()["client_id"]
session = OAuth2Session(client_id, redirect_uri="http://127.0.0.1:5555/cb", code_challenge_method="S256",
                        token_endpoint_auth_method="none")
cookies = http.cookiejar.MozillaCookieJar(jar)
cookies.load(ignore_discard=True, ignore_expires=True)

def authorize(show=False):
    verifier = generate_token(48)
    url, state = session.create_authorization_url(meta["authorization_endpoint"], code_verifier=verifier)
    if show:
        anonymous = requests.get(url, allow_redirects=False)
        print("anonymous", anonymous.status_code, anonymous.headers["Location"].split("?")[0])
    granted = requests.get(url, cookies=cookies, allow_redirects=False)
    if show:
        print("authorize", granted.status_code)
    token = session.fetch_token(meta["token_endpoint"], authorization_response=granted.headers["Location"],
                                code_verifier=verifier)
    code = dict(p.split("=") for p in granted.headers["Location"].split("?")[1].split("&"))["code"]
    return token, code, verifier

def api(token):
    return requests.get(base + "/__api__/v1/users/" + guid + "/keys",
                        headers={"Authorization": "Bearer " + token["access_token"]}).status_code

def refresh(token):
    return requests.post(meta["token_endpoint"], data={"grant_type": "refresh_token",
                         "refresh_token": token["refresh_token"], "client_id": client_id})

token, code, verifier = authorize(show=True)
print("token", token["token_type"], token["expires_in"], "scope" in token, len(token["refresh_token"]))
print("keys", api(token))
fresh = session.refresh_token(meta["token_endpoint"], refresh_token=token["refresh_token"])
print("refresh", fresh["refresh_token"] != token["refresh_token"], fresh["access_token"] != token["access_token"],
      api(fresh))
spent = refresh(token)
print("spent", spent.status_code, json.dumps(spent.json(), sort_keys=True))
print("after replay", api(fresh), refresh(fresh).status_code)

token, code, verifier = authorize()
print("second grant", api(token))
again = requests.post(meta["token_endpoint"], data={"grant_type": "authorization_code", "code": code,
                                                   "client_id": client_id, "code_verifier": verifier})
print("code again", again.status_code, again.json()["error"], api(token), refresh(token).status_code)

token, code, verifier = authorize()
print("third grant", api(token))
gone = session.revoke_token(meta["revocation_endpoint"], token["access_token"], token_type_hint="access_token")
print("revoke access", gone.status_code, api(token))
renewed = refresh(token).json()
print("renewed", api(renewed))
gone = session.revoke_token(meta["revocation_endpoint"], renewed["refresh_token"], token_type_hint="refresh_token")
print("revoke refresh", gone.status_code, api(renewed), refresh(renewed).status_code)
print("revoke unknown", session.revoke_token(meta["revocation_endpoint"], "unknown").status_code)
)PY";

// The OpenID documents as a relying party reads them: every published key
// must load as an RSA public key.
constexpr std::string_view kKeysScript = R"PY(
import sys
import jwt, requests
base = sys.argv[1]
conf = requests.get(base + "/.well-known/openid-configuration").json()
print("issuer", conf["issuer"], conf["jwks_uri"], conf["id_token_signing_alg_values_supported"])
for k in jwt.PyJWKClient(conf["jwks_uri"]).get_signing_keys():
    print("key", k.key_id, type(k.key).__name__, k.key.key_size)
)PY";

class OAuthServerClients : public ResolvedServer {};

TEST_F(OAuthServerClients, AClientLibraryRegistersIsAuthorisedAndRefreshes) {
  // The port is chosen before the start, because Address has to contain it and the documents below
  // repeat that address.
  const int port = halyard::util::testing::FreeLoopbackPort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // Address ends in a slash here. The authorization server's issuer is expected without it and the
  // OpenID issuer with it, so the two checks below differ on purpose.
  ServerProcess p({"--config", writeConfig(kPublishingConfig + "[HTTP]\nListen = 127.0.0.1:" + std::to_string(port) +
                                           "\n[Server]\nAddress = " + base + "/\n")});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);

  const std::string meta = capture("curl -s " + base + "/.well-known/oauth-authorization-server");
  EXPECT_EQ(jsonField(meta, "issuer"), base) << meta;
  EXPECT_EQ(jsonField(meta, "token_endpoint"), base + "/oauth/v1/token") << meta;
  EXPECT_EQ(jsonField(meta, "revocation_endpoint"), base + "/oauth/v1/revoke") << meta;

  // -i keeps the status line and headers in the result, which the checks for 201, 400, 429 and
  // Retry-After read, so the JSON has to be taken out with bodyOf. extra is pasted in as curl
  // arguments and must begin with a space.
  const auto registration = [&](const std::string& uri, const std::string& extra = "") {
    return capture("curl -s -i -X POST -H 'Content-Type: application/json'" + extra +
                   " --data '{\"redirect_uris\":[\"" + uri + "\"]}' " + base + "/oauth/v1/register");
  };
  const std::string first = registration("http://127.0.0.1:5555/cb");
  EXPECT_NE(first.find("HTTP/1.1 201"), std::string::npos) << first;
  const std::string id = jsonField(bodyOf(first), "client_id");
  EXPECT_TRUE(std::regex_match(id, std::regex("mcp_[0-9a-f]{24}"))) << first;
  // Another port on the same loopback address is the only difference, and it gives the id of the
  // first registration again.
  EXPECT_EQ(jsonField(bodyOf(registration("http://127.0.0.1:6666/cb")), "client_id"), id);
  // Never a code for a page of the browser's own or a fragment.
  for (const std::string uri : {"https://unlisted.example/cb", "javascript://localhost/%0aalert(1)",
                                "file://localhost/etc/passwd", "data://localhost/text/html,x",
                                "http://127.0.0.1:5555/cb#frag"}) {
    // A host of localhost doesn't rescue a scheme other than http, and the last address is the one
    // accepted above with only a fragment added.
    SCOPED_TRACE(uri);
    const std::string refused = registration(uri);
    EXPECT_NE(refused.find("HTTP/1.1 400"), std::string::npos) << refused;
    EXPECT_EQ(jsonField(bodyOf(refused), "error"), "invalid_redirect_uri");
  }

  const fs::path script = root_ / "client.py";
  std::ofstream(script) << kClientScript;
  // The script gets the base address, the administrator's cookie jar, which stands for the
  // signed-in browser, and the GUID whose keys it asks for. Errors are captured too, so a Python
  // traceback shows up in the comparison.
  const std::string road =
      capture("/usr/bin/python3 " + script.string() + " " + base + " " + s->adminJar + " " + s->adminGuid + " 2>&1");
  // The whole transcript has to match, since each step builds on the one before. Replaying a spent
  // refresh token also ends its successor (401 for access, 400 for refresh), and using a code
  // twice ends the tokens it gave. Revoking an access token leaves its refresh token working,
  // while revoking the refresh token ends both. An unknown token is still answered with 200.
  EXPECT_EQ(road,
            "register 201\n"
            "anonymous 302 /__login__\n"
            "authorize 302\n"
            "token Bearer 3600 False 64\n"
            "keys 200\n"
            "refresh True True 200\n"
            "spent 400 {\"error\": \"invalid_grant\", \"error_description\": \"Invalid refresh token\"}\n"
            "after replay 401 400\n"
            "second grant 200\n"
            "code again 400 invalid_grant 401 400\n"
            "third grant 200\n"
            "revoke access 200 401\n"
            "renewed 200\n"
            "revoke refresh 200 401 400\n"
            "revoke unknown 200\n")
      << p.Output();

  // Registrations of one address within a minute: a forged forwarding
  // header still counts as this peer.
  std::string limited;
  // Eight registrations have come before this loop: two by curl, five refused and one by the
  // script. The limit may therefore strike at any of these tries, and the first 429 is kept. This
  // part has to follow the script, whose own registration would otherwise be turned away.
  for (int i = 0; i < 11 && limited.empty(); ++i) {
    const std::string r = registration("http://localhost/cb", " -H 'X-Forwarded-For: 10.9.9." + std::to_string(i) + "'");
    if (r.find("HTTP/1.1 429") != std::string::npos) limited = r;
  }
  ASSERT_FALSE(limited.empty());
  EXPECT_NE(limited.find("Retry-After: 60"), std::string::npos) << limited;
  EXPECT_EQ(jsonField(bodyOf(limited), "error"), "rate_limit_exceeded");

  const fs::path keys = root_ / "keys.py";
  std::ofstream(keys) << kKeysScript;
  const std::string relying = capture("/usr/bin/python3 " + keys.string() + " " + base + " 2>&1");
  // The key line has to follow the issuer line directly, so at least one key was loaded by the
  // library, as RSA with 2048 bits. The issuer ends in the slash of Address, but the key set's
  // address must not have it doubled.
  EXPECT_TRUE(std::regex_search(relying, std::regex("^issuer " + base + "/ " + base +
                                                    "/openid/v1/jwks \\['RS256'\\]\nkey [0-9a-f-]{36} "
                                                    "_RSAPublicKey 2048\n")))
      << relying;
  // The raw set is read as well, because the library also takes keys that don't state their use
  // and would not show that the field is missing.
  const std::string set = capture("curl -s " + base + "/openid/v1/jwks");
  EXPECT_NE(set.find("\"use\":\"sig\""), std::string::npos) << set;
  EXPECT_EQ(set.find("x5t"), std::string::npos) << set;
  for (const char* path : {"/openid/v1/jwks", "/.well-known/openid-configuration"}) {
    // Only the status code is printed, and the body is thrown away. Both documents are for
    // reading, so a POST must not be answered like a GET.
    const std::string posted = capture("curl -s -o /dev/null -w '%{http_code}' -X POST " + base + path);
    EXPECT_NE(posted, "200") << path;
  }
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

// Content that shows the token the server gave it for its session.
const std::string kTokenApp = "import os\n" + kAsgiLifespan + R"(    await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"text/plain")]})
    await send({"type": "http.response.body", "body": os.environ["HALYARD_CONTENT_SESSION_TOKEN"].encode()})
)";

// A cloud's check of a token the server signed: the issuer's discovery
// document, then its key set, then the signature and the issuer.
constexpr std::string_view kVerifyScript = R"PY(
import sys
import jwt, requests
base, token = sys.argv[1:3]
conf = requests.get(base + "/.well-known/openid-configuration").json()
key = jwt.PyJWKClient(conf["jwks_uri"]).get_signing_key_from_jwt(token)
claims = jwt.decode(token, key.key, algorithms=conf["id_token_signing_alg_values_supported"], issuer=conf["issuer"],
                    options={"verify_aud": False})
print("verified", claims["iss"] == conf["issuer"], jwt.get_unverified_header(token)["kid"] == key.key_id)
)PY";

TEST_F(OAuthServerClients, ATokenGivenToContentVerifiesAgainstThePublishedKeys) {
  const int port = halyard::util::testing::FreeLoopbackPort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ServerProcess p({"--config", writeConfig(kPublishingConfig + "[HTTP]\nListen = 127.0.0.1:" + std::to_string(port) +
                                           "\n[Server]\nAddress = " + base + "\n")});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  const std::string archive = AsgiBundle(root_, "token-app", kTokenApp);
  // access_type all lets the plain curl below open the content without a session or a key.
  const auto d = s->Deploy(R"({"name":"token","access_type":"all"})", archive);
  ASSERT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.last << p.Output();
  std::string token;
  // The first requests may come before the content can answer. A dot is taken as the sign of a
  // token, and the loop tries for about 10 seconds (100 pauses of 100 ms).
  for (int i = 0; i < 100 && token.find('.') == std::string::npos; i++) {
    token = capture("curl -s " + base + "/content/" + d.guid + "/");
    if (token.find('.') == std::string::npos) std::this_thread::sleep_for(100ms);
  }
  // An error page may contain dots too. A signed token has three parts and so exactly two, and it
  // needs no quoting as a shell argument.
  ASSERT_EQ(std::count(token.begin(), token.end(), '.'), 2) << token << p.Output();
  const fs::path script = root_ / "verify.py";
  std::ofstream(script) << kVerifyScript;
  // The library raises an error if the signature or the issuer is wrong, so a traceback would
  // stand in place of this line. The two values printed confirm the issuer and that the key was
  // found by the id in the token's header.
  EXPECT_EQ(capture("/usr/bin/python3 " + script.string() + " " + base + " " + token + " 2>&1"), "verified True True\n");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

// Two servers over one PostgreSQL database: each publishes its own key,
// and either lists both.
class PostgresOnlyOAuthServerClients : public ResolvedServer {};

TEST_F(PostgresOnlyOAuthServerClients, EachServersKeyIsInTheSet) {
  auto cluster = halyard::store::testing::PgCluster::Shared();
  if (!cluster) GTEST_SKIP() << cluster.error().Message();
  auto url = (*cluster)->CreateDatabase();
  ASSERT_TRUE(url.has_value()) << url.error().Message();
  // Both configurations include this same text, which is what makes the two servers share one
  // database.
  const std::string db = "[Database]\nProvider = Postgres\n[Postgres]\nURL = " + *url + "\n";
  ServerProcess a({"--config", writeConfig(kPublishingConfig + db)});
  // The first server has to be up before the second is prepared, because its secret.key is copied
  // below.
  auto s = SetUpPublishing(a, root_);
  ASSERT_TRUE(s);
  fs::create_directories(root_ / "data2/db");
  // The second server has a data directory of its own but needs the same secret key, since a
  // database is tied to the key it was made with.
  fs::copy_file(root_ / "data/db/secret.key", root_ / "data2/db/secret.key");
  // Data directory and socket are set apart so that the two servers don't get in each other's way
  // on one machine, and the second file name keeps the first server's configuration in place.
  ServerProcess b({"--config", writeConfig(kPublishingConfig + db + "[Server]\nDataDir = " + (root_ / "data2").string() +
                                               "\n[HTTP]\nUnixDomainSocket = " + (root_ / "run/b.sock").string() + "\n",
                                           "b.gcfg")});
  const std::string portB = httpPort(b);
  ASSERT_FALSE(portB.empty()) << b.Output();
  // Neither server is asked before the second has started fully. Asked earlier, the first could
  // still list one key.
  ASSERT_TRUE(b.WaitFor(kReachedTheEnd)) << b.Output();
  // The first server is asked too, although it was running before the second existed. Its answer
  // therefore has to include a key that was added after its own start.
  for (const std::string& base : {s->base, "http://127.0.0.1:" + portB}) {
    SCOPED_TRACE(base);
    const std::string set = capture("curl -s " + base + "/openid/v1/jwks");
    // A set counts a key listed twice once, so a size of 2 means two different keys and not one
    // repeated.
    std::set<std::string> kids;
    const std::regex kid("\"kid\":\"([0-9a-f-]{36})\"");
    for (auto it = std::sregex_iterator(set.begin(), set.end(), kid); it != std::sregex_iterator(); ++it) {
      kids.insert((*it)[1].str());
    }
    EXPECT_EQ(kids.size(), 2u) << set;
  }
  b.Signal(SIGTERM);
  EXPECT_EQ(b.Wait(), 0) << b.Output();
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0) << a.Output();
}

}  // namespace
}  // namespace hyit
