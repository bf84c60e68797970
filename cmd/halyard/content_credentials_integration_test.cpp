// Content credentials on the real server, on SQLite and PostgreSQL: session
// tokens minted as the server mints them, for job rows with sealed secrets
// and a published signing key, exchanged at the credential endpoint for a
// workload-identity token, a service token of the test provider or an API
// key of a federated user; hostile tokens and forms refused one by one.

#include <openssl/hmac.h>

#include <fstream>

#include "auth/jwt/tokens.h"
#include "auth/providers/oauth2/testing/op_fixture.h"
#include "cmd/halyard/integration_fixture.h"
#include "httpclient/httpclient.h"
#include "keysmith/crypt/crypter.h"
#include "keysmith/crypt/key.h"
#include "store/jobs.h"
#include "store/oauth_sessions.h"
#include "store/signing_keys.h"
#include "store/store.h"
#include "store/testing/backend.h"
#include "store/users.h"
#include "util/encoding.h"
#include "util/nlohmann_json.h"
#include "util/random.h"
#include "util/testing/ports.h"
#include "util/url.h"

namespace hyit {
namespace {

// Content that trades the visitor's session token it receives for the
// visitor's access token, and answers with the exchange's reply.
const std::string kExchangingApp = "import json, os, urllib.error, urllib.parse, urllib.request\n\n\n" +
                                   kAsgiLifespan + R"(    headers = dict((k.decode("latin-1"), v.decode("latin-1")) for k, v in scope["headers"])
    form = urllib.parse.urlencode({
        "grant_type": "urn:ietf:params:oauth:grant-type:token-exchange",
        "subject_token_type": "urn:orvane:halyard:user-session-token",
        "subject_token": headers.get("orvane-halyard-user-session-token", ""),
    }).encode()
    req = urllib.request.Request(os.environ["HALYARD_SERVER"].rstrip("/") + "/__api__/v1/oauth/integrations/credentials",
                                 data=form, headers={"Authorization": "Key " + os.environ["HALYARD_API_KEY"]})
    try:
        with urllib.request.urlopen(req) as r:
            status, body = r.status, r.read()
    except urllib.error.HTTPError as e:
        status, body = e.code, e.read()
    await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"application/json")]})
    await send({"type": "http.response.body", "body": json.dumps({"status": status, "answer": body.decode()}).encode()})
)";

using halyard::store::testing::Backend;
using nlohmann::json;
namespace store = halyard::store;
namespace jwt = halyard::auth::jwt;
namespace op = halyard::auth::providers::oauth2::testing;

// exchange() and the "no form" row append this path to pub_->base. kExchangingApp spells the same
// path inside its Python text, so the two have to change together.
constexpr const char* kExchange = "/__api__/v1/oauth/integrations/credentials";
constexpr const char* kGrant = "urn:ietf:params:oauth:grant-type:token-exchange";
// The subject token type decides how a token is checked. A user session token is keyed with the
// job's secret (HS256), a content session token is signed with the host's published key (RS256).
// Two rows of the hostile table sign one kind the other kind's way and expect a refusal.
constexpr const char* kUserSession = "urn:orvane:halyard:user-session-token";
constexpr const char* kContentSession = "urn:orvane:halyard:content-session-token";
// Plays two parts: the type requested for a workload-identity token, and the subject type under
// which an outside provider's ID token is traded for an API key.
constexpr const char* kIDToken = "urn:ietf:params:oauth:token-type:id_token";
constexpr const char* kAccessToken = "urn:ietf:params:oauth:token-type:access_token";
// Has to be requested by name: the federation test leaves the requested type out once and expects
// code 242 in place of a key.
constexpr const char* kApiKey = "urn:orvane:halyard:api-key";

// Whole seconds since the epoch, the unit of the iat, nbf and exp claims that claims() and the
// hostile table write.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
// One part of a compact JWT: base64 in the URL alphabet without padding, so "{}" becomes "e30" and
// not "e30=". Padded parts would make a forged token fail for its form, before the property under
// test is looked at.
std::string segment(std::string_view s) {
  return halyard::util::Base64Encode(s, halyard::util::Base64Alphabet::kURL, false);
}

// Runs a real server and, beside it, a second handle on the same database in the test process. The
// test also holds the server's encryption key and a published signing key, so it can write job
// rows, seal job secrets and sign tokens that the server accepts, with no job running. Each test
// gets a server, issuer and token service of its own, so settings changed through /control/ do not
// reach other tests, but they do last until reset within one.
class ContentCredentials : public ResolvedServer, public ::testing::WithParamInterface<Backend> {
 protected:
  // The order matters: database and key file first, then the issuer and token service whose
  // addresses go into the server's settings, then the server, then the store handle and signing
  // key, and last the content and job rows that need all of these.
  void SetUp() override {
    ResolvedServer::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // looked at here before going on with a half-made fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    options_.InstallRoot = std::string(HALYARD_SOURCE_ROOT) + "/share";
    // The choice of database is written twice, as options_ for this process and as settings text
    // in database_ for the server. Both have to name the same database, or the rows written by the
    // test would be unknown to the server.
    if (GetParam() == Backend::Postgres) {
      options_.Database.Provider = "Postgres";
      options_.Postgres.URL = store::testing::FreshPostgresURL();
      // The skip leaves SetUp before server_ is made, yet GoogleTest still calls TearDown, which
      // is why TearDown tests server_ first.
      if (options_.Postgres.URL.empty()) GTEST_SKIP() << "no PostgreSQL";
      database_ = "[Database]\nProvider = Postgres\n[Postgres]\nURL = " + options_.Postgres.URL + "\n";
    } else {
      options_.Database.Provider = "SQLite";
      options_.SQLite.Dir = (root_ / "db").string();
      options_.SQLite.WriteAheadLogging = true;
      // SQLite creates a database file but not the directory it lies in.
      fs::create_directories(options_.SQLite.Dir);
      database_ = "[Database]\nProvider = SQLite\nDir = " + options_.SQLite.Dir + "\n";
    }
    // The server key, known to the test so that it can seal job secrets.
    std::string hex;
    auto random = halyard::util::CryptoRandomBytes(512);
    ASSERT_TRUE(random.has_value());
    // The unsigned type keeps each value within 0 to 255, so it prints as two digits: 10 gives
    // "0a". The 512 random bytes make 1024 hex digits.
    for (unsigned char c : *random) hex += halyard::Sprintf("%02x", c);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its mode is changed and the server reads it.
    std::ofstream(root_ / "server.key") << hex;
    ::chmod((root_ / "server.key").c_str(), 0600);
    // Made from the same hex text as the key file, not from the raw bytes, so that what crypter_
    // seals here the server can open.
    auto key = halyard::keysmith::crypt::NewKeyFromBytes(hex);
    ASSERT_TRUE(key.has_value());
    crypter_ = halyard::keysmith::crypt::NewCrypter(*key, nullptr, false);

    issuer_ = std::make_unique<op::TestIssuer>(std::string(HALYARD_SOURCE_ROOT) + "/auth/providers/oauth2/testdata/op.py",
                                               (root_ / "op.log").string());
    ASSERT_GT(issuer_->port(), 0);
    // The same helper class runs another script here, a local security token service. Its request
    // log later shows which role, session name and identity token the server sent.
    sts_ = std::make_unique<op::TestIssuer>(std::string(HALYARD_SOURCE_ROOT) + "/auth/aws/testdata/fake_sts.py",
                                            (root_ / "sts.log").string());
    ASSERT_GT(sts_->port(), 0);
    // The port is picked before the server starts because the server's public address goes into
    // its settings and, as the issuer, into the tokens made here.
    port_ = std::to_string(halyard::util::testing::FreeLoopbackPort());
    address_ = "http://127.0.0.1:" + port_ + "/";
    const std::string settings = kPublishingConfig + database_ + "[HTTP]\nListen = 127.0.0.1:" + port_ +
                                 "\n[Server]\nAddress = " + address_ + "\nEncryptionKeyFile = " +
                                 (root_ / "server.key").string() + "\n[EarlyAccess]\nIdentityFederation = true\n";
    // AWS_ENDPOINT_URL_STS sends the server's security token service calls to the local service,
    // so the "aws" integrations need no cloud account.
    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{"--config", writeConfig(settings)},
                                              std::vector<std::string>{"AWS_ENDPOINT_URL_STS=" + sts_->issuer() + "/"});
    // Fills in the base address, the cookie jars and the administrator's key. request() reads them
    // through pub_, so no content or integration can be made before this.
    pub_ = SetUpPublishing(*server_, root_);
    ASSERT_TRUE(pub_);

