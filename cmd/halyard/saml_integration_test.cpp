// SAML sign-in on the real server: our test identity provider behind
// SAML.IdPMetaDataURL, a python3-requests browser that follows the login
// start and posts the IdP's form, hostile responses made from a valid one,
// and the settings check at start-up.

#include "cmd/halyard/integration_fixture.h"
#include "saml/sp/testing/idp.h"
#include "store/testing/pg_cluster.h"
#include "util/nlohmann_json.h"
#include "util/testing/ports.h"

namespace hyit {
namespace {

using nlohmann::json;

// Starts a login, follows the redirect to the IdP and posts its form
// (made hostile first by hostile.py unless the variant is "none" or
// "replay", which posts it twice; "unsolicited" posts the IdP-initiated
// form twice instead). Prints what each step answered.
const char* const kBrowser = R"PY(import html, json, re, subprocess, sys
import requests
base, variant, idp_dir, hostile, idp, relay = sys.argv[1:7]
out = {}
if variant == "unsolicited":
    form = requests.get(idp + "/initiate").text
else:
    r = requests.get(base + "/__login__", params={"url": relay}, allow_redirects=False)
    out["start_status"] = r.status_code
    out["start_location"] = r.headers.get("Location", "")
    form = requests.get(out["start_location"]).text
action = html.unescape(re.search(r'action="([^"]*)"', form).group(1))
fields = {k: html.unescape(v) for k, v in re.findall(r'name="([^"]*)" value="([^"]*)"', form)}
if variant not in ("none", "replay", "unsolicited"):
    fields["SAMLResponse"] = subprocess.run(["/usr/bin/python3", hostile, variant], input=fields["SAMLResponse"],
                                            cwd=idp_dir, capture_output=True, text=True, check=True).stdout
out["posts"] = []
for _ in range(2 if variant in ("replay", "unsolicited") else 1):
    a = requests.post(action, data=fields, allow_redirects=False)
    out["posts"].append({"status": a.status_code, "location": a.headers.get("Location", ""),
                         "cookies": sorted(a.cookies.keys()), "type": a.headers.get("Content-Type", ""),
                         "body": a.text})
print(json.dumps(out))
)PY";

enum class Backend { SQLite, Postgres };

// Runs each sign-in test once per database. SetUp settles the address and the identity provider,
// but the test itself calls start, because some tests need other settings or a second server.
// nextUser talks to the identity provider alone, so it may come before start.
class SAMLSignIn : public ResolvedServer, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    ResolvedServer::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    if (GetParam() == Backend::Postgres) {
      auto cluster = halyard::store::testing::PgCluster::Shared();
      if (!cluster) GTEST_SKIP() << cluster.error().Message();
      auto url = (*cluster)->CreateDatabase();
      ASSERT_TRUE(url.has_value()) << url.error().Message();
      // Stays empty for SQLite, and start and sql choose the database by that.
      url_ = *url;
    }
    // The port is chosen before the server exists because each side needs the other's address: the
    // identity provider is built with the server's SAML URL, and the server's settings name the
    // provider's metadata URL.
    port_ = std::to_string(halyard::util::testing::FreeLoopbackPort());
    base_ = "http://127.0.0.1:" + port_;
    idp_.emplace(base_ + "/__login__/saml");
    std::ofstream(root_ / "browser.py") << kBrowser;
  }

  // The server with the SAML settings and extra ones; false when it did
  // not come up.
  bool start(const std::string& extra = "") {
    // The database sections are appended after the extra settings. The other way round, a line
    // such as AllowSHA1Signatures would land in the [Postgres] section instead of [SAML].
    const std::string database =
        url_.empty() ? "" : "[Database]\nProvider = Postgres\n[Postgres]\nURL = " + url_ + "\n";
    server_.emplace(std::vector<std::string>{
        "--config",
        writeConfig("[Server]\nAddress = " + base_ + "/\n[HTTP]\nListen = 127.0.0.1:" + port_ +
                    "\n[Authentication]\nProvider = saml\n[SAML]\nIdPMetaDataURL = " + idp_->URL("/metadata") +
                    "\nEmailAttribute = userEmail\nGroupsAttribute = Groups\nGroupsAutoProvision = true\n" + extra +
                    database)});
    // A server that does not come up is reported here with its output. The returned false then
    // lets the caller's ASSERT_TRUE end the test before it tries to log in.
    const bool up = server_->WaitFor(kReachedTheEnd);
    EXPECT_TRUE(up) << server_->Output();
    return up;
  }

  // Sets the name ID and attributes the identity provider states in the logins that follow. The
  // JSON travels inside single quotes on a shell command line, so the values must not contain an
  // apostrophe.
  void nextUser(const std::string& nameID, const json& attributes) {
    const std::string reply =
        capture("curl -s -X POST --data '" + json{{"name_id", nameID}, {"attributes", attributes}}.dump() + "' " +
                idp_->URL("/control"));
    EXPECT_EQ(reply, "{}");
  }

  // The arguments follow the order in which the script unpacks sys.argv: base, variant, the
  // provider's directory, hostile.py, the provider's URL, relay. The relay is quoted because it
  // can hold a question mark, which the shell would treat as a pattern.
  json browse(const std::string& variant, const std::string& relay = "/connect/") {
    const std::string out = capture("/usr/bin/python3 " + (root_ / "browser.py").string() + " " + base_ + " " +
                                    variant + " " + idp_->dir() + " " + HALYARD_SOURCE_ROOT +
                                    "/saml/sp/testdata/hostile.py " + idp_->URL("") + " '" + relay + "' 2>&1");
    // Parsing without exceptions yields a discarded value for bad input. As stderr is captured
    // too, a Python traceback then shows up in the failure message.
    json j = json::parse(out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << out;
    return j;
  }

  std::string sql(const std::string& query) const {
    // The SQLite client waits up to five seconds for a lock, since the server may be writing to
    // the same file. Both clients separate columns with a bar, so one expected string serves both
    // databases. Errors are captured as well and so fail the comparison with their text.
    std::string out = url_.empty() ? capture("sqlite3 -cmd '.timeout 5000' " + (root_ / "data/db/halyard.db").string() +
                                             " \"" + query + "\" 2>&1")
                                   : capture("psql -qAt '" + url_ + "' -c \"" + query + "\" 2>&1");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Signal 0 delivers nothing and only asks whether the process ID exists.
  bool alive() const { return ::kill(server_->Pid(), 0) == 0; }

  std::string url_, port_, base_;
  std::optional<halyard::saml::sp::testing::TestIdP> idp_;
  // Declared after the identity provider and therefore destroyed before it, so the provider
  // outlives the server that uses it.
  std::optional<ServerProcess> server_;
};

// A refused response sends the browser here without saying why. The tests therefore look for the
// cause in the server's log, after the prefix below.
const std::string kRefused = "/halyard/#/welcome?msg=loginError";
// Used both as plain text in a search and as the start of regular expressions, so it must stay
// free of characters special to them.
const std::string kLogged = "SAML handling error trying to read assertion from SAML response: ";

TEST_P(SAMLSignIn, SignsInThroughTheIdPAndStoresTheUser) {
  // The first user to sign in becomes administrator, which the users query below relies on. The
  // two groups do not exist yet and are created by GroupsAutoProvision.
  nextUser("alice@example.org", {{"userEmail", {"alice@example.org"}}, {"Groups", {"analysts", "admins"}}});
  ASSERT_TRUE(start());

  const std::string md = capture("curl -s -i '" + base_ + "/__login__/saml?view=1'");
  EXPECT_TRUE(md.starts_with("HTTP/1.1 200 ")) << md;
  EXPECT_NE(md.find("Content-Type: application/xml; charset=utf-8\r\n"), std::string::npos) << md;
  EXPECT_NE(md.find("entityID=\"" + base_ + "/__login__/saml\""), std::string::npos) << md;
  EXPECT_NE(md.find("Location=\"" + base_ + "/__login__/saml/acs\""), std::string::npos) << md;
  // The base of the SAML URLs is the server's own, whatever a client sends.
  const std::string spoofed =
      capture("curl -s -H 'X-Saml-Base-Uri: http://elsewhere.example/' '" + base_ + "/__login__/saml?view=1'");
  EXPECT_NE(spoofed.find("entityID=\"" + base_ + "/__login__/saml\""), std::string::npos) << spoofed;
  EXPECT_EQ(spoofed.find("elsewhere"), std::string::npos) << spoofed;

  // One login whose form is posted twice: the first post must sign in, the second must be refused.
  json first = browse("replay");
  EXPECT_EQ(first["start_status"], 301);
  const std::string location = first["start_location"];
  EXPECT_TRUE(location.starts_with(idp_->URL("/sso/redirect?"))) << location;
  EXPECT_NE(location.find("SAMLRequest="), std::string::npos) << location;
  // The relay state sent to the identity provider is an identifier, not the requested path. The
  // script's requests share no cookies, so the server has to find "/connect/" again from the
  // posted form alone.
  EXPECT_TRUE(std::regex_search(location, std::regex("RelayState=id-[0-9a-f]{40}(&|$)"))) << location;
  ASSERT_EQ(first["posts"].size(), 2u) << first.dump();
  const json& ok = first["posts"][0];
  EXPECT_EQ(ok["status"], 303) << first.dump();
  EXPECT_EQ(ok["location"], "/connect/");
  // The script sorts the cookie names, so this array must be in sorted order too.
  EXPECT_EQ(ok["cookies"], json({"HLX-XSRF", "HLX-XSRF-legacy", "dockhand", "dockhand-legacy"})) << first.dump();
  EXPECT_EQ(sql("SELECT provider_key, username, email, user_role FROM users"),
            "alice@example.org|alice|alice@example.org|administrator");
  EXPECT_EQ(sql("SELECT g.name FROM groups g JOIN groups_users gu ON gu.group_id = g.id ORDER BY g.name"),
            "admins\nanalysts");

  // The first post used up the login request, so the same response now answers a request the
  // server no longer knows. That check speaks before any complaint about a reused assertion.
  const json& replay = first["posts"][1];
  EXPECT_EQ(replay["status"], 303);
  EXPECT_EQ(replay["location"], kRefused);
  EXPECT_EQ(replay["cookies"], json::array());
  // The log is read from the process's output, which may arrive a little after the HTTP reply,
  // hence the wait.
  EXPECT_TRUE(server_->WaitFor(std::regex(kLogged + "the response answers the unknown request"), 5s))
      << server_->Output();

  // A later user is a viewer; an embedded page's relay state goes through
  // the dashboard's login page.
  nextUser("bob@example.org", {{"userEmail", {"bob@example.org"}}});
  // The whole relay becomes one query value of the login page, so its slashes, question mark and
  // equals sign are percent-encoded.
  json second = browse("none", "/connect/?embedded=1");
  EXPECT_EQ(second["posts"][0]["location"], base_ + "/halyard/#/login?url=%2Fconnect%2F%3Fembedded%3D1")
      << second.dump();
  EXPECT_EQ(sql("SELECT user_role FROM users WHERE username = 'bob'"), "viewer");
  EXPECT_TRUE(alive());
}

// An IdP-initiated login lands on the server's address; its response is
// good once only, though nothing of ours was waiting for it.
TEST_P(SAMLSignIn, AcceptsAnUnsolicitedResponseOnce) {
  nextUser("carol@example.org", {{"userEmail", {"carol@example.org"}}});
  ASSERT_TRUE(start());
  json out = browse("unsolicited");
  ASSERT_EQ(out["posts"].size(), 2u) << out.dump();
  EXPECT_EQ(out["posts"][0]["status"], 303) << out.dump();
  // No login start means no stored target, so the browser goes to the server's root.
  EXPECT_EQ(out["posts"][0]["location"], base_ + "/") << out.dump();
  EXPECT_EQ(out["posts"][0]["cookies"].size(), 4u) << out.dump();
  EXPECT_EQ(out["posts"][1]["location"], kRefused) << out.dump();
  EXPECT_EQ(out["posts"][1]["cookies"], json::array()) << out.dump();
  // With no request to use up, the server has to remember the assertion itself, and so the reason
  // differs from that of a replayed login.
  EXPECT_TRUE(server_->WaitFor(std::regex(kLogged + "assertion has already been used"), 5s)) << server_->Output();
  EXPECT_EQ(sql("SELECT username, user_role FROM users"), "carol|administrator");
}

TEST_P(SAMLSignIn, RefusesHostileResponsesWithoutASession) {
  ASSERT_TRUE(start());
  // Each variant begins a login of its own, so a refusal comes from the altered response and not
  // from a request used up by the variant before.
  for (const char* variant : {"wrap-before", "wrap-after", "wrap-extensions", "dup-id", "unsigned", "other-key",
                              "changed-nameid", "comment-nameid", "audience", "destination", "recipient", "expired",
                              "not-yet-valid", "unknown-request", "doctype-external", "doctype-nested"}) {
    SCOPED_TRACE(variant);
    json out = browse(variant);
    ASSERT_EQ(out["posts"].size(), 1u) << out.dump();
    EXPECT_EQ(out["posts"][0]["status"], 303) << out.dump();
    EXPECT_EQ(out["posts"][0]["location"], kRefused) << out.dump();
    EXPECT_EQ(out["posts"][0]["cookies"], json::array()) << out.dump();
  }
  // No refused response may leave a user behind, so the users table is still empty after all the
  // variants.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM users"), "0");
  // One audit row for each of the sixteen variants. This number and the log count below must
  // change with the list.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM audit_logs WHERE action = 'user_login_failure'"), "16");
  const std::string log = server_->Output();
  size_t lines = 0;
  // Each search resumes one character past the last match, which counts every occurrence and ends
  // when find returns npos.
  for (size_t at = log.find(kLogged); at != std::string::npos; at = log.find(kLogged, at + 1)) lines++;
  EXPECT_EQ(lines, 16u) << log;
  EXPECT_TRUE(alive());
}

// Identity providers sign the assertion, the response around it, or both;
// any of them signs the user in. SHA-1 signatures only with the setting.
TEST_P(SAMLSignIn, SignsInWithEitherSignatureAndSHA1OnlyWhenAllowed) {
  ASSERT_TRUE(start());
  struct Case {
    std::string variant;
    bool signedIn;
  };
  // A signed-in case must end at the relay path with four cookies, a refused one at the error page
  // with none.
  const std::vector<Case> cases = {
      {"none", true}, {"assertion-signed", true}, {"response-signed", true}, {"unsigned", false}, {"sha1", false}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.variant);
    json out = browse(tc.variant);
    ASSERT_EQ(out["posts"].size(), 1u) << out.dump();
    EXPECT_EQ(out["posts"][0]["status"], 303) << out.dump();
    EXPECT_EQ(out["posts"][0]["location"], tc.signedIn ? "/connect/" : kRefused) << out.dump();
    EXPECT_EQ(out["posts"][0]["cookies"].size(), tc.signedIn ? 4u : 0u) << out.dump();
  }
  // The message is matched as a regular expression, so its dots and parentheses are escaped.
  EXPECT_TRUE(server_->WaitFor(std::regex(kLogged + "the signature uses SHA-1 \\(http://www\\.w3\\.org/2000/09/"
                                          "xmldsig#rsa-sha1\\), which is refused unless "
                                          "SAML\\.AllowSHA1Signatures is on"),
                               5s))
      << server_->Output();

  // The old process has to end first because the new one listens on the same port. The database
  // stays, so earlier audit rows still count.
  server_.reset();
  ASSERT_TRUE(start("AllowSHA1Signatures = true\n"));
  json sha1 = browse("sha1");
  EXPECT_EQ(sha1["posts"][0]["location"], "/connect/") << sha1.dump() << server_->Output();
  EXPECT_EQ(sha1["posts"][0]["cookies"].size(), 4u) << sha1.dump();
  // Three logins on the first server (none, assertion-signed, response-signed) and the SHA-1 one
  // on the second make four. Refused responses are recorded under another action.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM audit_logs WHERE action = 'user_login'"), "4");
}

