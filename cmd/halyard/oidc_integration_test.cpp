// OpenID Connect sign-in on the real server against the test issuer of
// auth/providers/oauth2/testdata/op.py, with curl and its cookie jars as
// the browsers.
#include "auth/providers/oauth2/testing/op_fixture.h"
#include "cmd/halyard/integration_fixture.h"
#include "util/testing/env.h"

namespace hyit {
namespace {

namespace op = halyard::auth::providers::oauth2::testing;

// expectRefused compares the whole Location with this. It is a path without a host, so it holds
// whichever port the server was given.
const std::string kLoginError = "/halyard/#/welcome?msg=loginError";

// Finds the first header of that name in any letter case. The leading line break keeps the status
// line from matching, and a missing header gives the same "" as an empty one. The name goes into
// the pattern unescaped, so a character such as '.' or '+' in it would act as a regex operator.
std::string header(const std::string& reply, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(reply, m, std::regex("\r\n" + name + ": ([^\r\n]*)", std::regex::icase))) return "";
  return m[1].str();
}

// The offsets fit a status line such as "HTTP/1.1 302 Found": nine characters up to the code, then
// three digits, which gives 302. A reply of 12 characters or fewer, such as the empty one of a
// failed curl, gives 0 and so matches no expected status.
int status(const std::string& reply) { return reply.size() > 12 ? std::atoi(reply.substr(9, 3).c_str()) : 0; }

class OIDC : public ResolvedServer {
 protected:
  void SetUp() override {
    ResolvedServer::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // asked for here before an issuer is started.
    if (IsSkipped() || HasFatalFailure()) return;
    issuer_.emplace(std::string(HALYARD_SOURCE_ROOT) + "/auth/providers/oauth2/testdata/op.py",
                    (root_ / "op.log").string());
    ASSERT_NE(issuer_->port(), 0);
  }
  void TearDown() override {
    // The issuer's log lies under root_, so the issuer is destroyed before the base fixture tears
    // down.
    issuer_.reset();
    ResolvedServer::TearDown();
  }
  // The text ends inside the [OAuth2] section, so extra takes bare keys of that section, such as
  // "AllowedDomain = corp.example\n". It reads the address of the current issuer_, which must
  // exist by then; a test that replaces the issuer has to call this again.
  std::string settings(const std::string& extra = "") const {
    return "[HTTP]\nListen = 127.0.0.1:0\n[Authentication]\nProvider = oauth2\n[OAuth2]\nClientId = " +
           std::string(op::kClientId) + "\nClientSecret = " + op::kClientSecret +
           "\nOpenIDConnectIssuer = " + issuer_->issuer() + "\nGroupsAutoProvision = true\n" + extra;
  }
  // Returns the base URL without a trailing slash, or "" if no port was found. A function that
  // returns a value cannot use ASSERT, so each caller asserts on the result. The process lives in
  // the caller's optional and thus ends with the test body, before TearDown destroys the issuer.
  std::string start(std::optional<ServerProcess>& p, const std::string& extra = "") {
    p.emplace(std::vector<std::string>{"--config", writeConfig(settings(extra))});
    const std::string port = httpPort(*p);
    EXPECT_FALSE(port.empty()) << p->Output();
    EXPECT_TRUE(p->WaitFor(kReachedTheEnd)) << p->Output();
    return port.empty() ? "" : "http://127.0.0.1:" + port;
  }
  // The jar is both read and written, so cookies carry over from one call to the next as in a
  // browser. Redirects are not followed: each test takes the Location and decides which jar opens
  // it. The quotes keep the shell from splitting the URL at '&'.
  std::string get(const std::string& url, const std::string& jar) const {
    return capture("curl -s -i -b " + jar + " -c " + jar + " '" + url + "'");
  }
  std::string jar(const std::string& name) const { return (root_ / (name + ".jar")).string(); }
  // Starts a login in the jar's browser and lets the issuer answer: the
  // callback URL the issuer sends the browser to.
  std::string toCallback(const std::string& base, const std::string& browser, const std::string& target = "/connect/") {
    // The target is put into the query as it stands, so a caller with reserved characters must
    // percent-encode it first.
    const std::string started = get(base + "/__login__/oauth2?url=" + target, browser);
    EXPECT_EQ(status(started), 302) << started;
    // The callback is returned without being opened, which lets a test open it in another jar.
    const std::string back = get(header(started, "Location"), browser);
    EXPECT_EQ(status(back), 302) << back;
    return header(back, "Location");
  }
  // Reads the database file while the server has it open, hence the wait of up to 5000 ms for a
  // lock. The query stands in double quotes for the shell, so it may hold single quotes but no
  // double quotes, '$' or backticks. Columns come back joined by '|' and each row ends in a
  // newline, as in "ann|administrator\n".
  std::string sql(const std::string& query) {
    return capture("sqlite3 -cmd '.timeout 5000' " + (root_ / "data/db/halyard.db").string() + " \"" + query + "\"");
  }
  // A refusal: the welcome page, no session cookie, and one more error line.
  void expectRefused(const std::string& reply, ServerProcess& p) {
    // A completed sign-in is answered with 303 too, so the status alone proves nothing; the
    // Location and the absent cookie tell the two apart.
    EXPECT_EQ(status(reply), 303) << reply;
    EXPECT_EQ(header(reply, "Location"), kLoginError) << reply;
    EXPECT_EQ(reply.find("dockhand="), std::string::npos) << reply;
    // The line may reach the server's output a moment after its answer.
    ++refusals_;
    // The list holds the error line once for each refusal so far: at the third refusal it asks for
    // three. That covers too few lines, and the exact count below catches an extra one.
    EXPECT_TRUE(p.WaitForInOrder(std::vector<std::string>(refusals_, kErrorLine), 5s)) << p.Output();
    const std::string out = p.Output();
    size_t lines = 0;
    for (size_t at = out.find(kErrorLine); at != std::string::npos; at = out.find(kErrorLine, at + 1)) lines++;
    EXPECT_EQ(lines, refusals_) << out;
  }