    auto s = store::HalyardStore(options_.ProviderName(), options_);
    ASSERT_TRUE(s) << s.error().Message();
    store_ = *s;
    // Tokens of this process's key verify once the key is published.
    ASSERT_TRUE(store::RegisterSigningKey(*store_, "credentials-test-host"));
    // Signs the tokens of contentToken() and the RS256 ones of forge(). Its GUID is the kid by
    // which the server finds the published public half.
    key_ = store::GetHostSigningKey();

    // Integrations are associated with app_. other_ has none and serves as the wrong subject in a
    // token whose app claim still names app_.
    app_ = makeContent("creds-a");
    other_ = makeContent("creds-b");
    job_ = makeJob(app_, "job-a", store::JobStatus::JobStatusActive, true);
    // Differs from job_ in key and status alone, with the same content and secret, so the refusal
    // of its token in the hostile table rests on the job having ended.
    ended_ = makeJob(app_, "job-ended", store::JobStatus::JobStatusFinished, true);
  }
  // The server goes first, while the issuer and token service it may still call are up. Its exit
  // status is checked here, so an unclean shutdown fails whichever test was running.
  void TearDown() override {
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(), 0) << server_->Output();
    }
    sts_.reset();
    issuer_.reset();
    ResolvedServer::TearDown();
  }

  // id is the number used in the app claim and in job rows, guid the one used in paths and as the
  // subject. A Content with only its guid set is enough for associate().
  struct Content {
    std::string guid;
    int64_t id = 0;
  };
  Content makeContent(const std::string& name) {
    Reply r = request("POST", "/__api__/v1/content", json{{"name", name}}.dump());
    EXPECT_EQ(r.status, 200) << r.raw;
    // The API gives the id as a JSON string, so it is converted here. Tokens carry it as a number,
    // and the hostile table shows that an app claim given as text is refused.
    return {r.body.value("guid", ""), std::stoll(r.body.value("id", "0"))};
  }
  // Writes the job straight into the database and returns its key for use in tokens. The sealed
  // secret goes into a row of its own, found by the same content id and job key.
  std::string makeJob(const Content& c, const std::string& key, store::JobStatus status, bool sealed) {
    store::JobRecord job;
    job.AppId = c.id;
    job.Key = store::storetypes::JobKey(key);
    job.Status = status;
    job.HostName = store::NullString{"credentials-test-host", true};
    EXPECT_TRUE(store::CreateJobRecord(*store_, job));
    if (sealed) {
      store::JobSecretRecord row;
      row.AppId = c.id;
      row.JobKey = job.Key;
      // Sealed with the server's key from its plain text secret_, the same bytes with which
      // userToken() and the HS256 branch of forge() sign.
      row.Secret = store::storetypes::JobSecret(*crypter_->Encrypt(secret_));
      EXPECT_TRUE(store::CreateJobSecret(*store_, row));
    }
    return key;
  }

  // Creates an integration as the administrator and returns its GUID, which serves in paths, in
  // associations and as the audience that selects it in an exchange.
  std::string integration(const json& body) {
    Reply r = request("POST", "/__api__/v1/oauth/integrations", body.dump());
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body.value("guid", "");
  }
  void associate(const Content& c, const std::vector<std::string>& guids) {
    json list = json::array();
    // The doubled braces make an object with one member. A single pair would become an array of
    // two strings.
    for (const auto& g : guids) list.push_back({{"oauth_integration_guid", g}});
    Reply r = request("PUT", "/__api__/v1/content/" + c.guid + "/oauth/integrations/associations", list.dump());
    EXPECT_EQ(r.status, 204) << r.raw;
  }
  // An OAuth integration whose two endpoints are on the local issuer. A wrong secret does not stop
  // its creation: it shows when a token is asked for, as invalid_client. Callers may change the
  // returned JSON first, as the PKCE and "aws" parts do.
  json onIssuer(const std::string& name, const std::string& authType, const std::string& secret = op::kClientSecret) {
    return {{"name", name},
            {"template", "custom"},
            {"config",
             {{"auth_type", authType},
              {"authorization_uri", issuer_->issuer() + "/authorize"},
              {"token_uri", issuer_->issuer() + "/token"},
              {"client_id", op::kClientId},
              {"client_secret", secret},
              {"scopes", "openid profile"}}}};
  }

  // Tokens as the server gives them to content, and forged ones.
  std::string contentToken(const Content& c, const std::string& job) {
    // The audience here is the one contentClaims repeats in the hostile table, so a forged token
    // differs from this one only in what its row changes.
    return jwt::NewContentSessionToken(address_, "halyard-content", c.guid, key_->GuidString(), c.id, job,
                                       key_->PrivateKey())
        ->Token;
  }
  // Keyed with the job's secret and not with the host's key, so the job named has to be one that
  // makeJob() sealed secret_ for. The content is app_ in every case.
  std::string userToken(const std::string& userGuid, const std::string& job) {
    return *jwt::NewUserSessionToken(address_, userGuid, app_.id, job, secret_);
  }
  // Signs any claims in one of three ways. RS256 uses the host's key, HS256 the job's secret, and
  // any other name yields an unsigned token, so the signature holds for the first two and a
  // refusal has to come from the claims, the kid or the choice of algorithm.
  std::string forge(const std::string& alg, const json& claims, const std::string& kid = "") {
    json header = {{"alg", alg}, {"typ", "JWT"}};
    // Left out when empty, so a header without a kid can be made as well.
    if (!kid.empty()) header["kid"] = kid;
    if (alg == "RS256") return *jwt::SignRS256Compact(header.dump(), claims.dump(), key_->PrivateKey());
    // The signature covers the encoded text of both parts with the dot between them, not the JSON
    // itself.
    const std::string input = segment(header.dump()) + "." + segment(claims.dump());
    // The last dot stays, so an unsigned token still has three parts, the third of them empty.
    if (alg != "HS256") return input + ".";
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    ::HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
           reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
    // The buffer has room for the longest digest OpenSSL makes. Only the first len bytes are the
    // signature, 32 for SHA-256.
    return input + "." + segment(std::string(reinterpret_cast<const char*>(mac), len));
  }
  // Claims that are in order for job_ for the next ten minutes. Members of changes replace or add
  // to them by name: {"exp", unixNow() - 5} turns them into an expired set. There is no aud unless
  // the caller adds one.
  json claims(const std::string& sub, const json& changes = json::object()) {
    json c = {{"iss", address_}, {"sub", sub},           {"app", app_.id},
              {"job", job_},     {"iat", unixNow()},     {"exp", unixNow() + 600}};
    for (const auto& [k, v] : changes.items()) c[k] = v;
    return c;
  }

  // status stays 0 when no HTTP/1.1 reply came back, and body is a discarded value when the text
  // is not JSON, as with a redirect or an empty 204. raw keeps the headers for location() and for
  // failure messages.
  struct Reply {
    int status = 0;
    std::string raw;
    json body;
  };
  Reply finish(const std::string& cmd) {
    Reply r;
    r.raw = capture(cmd);
    // "HTTP/1.1 " is nine characters, so the number is read from the tenth on: "HTTP/1.1 404 Not
    // Found" gives 404.
    r.status = r.raw.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(r.raw.c_str() + 9) : 0;
    // With exceptions turned off, a body that is not JSON yields a discarded value and the status
    // can still be checked.
    r.body = json::parse(bodyOf(r.raw), nullptr, false);
    return r;
  }
  // As the administrator, with a JSON body through a file.
  Reply request(const std::string& method, const std::string& path, const std::string& body = "") {
    // The empty Expect header keeps curl from asking for "100 Continue" on larger bodies. That
    // interim reply would come first in the -i output and finish() would take 100 for the status.
    std::string cmd = "curl -s -i -X " + method + pub_->byKey + "-H 'Expect:' ";
    if (!body.empty()) {
      // Going through a file spares the JSON from shell quoting. Truncating matters because all
      // requests of a test share the one file.
      std::ofstream(root_ / "body.json", std::ios::trunc) << body;
      cmd += "-H 'Content-Type: application/json' --data-binary @" + (root_ / "body.json").string() + " ";
    }
    return finish(cmd + "'" + pub_->base + path + "'");
  }
  // The exchange with a form (each pair sent as given, empty values too) and
  // the caller's curl arguments.
  Reply exchange(const std::vector<std::pair<std::string, std::string>>& form, const std::string& auth) {
    // Names and values are escaped one by one and keep the given order, so the colons in the token
    // types and any "&" or "=" in a value arrive as data.
    std::string body;
    for (const auto& [k, v] : form) {
      if (!body.empty()) body += "&";
      body += halyard::util::QueryEscape(k) + "=" + halyard::util::QueryEscape(v);
    }
    std::ofstream(root_ / "form.txt", std::ios::trunc) << body;
    // auth is put between two words of the command without spaces of its own, so it has to begin
    // and end with one. A single " " stands for a call without credentials.
    return finish("curl -s -i -X POST" + auth + "-H 'Expect:' -H 'Content-Type: application/x-www-form-urlencoded' " +
                  "--data-binary @" + (root_ / "form.txt").string() + " '" + pub_->base + kExchange + "'");
  }
  static std::vector<std::pair<std::string, std::string>> form(const std::string& subjectType,
                                                               const std::string& token,
                                                               const std::string& requested,
                                                               const std::string& audience) {
    std::vector<std::pair<std::string, std::string>> f = {
        {"grant_type", kGrant}, {"subject_token_type", subjectType}, {"subject_token", token}};
    // An empty requested type or audience is left out of the form, while an empty token is still
    // sent, which is how the "empty subject token" row differs from a missing one.
    if (!requested.empty()) f.emplace_back("requested_token_type", requested);
    if (!audience.empty()) f.emplace_back("audience", audience);
    return f;
  }
  // A GET that is not followed, with the caller's curl arguments; the
  // Location of a redirect is kept in location.
  Reply get(const std::string& url, const std::string& auth) { return finish("curl -s -i" + auth + "'" + url + "'"); }
  static std::string location(const Reply& r) {
    std::smatch m;
    // The value runs up to the carriage return that ends the header line. A reply without the
    // header gives "", which then fails the caller's comparison.
    if (!std::regex_search(r.raw, m, std::regex("\r\nLocation: ([^\r]*)\r\n"))) return "";
    return m[1].str();
  }
  // The signed-in user's way through the provider: login, the provider's
  // authorisation page, the callback; the callback's reply.
  Reply signIn(const std::string& integration, const std::string& jar, const std::string& redirect) {
    Reply login = get(pub_->base + "/__oauth__/integrations/" + integration + "/login?redirect_url=" +
                          halyard::util::QueryEscape(redirect),
                      " -b " + jar + " ");
    EXPECT_EQ(login.status, 302) << login.raw;
    // Visits the provider's authorisation page and takes the address it redirects to, which
    // carries the code and state back to the server.
    const std::string callback = op::TestIssuer::Location(location(login));
    EXPECT_EQ(callback.rfind(address_ + "__oauth__/integrations/callback?", 0), 0u) << callback;
    // The public address in the callback is swapped for pub_->base, keeping the path and query.
    // The same cookie jar has to be used as for the login, because a state is good only for the
    // user who started it.
    return get(pub_->base + callback.substr(address_.size() - 1), " -b " + jar + " ");
  }
  // Gives 0 for a reply without a code as well as for one whose code is 0, so successful replies
  // and the 500 in the hostile table are both expected as 0.
  static int code(const Reply& r) {
    return r.body.is_object() && r.body.contains("code") ? r.body["code"].get<int>() : 0;
  }

  store::StoreOptions options_;
  std::string database_, port_, address_;
  std::unique_ptr<op::TestIssuer> issuer_;
  std::unique_ptr<op::TestIssuer> sts_;
  std::unique_ptr<ServerProcess> server_;
  std::optional<Publishing> pub_;
  // A second handle on the server's database. Besides the job rows it lets tests move the expiry
  // times of stored sessions into the past instead of waiting.
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<const store::HostSigningKey> key_;
  std::shared_ptr<halyard::keysmith::crypt::Crypter> crypter_;
  // The plain text of both jobs' secrets. The server sees it only in sealed form, in the rows
  // makeJob() writes.
  const std::string secret_ = std::string(32, 'j');
  Content app_, other_;
  std::string job_, ended_;
};