// The relay state of a login start is where the browser goes afterwards;
// one on another server is refused with a page, the session made all the
// same.
TEST_P(SAMLSignIn, RefusedRelayStateAfterSignInShowsAPage) {
  ASSERT_TRUE(start());
  json out = browse("none", "https://elsewhere.example/phish");
  ASSERT_EQ(out["posts"].size(), 1u) << out.dump();
  const json& post = out["posts"][0];
  EXPECT_EQ(post["status"], 403) << out.dump();
  EXPECT_EQ(post["type"], "text/html;charset=utf-8") << out.dump();
  // The script writes an empty string for an absent Location header, so this shows that the
  // browser is not sent anywhere.
  EXPECT_EQ(post["location"], "") << out.dump();
  const std::string page = post["body"];
  EXPECT_NE(page.find("Changing host or scheme in redirect is forbidden."), std::string::npos) << page;
  EXPECT_NE(page.find("<a href=\"" + base_ + "/\">Continue</a>"), std::string::npos) << page;
  // The same four cookies as after an ordinary sign-in: only the redirect is refused, not the
  // login.
  EXPECT_EQ(post["cookies"].size(), 4u) << out.dump();
}

TEST_P(SAMLSignIn, TransientNameIDWithoutAUniqueIDStopsStartUp) {
  if (GetParam() == Backend::Postgres) GTEST_SKIP() << "a settings check made before any user is read";
  // start is not used here because it expects the server to come up. This one must exit with 1 by
  // itself and name the conflicting setting.
  server_.emplace(std::vector<std::string>{
      "--config", writeConfig("[Authentication]\nProvider = saml\n[SAML]\nIdPMetaDataURL = " + idp_->URL("/metadata") +
                              "\nEmailAttribute = userEmail\nNameIDFormat = transient\n")});
  EXPECT_EQ(server_->Wait(), 1);
  EXPECT_NE(server_->Output().find("when NameIDFormat is 'transient', the unique ID cannot be 'NameID'"),
            std::string::npos)
      << server_->Output();
}

// The name becomes the last part of the test's full name, where googletest accepts only letters,
// digits and underscores.
std::string backendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::SQLite ? "SQLite" : "Postgres";
}
INSTANTIATE_TEST_SUITE_P(Backends, SAMLSignIn, ::testing::Values(Backend::SQLite, Backend::Postgres), backendName);

}  // namespace
}  // namespace hyit