  static constexpr const char* kErrorLine = "OAuth2 handling error trying to ";
  std::optional<op::TestIssuer> issuer_;
  // Counted over the whole test and compared with the whole output of one process, so a test must
  // pass the same server to every expectRefused call.
  size_t refusals_ = 0;
};

TEST_F(OIDC, CodeFlowSignsTheFirstUserInAsAdministratorWithTheirGroups) {
  std::optional<ServerProcess> p;
  const std::string base = start(p);
  ASSERT_FALSE(base.empty());

  const std::string page = capture("curl -s -i " + base + "/__login__");
  EXPECT_EQ(status(page), 401) << page;
  EXPECT_NE(page.find("__login__/oauth2"), std::string::npos) << page;

  // The login page's form posts its target.
  const std::string posted = capture("curl -s -i -X POST --data 'url=%2Fposted%2F' " + base + "/__login__/oauth2");
  EXPECT_EQ(status(posted), 302) << posted;
  EXPECT_TRUE(header(posted, "Location").starts_with(issuer_->issuer() + "/authorize?")) << posted;
  // This login is never finished, so its state row is still there. The exact match needs it to be
  // the only login started so far, which is why the check comes before the browser's login below.
  // It also shows that %2F was decoded.
  EXPECT_EQ(sql("SELECT target_url FROM oidc_login_states"), "/posted/\n");

  const std::string browser = jar("ann");
  const std::string started = get(base + "/__login__/oauth2?url=/connect/", browser);
  ASSERT_EQ(status(started), 302) << started;
  const std::string to = header(started, "Location");
  EXPECT_TRUE(to.starts_with(issuer_->issuer() + "/authorize?")) << to;
  // "code_challenge=" is not found inside "code_challenge_method=", so the two entries check
  // separate parameters.
  for (const char* part : {"state=", "nonce=", "code_challenge_method=S256", "code_challenge=",
                           "scope=openid+profile+email"}) {
    EXPECT_NE(to.find(part), std::string::npos) << part << " in " << to;
  }
  const std::string back = get(to, browser);
  const std::string callback = header(back, "Location");
  EXPECT_TRUE(callback.starts_with(base + "/__login__/callback?")) << callback;
  const std::string done = get(callback, browser);
  EXPECT_EQ(status(done), 303) << done << p->Output();
  EXPECT_EQ(header(done, "Location"), "/connect/") << done;
  EXPECT_NE(done.find("dockhand="), std::string::npos) << done;
  EXPECT_EQ(sql("SELECT username, user_role FROM users"), "ann|administrator\n");
  // No step of the test creates a group; GroupsAutoProvision in settings() lets them come from the
  // sign-in. The join lists memberships, so a group without a member would not appear.
  EXPECT_EQ(sql("SELECT g.name FROM groups g JOIN groups_users m ON m.group_id = g.id ORDER BY g.name"),
            "analysts\npublishers\n");
  const std::string me = capture("curl -s -i" + WithXSRF(browser) + base + "/__api__/v1/user");
  EXPECT_EQ(status(me), 200) << me;
  EXPECT_EQ(jsonField(bodyOf(me), "username"), "ann") << me;

  // The same callback again, and another browser's, are refused.
  expectRefused(get(callback, browser), *p);
  // This callback is fresh and unopened, unlike the replayed one, so what sets it apart from a
  // good sign-in is the jar, which lacks the cookies of the browser that started it.
  const std::string other = toCallback(base, browser);
  expectRefused(get(other, jar("victim")), *p);
}

TEST_F(OIDC, HostileIDTokensNeverStartASession) {
  std::optional<ServerProcess> p;
  const std::string base = start(p);
  ASSERT_FALSE(base.empty());
  for (const char* hostile : {"alg_none", "hs256_secret", "hs256_public_key", "unknown_kid", "wrong_iss", "wrong_aud",
                              "expired", "future_iat", "no_nonce", "wrong_nonce", "email_unverified"}) {
    SCOPED_TRACE(hostile);
    // Builds {"hostile": "alg_none"} and the like. It has to reach the issuer before the login
    // that is to get such a token. Each case has a jar of its own, so no cookie carries over from
    // the case before.
    ASSERT_TRUE(issuer_->Control("/control/next", std::string(R"({"hostile": ")") + hostile + "\"}"));
    const std::string browser = jar(hostile);
    const std::string reply = get(toCallback(base, browser), browser);
    if (std::string(hostile) == "email_unverified") {
      // Unverified addresses matter only while addresses are restricted.
      EXPECT_EQ(status(reply), 303) << reply;
      continue;
    }
    expectRefused(reply, *p);
  }
  // The one user comes from the email_unverified case. The 303 checked there would also fit a
  // refusal, so this count is what shows that it did sign in.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM users"), "1\n");
}

TEST_F(OIDC, AllowListsFollowAReloadWithoutRestart) {
  std::optional<ServerProcess> p;
  const std::string base = start(p, "AllowedDomain = corp.example\n");
  ASSERT_FALSE(base.empty());
  const std::string browser = jar("ann");
  expectRefused(get(toCallback(base, browser), browser), *p);
  EXPECT_NE(p->Output().find("the e-mail address 'ann@example.com' is not authorized to log onto this server"),
            std::string::npos);

  // An unverified address is refused while the lists are set.
  ASSERT_TRUE(issuer_->Control("/control/next", R"({"hostile": "email_unverified"})"));
  // The running server reads this file again on SIGHUP. Ann's address is now listed although her
  // domain still is not, so the unverified mark is the remaining ground for refusing her.
  writeConfig(settings("AllowedDomain = corp.example\nAllowedEmail = ann@example.com\n"));
  p->Signal(SIGHUP);
  // The first of the two lines dates from start-up; waiting for a single one would succeed before
  // the reload had happened.
  ASSERT_TRUE(p->WaitForInOrder({"Loaded server configuration from", "Loaded server configuration from"}))
      << p->Output();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the rebuild runs in a task of its own
  // A reload that had not taken effect would be refused here as well. The sign-in below, with the
  // same lists and a plain token, rules that out.
  expectRefused(get(toCallback(base, browser), browser), *p);
  ASSERT_TRUE(issuer_->Control("/control/next", "{}"));
  const std::string done = get(toCallback(base, browser), browser);
  EXPECT_EQ(status(done), 303) << done;
  EXPECT_EQ(header(done, "Location"), "/connect/") << done << p->Output();
}

// The sign-in itself succeeds; the browser reads a page with the way home
// instead of being sent to another server.
TEST_F(OIDC, RefusedReturnAddressAfterSignInShowsAPage) {
  std::optional<ServerProcess> p;
  const std::string base = start(p);
  ASSERT_FALSE(base.empty());
  const std::string browser = jar("ann");
  const std::string done = get(toCallback(base, browser, "https%3A%2F%2Felsewhere.example%2Fphish"), browser);
  EXPECT_EQ(status(done), 403) << done << p->Output();
  EXPECT_EQ(header(done, "Content-Type"), "text/html;charset=utf-8") << done;
  EXPECT_EQ(header(done, "Location"), "") << done;
  const std::string page = bodyOf(done);
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>")) << page;
  EXPECT_NE(page.find("<p class=\"error-message\">Changing host or scheme in redirect is forbidden.</p>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<a href=\"" + base + "/\">Continue</a>"), std::string::npos) << page;
  EXPECT_EQ(page.find("elsewhere"), std::string::npos) << page;
  // The session is set even though the answer is 403, and the API call below shows that the cookie
  // in the jar works.
  EXPECT_NE(done.find("dockhand="), std::string::npos) << done;
  const std::string me = capture("curl -s -i" + WithXSRF(browser) + base + "/__api__/v1/user");
  EXPECT_EQ(status(me), 200) << me;
}

// An issuer on TLS with a private CA that SSL_CERT_FILE names.
TEST_F(OIDC, IssuerOverTLSIsTrustedThroughSSLCertFile) {
  const std::string dir = root_.string();
  std::ofstream(root_ / "san.ext") << "subjectAltName=IP:127.0.0.1\n";
  ASSERT_EQ(run("cd " + dir + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 "
                "-subj /CN=hyit-ca 2>/dev/null && openssl req -newkey rsa:2048 -nodes -keyout op.key -out op.csr "
                "-subj /CN=127.0.0.1 2>/dev/null && openssl x509 -req -in op.csr -CA ca.pem -CAkey ca.key "
                "-CAcreateserial -out op.pem -days 1 -extfile san.ext 2>/dev/null"),
            0);
  // Replaces the plain issuer that SetUp started; settings() names the new address from here on.
  issuer_.emplace(std::string(HALYARD_SOURCE_ROOT) + "/auth/providers/oauth2/testdata/op.py", dir + "/op-tls.log",
                  std::vector<std::string>{"--cert", dir + "/op.pem", "--key", dir + "/op.key"});
  ASSERT_NE(issuer_->port(), 0);
  ASSERT_TRUE(issuer_->issuer().starts_with("https://"));

  // Without the CA the issuer cannot be discovered.
  ServerProcess refused({"--config", writeConfig(settings())});
  // start() is no use here, since it expects a server that comes up; this one has to exit by
  // itself with status 1.
  EXPECT_EQ(refused.Wait(std::chrono::seconds(30)), 1) << refused.Output();
  EXPECT_NE(refused.Output().find("OpenID Connect discovery failed: "), std::string::npos) << refused.Output();

  // In the server's inherited environment, where a host may name its own
  // bundle already.
  halyard::util::testing::ScopedEnv roots("SSL_CERT_FILE", (dir + "/ca.pem").c_str());
  ServerProcess p({"--config", writeConfig(settings())});
  const std::string port = httpPort(p);
  ASSERT_FALSE(port.empty()) << p.Output();
  ASSERT_TRUE(p.WaitFor(kReachedTheEnd)) << p.Output();
  const std::string base = "http://127.0.0.1:" + port;
  const std::string browser = jar("ann");
  const std::string started = get(base + "/__login__/oauth2?url=/connect/", browser);
  // curl is given the CA by option and no jar. The callback then goes back to the browser's jar,
  // which holds the cookies from the start of the login.
  const std::string back =
      capture("curl -s -i --cacert " + dir + "/ca.pem '" + header(started, "Location") + "'");
  const std::string done = get(header(back, "Location"), browser);
  EXPECT_EQ(status(done), 303) << done << p.Output();
  EXPECT_EQ(header(done, "Location"), "/connect/") << done;
}

TEST_F(OIDC, DiscoveryNamingAnotherIssuerStopsStartUp) {
  // Set before the server is started, because discovery runs during start-up. OpenID Connect
  // requires the issuer in the discovery document to equal the configured one exactly.
  ASSERT_TRUE(issuer_->Control("/control/discovery", R"({"override": {"issuer": "https://elsewhere.example"}})"));
  ServerProcess p({"--config", writeConfig(settings())});
  EXPECT_EQ(p.Wait(std::chrono::seconds(30)), 1) << p.Output();
  EXPECT_NE(p.Output().find("OpenID Connect discovery failed: "), std::string::npos) << p.Output();
}

}  // namespace
}  // namespace hyit