TEST_P(ContentCredentials, ContentTradesItsSessionTokenForTheAssociatedCredential) {
  // The empty subject leaves the choice to the server, which then puts the integration's own GUID
  // into the sub claim, as checked below.
  const std::string workload = integration({{"name", "outside workload"},
                                            {"template", "custom"},
                                            {"config",
                                             {{"auth_type", "Workload Identity"},
                                              {"audience", "https://outside.test"},
                                              {"subject", ""}}}});
  const std::string service = integration(onIssuer("service", "Service Account"));
  const std::string refused = integration(onIssuer("service with a wrong secret", "Service Account", "not-it"));
  // With three integrations on one content, the audience of each exchange has to say which is
  // meant. Without it the hostile table expects code 257.
  associate(app_, {workload, service, refused});
  const std::string token = contentToken(app_, job_);

  Reply wi = exchange(form(kContentSession, token, kIDToken, workload), pub_->byKey);
  ASSERT_EQ(wi.status, 200) << wi.raw;
  EXPECT_EQ(wi.body["token_type"], "Bearer");
  EXPECT_EQ(wi.body["issued_token_type"], kIDToken);
  EXPECT_EQ(wi.body["expires_in"], 3600);
  const std::string issued = wi.body["access_token"];
  // Finds the claims between the first and the last dot. In "aa.bbb.cc" the dots are at 2 and 6,
  // so three characters from position 3 are taken, "bbb".
  const auto d1 = issued.find('.');
  const json payload = json::parse(*halyard::util::Base64Decode(issued.substr(d1 + 1, issued.rfind('.') - d1 - 1),
                                                                halyard::util::Base64Alphabet::kURL, false));
  EXPECT_EQ(payload["aud"], "https://outside.test");
  EXPECT_EQ(payload["sub"], workload);
  EXPECT_EQ(payload["iss"], address_);
  EXPECT_EQ(payload["app"], app_.id);

  Reply sa = exchange(form(kContentSession, token, kAccessToken, service), pub_->byKey);
  ASSERT_EQ(sa.status, 200) << sa.raw;
  EXPECT_EQ(sa.body["token_type"], "Bearer");
  EXPECT_FALSE(sa.body["access_token"].get<std::string>().empty());
  // The lifetime is the provider's to set and some of it may have passed, so a lower bound is
  // checked, unlike the fixed 3600 of the workload token.
  EXPECT_GT(sa.body["expires_in"].get<int>(), 500);

  Reply bad = exchange(form(kContentSession, token, kAccessToken, refused), pub_->byKey);
  EXPECT_EQ(bad.status, 400) << bad.raw;
  EXPECT_EQ(code(bad), 241);
  // The provider's own error code is passed on at the end of the message, which tells a wrong
  // client secret from other failures.
  EXPECT_EQ(bad.body["error"], "Unable to retrieve OAuth token for integration. invalid_client");

  // The workload token given to the outside party is no content session here.
  Reply replay = exchange(form(kContentSession, issued, kIDToken, workload), pub_->byKey);
  EXPECT_EQ(replay.status, 400) << replay.raw;
  EXPECT_EQ(code(replay), 215);
  EXPECT_EQ(replay.body["error"],
            "credential request subject_token is invalid: token has invalid claims: token has invalid audience");
  EXPECT_TRUE(server_->Output().find("panic") == std::string::npos);
}

TEST_P(ContentCredentials, HostileTokensAndFormsAreRefused) {
  const std::string workload = integration({{"name", "workload"},
                                            {"template", "custom"},
                                            {"config", {{"auth_type", "Workload Identity"}, {"audience", "aud-x"}}}});
  const std::string service = integration(onIssuer("service", "Service Account"));
  associate(app_, {workload, service});
  const std::string kid = key_->GuidString();
  const std::string boss = pub_->adminGuid;
  const std::string good = contentToken(app_, job_);
  // The same claims as a token from contentToken(), so every row built on them through
  // contentWith() differs from the good token in the one claim it names.
  json contentClaims = claims(app_.guid, {{"aud", "halyard-content"}});
  auto contentWith = [&](const json& changes) {
    json c = contentClaims;
    for (const auto& [k, v] : changes.items()) c[k] = v;
    return c;
  };
  // Has the content's GUID as its subject, the live job and the host's signature, all as in a good
  // content session. Its audience "aud-x" is what sets it apart.
  const std::string workloadToken =
      jwt::NewWorkloadIdentityToken(address_, "aud-x", app_.guid, kid, app_.id, job_, std::chrono::seconds(600),
                                    key_->PrivateKey())
          ->Token;
  using F = std::vector<std::pair<std::string, std::string>>;
  // A code of 0 means the reply has none. Rows with two faults fix the order of the checks: a bad
  // grant type beside a bad requested type gives 213, so the grant is looked at first, and a bad
  // requested type beside a bad subject type gives 242, so the requested type comes before the
  // subject type.
  struct Case {
    const char* name;
    F form;
    std::string auth;
    int status;
    int code;
  } cases[] = {
      {"the good token", form(kContentSession, good, kIDToken, workload), pub_->byKey, 200, 0},
      {"no form", {}, pub_->byKey, 400, 211},
      {"grant_type missing", F{{"subject_token_type", kContentSession}, {"subject_token", good}}, pub_->byKey, 400, 211},
      {"grant_type empty", F{{"grant_type", ""}, {"subject_token_type", kContentSession}, {"subject_token", good}},
       pub_->byKey, 400, 213},
      {"bad grant and bad requested type",
       F{{"grant_type", "password"}, {"subject_token_type", kContentSession}, {"subject_token", good},
         {"requested_token_type", "x"}},
       pub_->byKey, 400, 213},
      {"bad requested and bad subject type", form("urn:x", good, "urn:y", ""), pub_->byKey, 400, 242},
      {"empty subject token", form(kContentSession, "", kIDToken, workload), pub_->byKey, 400, 215},
      {"no caller", form(kContentSession, good, kIDToken, workload), " ", 401, 24},
      {"a viewer caller", form(kContentSession, good, kIDToken, workload), WithXSRF(pub_->viewerJar), 403, 22},
      {"alg none", form(kContentSession, forge("none", contentClaims), kIDToken, workload), pub_->byKey, 400, 215},
      {"HS256 as a content session", form(kContentSession, forge("HS256", contentClaims), kIDToken, workload),
       pub_->byKey, 400, 215},
      {"RS256 as a user session", form(kUserSession, forge("RS256", claims(boss), kid), kIDToken, workload),
       pub_->byKey, 400, 215},
      {"expired", form(kContentSession, forge("RS256", contentWith({{"exp", unixNow() - 5}}), kid), kIDToken, workload),
       pub_->byKey, 400, 215},
      {"nbf ahead", form(kContentSession, forge("RS256", contentWith({{"nbf", unixNow() + 300}}), kid), kIDToken,
                         workload),
       pub_->byKey, 400, 215},
      {"foreign iss", form(kContentSession, forge("RS256", contentWith({{"iss", "https://elsewhere.test/"}}), kid),
                           kIDToken, workload),
       pub_->byKey, 400, 216},
      {"nil sub", form(kContentSession, forge("RS256", contentWith({{"sub", "00000000-0000-0000-0000-000000000000"}}), kid),
                       kIDToken, workload),
       pub_->byKey, 400, 217},
      {"sub not a GUID", form(kContentSession, forge("RS256", contentWith({{"sub", "content"}}), kid), kIDToken, workload),
       pub_->byKey, 400, 217},
      {"app as text", form(kContentSession, forge("RS256", contentWith({{"app", std::to_string(app_.id)}}), kid),
                           kIDToken, workload),
       pub_->byKey, 400, 215},
      {"app with fraction", form(kContentSession, forge("RS256", contentWith({{"app", app_.id + 0.5}}), kid), kIDToken,
                                 workload),
       pub_->byKey, 400, 215},
      {"unknown kid", form(kContentSession, forge("RS256", contentClaims, store::NewGUID().String()), kIDToken, workload),
       pub_->byKey, 400, 215},
      {"workload token replayed", form(kContentSession, workloadToken, kIDToken, workload), pub_->byKey, 400, 215},
      {"ended job", form(kContentSession, contentToken(app_, ended_), kIDToken, workload), pub_->byKey, 400, 215},
      {"another content's sub", form(kContentSession, forge("RS256", contentWith({{"sub", other_.guid}}), kid),
                                     kIDToken, workload),
       pub_->byKey, 403, 236},
      {"audience not associated", form(kContentSession, good, kIDToken, store::NewGUID().String()), pub_->byKey, 400,
       256},
      {"audience not a GUID", form(kContentSession, good, kIDToken, "not-a-guid"), pub_->byKey, 500, 0},
      {"two associations without audience", form(kContentSession, good, kIDToken, ""), pub_->byKey, 400, 257},
      {"user session on a service account", form(kUserSession, userToken(boss, job_), kAccessToken, service),
       pub_->byKey, 400, 252},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty form stands for a call whose grant type comes as JSON. It gets the same 211 as a
    // form without grant_type, which shows that parameters are read from a form body only.
    Reply r = c.form.empty()
                  ? finish("curl -s -i -X POST" + c.auth + "-H 'Content-Type: application/json' --data '{\"grant_type\":\"" +
                           kGrant + "\"}' '" + pub_->base + kExchange + "'")
                  : exchange(c.form, c.auth);
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_EQ(code(r), c.code) << r.raw;
  }
  // Still serving after all of them.
  EXPECT_EQ(exchange(form(kContentSession, good, kIDToken, workload), pub_->byKey).status, 200);
}

TEST_P(ContentCredentials, AnOutsideIDTokenBuysAKeyCappedByTheIntegration) {
  auto pam = pub_->PostJSON("/__api__/v1/users", R"({"username":"pam","email":"pam@example.com","password":")" +
                                                     kPassword + R"(","user_role":"publisher","__confirmed":true})");
  const std::string pamGuid = jsonField(bodyOf(pam), "guid");
  ASSERT_FALSE(pamGuid.empty()) << pam;
  // The provider key is read from the store because it is the value the outside token's sub has to
  // equal when match_claim is left empty.
  auto stored = store::GetUserByGuid(*store_, *store::GUIDFromString(pamGuid));
  ASSERT_TRUE(stored.has_value());
  const std::string providerKey = stored->ProviderKey.String();
  // max_role caps the key and the audience selects the integration. The same publisher therefore
  // gets a key that can or cannot create content depending on the audience of the token.
  auto federation = [&](const std::string& audience, const std::string& role) {
    return integration({{"name", "federation " + audience},
                        {"template", "oidc-federation"},
                        {"config",
                         {{"issuer", issuer_->issuer()}, {"audience", audience}, {"max_role", role}, {"match_claim", ""}}}});
  };
  federation("aud-viewer", "Viewer");
  federation("aud-publisher", "Publisher");
  // Has the issuer sign whatever claims are asked for. An "alg" member beside the claims changes
  // the algorithm, which the unsigned case uses.
  auto mint = [&](const json& req) {
    halyard::httpclient::Request r;
    r.Method = "POST";
    r.URL = issuer_->issuer() + "/control/mint";
    r.Body = req.dump();
    auto resp = halyard::httpclient::Do(std::move(r));
    EXPECT_TRUE(resp.has_value());
    auto body = halyard::httpclient::ReadAll((*resp)->Body());
    (*resp)->Close();
    return json::parse(*body)["id_token"].get<std::string>();
  };
  // Sends no credentials of the caller: the outside ID token alone has to identify the user.
  auto keyFor = [&](const json& req) { return exchange(form(kIDToken, mint(req), kApiKey, ""), " "); };

  for (auto [audience, canPublish] : {std::pair{"aud-viewer", false}, {"aud-publisher", true}}) {
    SCOPED_TRACE(audience);
    Reply got = keyFor({{"claims", {{"sub", providerKey}, {"aud", audience}}}});
    ASSERT_EQ(got.status, 200) << got.raw;
    EXPECT_EQ(got.body["token_type"], "Key");
    // The key comes without a lifetime in the reply, unlike the bearer tokens of the other
    // exchanges.
    EXPECT_FALSE(got.body.contains("expires_in"));
    const std::string byKey = " -H 'Authorization: Key " + got.body["access_token"].get<std::string>() + "' ";
    Reply me = finish("curl -s -i" + byKey + "'" + pub_->base + "/__api__/v1/user'");
    EXPECT_EQ(me.status, 200) << me.raw;
    EXPECT_EQ(me.body.value("username", ""), "pam");
    std::ofstream(root_ / "body.json", std::ios::trunc) << json{{"name", std::string("by-key-") + audience}}.dump();
    // Written out here because request() would send the administrator's key and not the one just
    // obtained.
    Reply made = finish("curl -s -i -X POST" + byKey + "-H 'Content-Type: application/json' --data-binary @" +
                        (root_ / "body.json").string() + " '" + pub_->base + "/__api__/v1/content'");
    // Compares two truth values: the publisher's key has to get 200, the capped one any other
    // status.
    EXPECT_EQ(made.status == 200, canPublish) << made.raw;
  }
  Reply none = keyFor({{"claims", {{"sub", providerKey}, {"aud", "aud-publisher"}}}, {"alg", "none"}});
  EXPECT_EQ(none.status, 400) << none.raw;
  EXPECT_EQ(code(none), 251);
  // The token is properly signed and names the right user, but no integration has its audience.
  Reply elsewhere = keyFor({{"claims", {{"sub", providerKey}, {"aud", "aud-elsewhere"}}}});
  EXPECT_EQ(code(elsewhere), 212) << elsewhere.raw;
  Reply asked = exchange(form(kIDToken, mint({{"claims", {{"sub", providerKey}, {"aud", "aud-viewer"}}}}), "", ""), " ");
  EXPECT_EQ(code(asked), 242) << asked.raw;
}

TEST_P(ContentCredentials, ViewersSignInThroughTheIntegrationAndLandBack) {
  const std::string viewer = integration(onIssuer("outside files", "Viewer"));
  const std::string boss = " -b " + pub_->adminJar + " ";
  const std::string login = pub_->base + "/__oauth__/integrations/" + viewer + "/login?redirect_url=%2Fconnect%2F";

  Reply first = get(login, boss);
  ASSERT_EQ(first.status, 302) << first.raw;
  EXPECT_EQ(location(first).rfind(issuer_->issuer() + "/authorize?", 0), 0u) << first.raw;
  // A live state is used again, with its first target.
  Reply again = get(pub_->base + "/__oauth__/integrations/" + viewer + "/login?redirect_url=%2Felsewhere%2F", boss);
  // Equal locations mean an equal state, so the one callback below completes both logins. It ends
  // at /connect/ and not at /elsewhere/.
  EXPECT_EQ(location(again), location(first));
  const std::string callback = op::TestIssuer::Location(location(first));
  const std::string callbackPath = callback.substr(address_.size() - 1);

  // Another user's browser cannot complete this user's sign-in.
  Reply foreign = get(pub_->base + callbackPath, " -b " + pub_->viewerJar + " ");
  EXPECT_EQ(foreign.status, 400) << foreign.raw;
  EXPECT_EQ(foreign.body, json({{"code", 0}, {"error", "Invalid 'state' in request."}, {"payload", nullptr}}));
  // Skips the six characters of "state=" and takes the rest of the query. Neither the other user's
  // attempt nor the denial that follows uses the state up, since the callback after them still
  // succeeds.
  const std::string state = callbackPath.substr(callbackPath.find("state=") + 6);
  Reply denied = get(pub_->base + "/__oauth__/integrations/callback?error=access_denied&state=" + state, boss);
  EXPECT_EQ(denied.status, 400);
  EXPECT_EQ(code(denied), 230);
  EXPECT_EQ(denied.body["error"], "access_denied: An error occurred in the OAuth request.");

  Reply done = get(pub_->base + callbackPath, boss);
  ASSERT_EQ(done.status, 302) << done.raw;
  EXPECT_EQ(location(done), "/connect/");
  // The state was used up by the sign-in just completed, so the same address gives the same answer
  // as an unknown state.
  Reply replayed = get(pub_->base + callbackPath, boss);
  EXPECT_EQ(replayed.body["error"], "Invalid 'state' in request.") << replayed.raw;

  // Targets elsewhere are not followed.
  for (const std::string target : {"//evil.test/", "https://evil.test/", "/\\evil.test"}) {
    SCOPED_TRACE(target);
    // Ends the session left by the sign-in before, the one above in the first round and the
    // previous target's after that. The next login then starts a fresh state with its own target
    // instead of using an old one.
    Reply out = get(pub_->base + "/__oauth__/integrations/" + viewer + "/logout", boss);
    EXPECT_EQ(out.status, 303) << out.raw;
    EXPECT_EQ(location(out), address_);
    // The first target takes the page's scheme but another host, the second names a full address,
    // and browsers read the backslash of the third as a slash. The sign-in itself succeeds for all
    // three and ends at the server's own address.
    Reply back = signIn(viewer, pub_->adminJar, target);
    EXPECT_EQ(back.status, 302) << back.raw;
    EXPECT_EQ(location(back), address_);
  }

  // A state older than its hour is refused.
  Reply pending = get(pub_->base + "/__oauth__/integrations/" + viewer + "/logout", boss);
  ASSERT_EQ(pending.status, 303);
  Reply started = get(login, boss);
  // The provider's part is finished before the expiry is moved, so the code and state are good and
  // the state's age is the only reason left for a refusal.
  const std::string late = op::TestIssuer::Location(location(started)).substr(address_.size() - 1);
  auto session = store::GetOAuthSessionForUserByIntegration(*store_, *store::GUIDFromString(pub_->adminGuid),
                                                            *store::GUIDFromString(viewer));
  ASSERT_TRUE(session.has_value());
  // Changes the stored row, which the server reads when the callback arrives, instead of waiting
  // for the hour to pass.
  session->StateExpiry = store::NewNullTime(std::chrono::system_clock::now() - std::chrono::minutes(1), true);
  ASSERT_TRUE(store::UpdateOAuthSession(*store_, *session));
  Reply expired = get(pub_->base + late, boss);
  EXPECT_EQ(expired.status, 400);
  EXPECT_EQ(expired.body["error"], "Expired 'state' in request.");

  Reply gone = get(pub_->base + "/__oauth__/integrations/" + viewer + "/logout", boss);
  EXPECT_EQ(gone.status, 303);
  // The logout before removed the session, even though its sign-in was never completed, so there
  // is nothing left to end.
  Reply twice = get(pub_->base + "/__oauth__/integrations/" + viewer + "/logout", boss);
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body["error"], "Invalid OAuth integration.");
  EXPECT_EQ(finish("curl -s -i -X POST" + boss + "'" + login + "'").status, 404);
  EXPECT_EQ(get(pub_->base + "/__oauth__/elsewhere", boss).status, 404);
  EXPECT_EQ(get(login, " ").status, 401);

  // The provider's refusals are named; without PKCE an invalid_request hints
  // at it.
  json noPKCE = onIssuer("without PKCE", "Viewer");
  noPKCE["config"]["use_pkce"] = false;
  const std::string plain = integration(noPKCE);
  // The issuer asks for PKCE unless told otherwise. The setting is put back further down because
  // the sign-ins after it use the same issuer.
  ASSERT_TRUE(issuer_->Control("/control/pkce", R"({"required":false})"));
  Reply plainLogin = get(pub_->base + "/__oauth__/integrations/" + plain + "/login", boss);
  const std::string plainCallback = op::TestIssuer::Location(location(plainLogin)).substr(address_.size() - 1);
  const std::string plainState = plainCallback.substr(plainCallback.find("state=") + 6);
  // The provider's error is made up in the query, with a real state. It does not use the state up:
  // plainCallback carries the same one and gets as far as the token request below.
  Reply hinted = get(pub_->base + "/__oauth__/integrations/callback?error=invalid_request&state=" + plainState, boss);
  EXPECT_EQ(hinted.body["error"],
            "invalid_request: An error occurred in the OAuth request. Consider comparing PKCE configuration between "
            "your OAuth provider and integration.")
      << hinted.raw;
  // Makes the issuer refuse token requests until it is reset with "{}". The callback then fails in
  // the exchange of the code, with the issuer's description as the payload.
  ASSERT_TRUE(issuer_->Control("/control/token_error", R"({"error":"invalid_grant"})"));
  Reply refusedCode = get(pub_->base + plainCallback, boss);
  EXPECT_EQ(refusedCode.status, 400) << refusedCode.raw;
  EXPECT_EQ(code(refusedCode), 230);
  EXPECT_EQ(refusedCode.body["error"], "invalid_grant");
  EXPECT_EQ(refusedCode.body["payload"], "refused by the test issuer");
  ASSERT_TRUE(issuer_->Control("/control/token_error", "{}"));
  ASSERT_TRUE(issuer_->Control("/control/pkce", R"({"required":true})"));

  // Without a refresh token nothing is kept.
  ASSERT_TRUE(issuer_->Control("/control/next", R"({"omit_refresh":true})"));
  Reply offline = signIn(viewer, pub_->adminJar, "/connect/");
  EXPECT_EQ(offline.status, 400);
  EXPECT_EQ(offline.body["error"].get<std::string>().rfind("No refresh token found in response.", 0), 0u) << offline.raw;
  ASSERT_TRUE(issuer_->Control("/control/next", "{}"));

  // An "aws" sign-in is checked at once against the security token service
  // with the user's ID token.
  json aws = onIssuer("cloud", "Viewer");
  aws["template"] = "aws";
  aws["config"]["role_arn"] = "arn:aws:iam::123456789012:role/viewer";
  const std::string cloud = integration(aws);
  Reply signedIn = signIn(cloud, pub_->adminJar, "/cloud/");
  EXPECT_EQ(signedIn.status, 302) << signedIn.raw;
  EXPECT_EQ(location(signedIn), "/cloud/");
  // The log is a JSON array in order of arrival, so the last entry is the check made by the
  // sign-in just done. Its session name is the user's GUID.
  const json forms = json::parse(sts_->RequestLog());
  ASSERT_FALSE(forms.empty());
  EXPECT_EQ(forms.back()["form"]["RoleSessionName"], pub_->adminGuid);
  EXPECT_EQ(forms.back()["form"]["RoleArn"], "arn:aws:iam::123456789012:role/viewer");

  Reply audit = request("GET", "/__api__/v1/audit_logs?limit=100");
  for (const char* action : {"oauth_integration_login", "oauth_integration_callback", "oauth_integration_logout"}) {
    EXPECT_NE(audit.raw.find(action), std::string::npos) << action;
  }
}

TEST_P(ContentCredentials, InteractiveContentSendsTheViewerToSignInAndThenGetsTheirToken) {
  const auto deployed = pub_->Deploy(R"({"name":"exchanger","access_type":"logged_in"})",
                                     AsgiBundle(root_, "exchanger", kExchangingApp));
  ASSERT_FALSE(deployed.guid.empty()) << deployed.output;
  const std::string viewer = integration(onIssuer("outside files", "Viewer"));
  // The numeric id is left at 0, since associations are made by GUID alone.
  Content c;
  c.guid = deployed.guid;
  associate(c, {viewer});
  const std::string path = "/content/" + deployed.guid + "/";
  const std::string boss = " -b " + pub_->adminJar + " ";
  // Browsers send this header when they load a page itself. It is what makes the server redirect
  // instead of passing the request on to the content.
  const std::string page = boss + "-H 'Sec-Fetch-Dest: document' ";

  // Requests that are not the page itself are not redirected: the content
  // asks, and there is no session yet.
  Reply asset = get(pub_->base + path, boss);
  ASSERT_EQ(asset.status, 200) << asset.raw << server_->Output();
  // Two statuses are at play: the content answered 200, and inside its JSON it reports the 404 it
  // got from the exchange. The exchange's own body is in "answer" as text.
  EXPECT_EQ(asset.body["status"], 404) << asset.raw;
  EXPECT_NE(asset.body["answer"].get<std::string>().find("\"code\":220"), std::string::npos) << asset.raw;

  Reply sent = get(pub_->base + path, page);
  ASSERT_EQ(sent.status, 302) << sent.raw;
  const std::string login = "/__oauth__/integrations/" + viewer + "/login?redirect_url=" + halyard::util::QueryEscape(path);
  EXPECT_EQ(location(sent), login);
  Reply back = signIn(viewer, pub_->adminJar, path);
  ASSERT_EQ(back.status, 302) << back.raw;
  EXPECT_EQ(location(back), path);

  Reply served = get(pub_->base + path, page);
  ASSERT_EQ(served.status, 200) << served.raw;
  ASSERT_EQ(served.body["status"], 200) << served.raw;
  // The reply is JSON held as a string within JSON, so it takes a second parse.
  const json answer = json::parse(served.body["answer"].get<std::string>());
  EXPECT_EQ(answer["token_type"], "Bearer");
  EXPECT_EQ(answer["issued_token_type"], kAccessToken);
  EXPECT_FALSE(answer["access_token"].get<std::string>().empty());

  // A session the service revokes at its next refresh sends the viewer to
  // sign in again.
  auto session = store::GetOAuthSessionForUserByIntegration(*store_, *store::GUIDFromString(pub_->adminGuid),
                                                            *store::GUIDFromString(viewer));
  ASSERT_TRUE(session.has_value());
  // An access token past its time forces a refresh on the next page load, and the issuer set below
  // to refuse makes that refresh fail. With a token still valid the page would be served without
  // asking the issuer.
  session->AccessTokenExpiry = store::NewNullTime(std::chrono::system_clock::now() - std::chrono::minutes(1), true);
  ASSERT_TRUE(store::UpdateOAuthSession(*store_, *session));
  ASSERT_TRUE(issuer_->Control("/control/token_error", R"({"error":"invalid_grant"})"));
  Reply again = get(pub_->base + path, page);
  EXPECT_EQ(again.status, 302) << again.raw;
  EXPECT_EQ(location(again), login);
  ASSERT_TRUE(issuer_->Control("/control/token_error", "{}"));
}

TEST_P(ContentCredentials, UsersListAndForgetTheirSessions) {
  const std::string viewer = integration(onIssuer("outside files", "Viewer"));
  // The API asks cookie callers for the cross-site token.
  const std::string boss = WithXSRF(pub_->adminJar);
  const std::string vic = WithXSRF(pub_->viewerJar);
  const std::string sessions = pub_->base + "/__api__/v1/oauth/sessions";
  Reply none = get(sessions, vic);
  EXPECT_EQ(none.status, 200);
  // A user without sessions gets an empty array and not null.
  EXPECT_EQ(none.body, json::array());
  ASSERT_EQ(signIn(viewer, pub_->adminJar, "/connect/").status, 302);
  // One session for each of the two users, so that the administrator's own list has one entry and
  // the list of everybody has two.
  ASSERT_EQ(signIn(viewer, pub_->viewerJar, "/connect/").status, 302);

  Reply mine = get(sessions, boss);
  ASSERT_EQ(mine.status, 200) << mine.raw;
  ASSERT_EQ(mine.body.size(), 1u) << mine.raw;
  const json& s = mine.body[0];
  std::vector<std::string> keys;
  // The plain json type sorts its members by name, so the order in which the server writes the
  // fields can only be checked with the ordered type.
  const auto ordered = nlohmann::ordered_json::parse(bodyOf(mine.raw));
  for (const auto& [k, v] : ordered[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "guid", "user_guid", "oauth_integration_guid", "has_refresh_token",
                                            "created_time", "updated_time"}));
  EXPECT_TRUE(s["id"].is_string());
  EXPECT_EQ(s["user_guid"], pub_->adminGuid);
  EXPECT_EQ(s["oauth_integration_guid"], viewer);
  EXPECT_EQ(s["has_refresh_token"], true);
  EXPECT_EQ(mine.raw.find("access_token"), std::string::npos);
  EXPECT_EQ(get(sessions + "?all=true", boss).body.size(), 2u);
  // The value of "all" is parsed strictly: "maybe" gives code 25 and an empty value counts as not
  // given. A viewer asking for everybody's sessions gets 22, not a shortened list.
  EXPECT_EQ(code(get(sessions + "?all=true", vic)), 22);
  EXPECT_EQ(code(get(sessions + "?all=maybe", boss)), 25);
  EXPECT_EQ(get(sessions + "?all=", boss).body.size(), 1u);

  const std::string one = sessions + "/" + s["guid"].get<std::string>();
  EXPECT_EQ(get(one, boss).body["guid"], s["guid"]);
  Reply foreign = get(one, vic);
  // Another user's session is answered like one that does not exist, for reading and for deleting,
  // so a GUID tells its holder nothing.
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(code(foreign), 4);
  EXPECT_EQ(finish("curl -s -i -X DELETE" + vic + "'" + one + "'").status, 404);

  // An expired session whose refresh token the service refuses is listed as
  // no longer usable.
  auto stored = store::GetOAuthSession(*store_, *store::GUIDFromString(s["guid"].get<std::string>()));
  ASSERT_TRUE(stored.has_value());
  stored->AccessTokenExpiry = store::NewNullTime(std::chrono::system_clock::now() - std::chrono::minutes(1), true);
  ASSERT_TRUE(store::UpdateOAuthSession(*store_, *stored));
  ASSERT_TRUE(issuer_->Control("/control/token_error", R"({"error":"invalid_grant"})"));
  // Listing is what triggers the refresh here. The issuer refuses it, and the session stays in the
  // list with has_refresh_token turned to false, so the user can still delete it.
  Reply revoked = get(sessions, boss);
  ASSERT_EQ(revoked.body.size(), 1u) << revoked.raw;
  EXPECT_EQ(revoked.body[0]["has_refresh_token"], false);
  ASSERT_TRUE(issuer_->Control("/control/token_error", "{}"));

  Reply deleted = finish("curl -s -i -X DELETE" + WithXSRF(pub_->adminJar) + "'" + one + "'");
  EXPECT_EQ(deleted.status, 204) << deleted.raw;
  EXPECT_EQ(bodyOf(deleted.raw), "");
  EXPECT_EQ(finish("curl -s -i -X DELETE" + WithXSRF(pub_->adminJar) + "'" + one + "'").status, 404);
  EXPECT_NE(request("GET", "/__api__/v1/audit_logs?limit=100").raw.find("remove_oauth_session"), std::string::npos);
}

TEST_P(ContentCredentials, AdministratorsVerifyServiceIntegrations) {
  const std::string service = integration(onIssuer("service", "Service Account"));
  const std::string refused = integration(onIssuer("service with a wrong secret", "Service Account", "not-it"));
  const std::string viewer = integration(onIssuer("viewer", "Viewer"));
  // The role's name is also the switch: the local token service turns down "role/refused" and
  // accepts "role/reports".
  auto aws = [&](const std::string& role) {
    return integration({{"name", "cloud " + role},
                        {"template", "aws"},
                        {"config", {{"auth_type", "Service Account"}, {"role_arn", "arn:aws:iam::123456789012:role/" + role}}}});
  };
  const std::string cloud = aws("reports");
  const std::string cloudRefused = aws("refused");
  auto verify = [&](const std::string& guid, const std::string& auth) {
    return finish("curl -s -i -X POST" + auth + "'" + pub_->base + "/__api__/v1/oauth/integrations/" + guid + "/verify'");
  };

  // Success has an empty text body, so the status is the answer. Failures come as JSON with a
  // code.
  Reply ok = verify(service, pub_->byKey);
  ASSERT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(bodyOf(ok.raw), "");
  EXPECT_NE(ok.raw.find("Content-Type: text/plain; charset=utf-8"), std::string::npos) << ok.raw;
  Reply bad = verify(refused, pub_->byKey);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(code(bad), 241);
  EXPECT_NE(bad.body["error"].get<std::string>().find("invalid_client"), std::string::npos) << bad.raw;
  // A "Viewer" integration needs a user's sign-in, so there is nothing an administrator could
  // verify for it.
  EXPECT_EQ(code(verify(viewer, pub_->byKey)), 240);
  EXPECT_EQ(code(verify(service, WithXSRF(pub_->viewerJar))), 22);
  EXPECT_EQ(code(verify(store::NewGUID().String(), pub_->byKey)), 4);

  Reply assumed = verify(cloud, pub_->byKey);
  ASSERT_EQ(assumed.status, 200) << assumed.raw;
  const json forms = json::parse(sts_->RequestLog());
  ASSERT_FALSE(forms.empty());
  const json& form = forms.back()["form"];
  // No user stands behind a verification, so the session name is the nil GUID where a viewer's
  // sign-in has the user's own.
  EXPECT_EQ(form["RoleSessionName"], "00000000-0000-0000-0000-000000000000");
  // The server's identity token as the token service received it, taken apart as in the first test
  // to show the tester's subject and the content audience.
  const std::string identity = form["WebIdentityToken"];
  const auto d1 = identity.find('.');
  const json claims = json::parse(*halyard::util::Base64Decode(
      identity.substr(d1 + 1, identity.rfind('.') - d1 - 1), halyard::util::Base64Alphabet::kURL, false));
  EXPECT_EQ(claims["sub"], "integrations-tester");
  EXPECT_EQ(claims["aud"], "halyard-content");
  Reply stsRefused = verify(cloudRefused, pub_->byKey);
  // A refusal by the cloud's token service is reported as 500 with code 248 and the service's
  // error in the payload, unlike the 400 and 241 for an OAuth provider's refusal.
  EXPECT_EQ(stsRefused.status, 500) << stsRefused.raw;
  EXPECT_EQ(code(stsRefused), 248);
  EXPECT_NE(stsRefused.body["payload"].get<std::string>().find("InvalidIdentityToken"), std::string::npos);
}

// Runs every test above once on each database, with names ending in /lite or /pg. The pg ones skip
// themselves in SetUp when no PostgreSQL is to be had.
INSTANTIATE_TEST_SUITE_P(Backends, ContentCredentials, ::testing::Values(Backend::SQLite, Backend::Postgres),
                         [](const auto& info) { return info.param == Backend::SQLite ? "lite" : "pg"; });

}  // namespace
}  // namespace hyit
