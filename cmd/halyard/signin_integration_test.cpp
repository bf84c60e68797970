// The PAM and proxy sign-in providers on the real server (real PAM stacks
// and host accounts; proxy headers from the proxy with its secret, from local
// processes and deployed content without it, and from an untrusted loopback
// address) and the role-based access policy's start-up.
#include <grp.h>

#include <future>

#include "auth/providers/pam/testing/pam_fixture.h"
#include "cmd/halyard/integration_fixture.h"
#include "util/nlohmann_json.h"

namespace hyit {
namespace {

using namespace halyard::auth::providers::pam::testing;

// Asked through the proxy, calls the server on loopback as a local process
// would, naming the administrator, and tries the proxy secret's file; then
// answers with what it got, the headers the proxy passed on, and its
// environment.
const std::string kForger = "import json, os, urllib.error, urllib.parse, urllib.request\n\n\n" + kAsgiLifespan +
                            R"(    q = urllib.parse.parse_qs(scope["query_string"].decode())
    direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    forged = urllib.request.Request(q["target"][0], headers={"X-Auth-Username": "boss"})
    try:
        with direct.open(forged, timeout=10) as r:
            answer = [r.status, r.read().decode()]
    except urllib.error.HTTPError as e:
        answer = [e.code, e.read().decode()]
    try:
        with open(q["file"][0]) as f:
            read = f.read()
    except OSError as e:
        read = type(e).__name__
    headers = [[k.decode("latin-1"), v.decode("latin-1")] for k, v in scope["headers"]]
    body = json.dumps({"forged": answer, "read": read, "headers": headers, "env": dict(os.environ)}).encode()
    await send({"type": "http.response.start", "status": 200,
                "headers": [(b"content-type", b"application/json")]})
    await send({"type": "http.response.body", "body": body})
)";

// The server still runs (not ended, not a zombie waiting to be reaped).
bool running(ServerProcess& p) {
  // The first three fields of the stat file are the pid, the command name in parentheses and the
  // state, so "4211 (name) S 1 ..." leaves "S" in state. This split needs a command name without
  // blanks.
  std::ifstream stat("/proc/" + std::to_string(p.Pid()) + "/stat");
  std::string pid, comm, state;
  stat >> pid >> comm >> state;
  // Once the process has been reaped its stat file is gone, the reads fail and the stream tests
  // false. A process that ended but was not yet waited for still has the file, with state Z.
  return stat && state != "Z";
}

// Each test calls start() with its own settings, drives the server with curl, and checks the
// replies, the log and, through sql(), the rows the server stored. The server and sql() work on
// the same data under root_.
class SignIn : public ResolvedServer {
 protected:
  // Reads the database from outside while the server may be writing: the 5000 ms timeout waits for
  // a lock instead of failing at once. The query stands in double quotes on a shell command line,
  // so it may hold single quotes but no double ones. Columns come back joined by "|" and each row
  // ends in a newline, which the expected strings include.
  std::string sql(const std::string& query) {
    return capture("sqlite3 -cmd '.timeout 5000' " + (root_ / "data/db/halyard.db").string() + " \"" + query + "\"");
  }
  // The administrator signed in through the proxy (asBoss: the curl
  // arguments of the secret and the name) with an API key; no key when a
  // step fails.
  static Publishing proxyAdmin(const std::string& base, const std::string& asBoss) {
    // asBoss is pasted between other curl arguments and must begin and end with a blank. On an
    // empty database this first request also creates the user, who becomes the administrator
    // because no other exists.
    Publishing pub;
    pub.base = base;
    pub.adminGuid = jsonField(bodyOf(capture("curl -s -i" + asBoss + base + "/__api__/v1/user")), "guid");
    // The guid is part of the next URL, so nothing more can be asked without it. Callers notice
    // through the empty key.
    if (pub.adminGuid.empty()) return pub;
    const std::string made = capture("curl -s -i" + asBoss + "-X POST -H 'Content-Type: application/json' "
                                     "--data '{\"name\":\"deploy\"}' " + base + "/__api__/v1/users/" + pub.adminGuid + "/keys");
    pub.key = jsonField(bodyOf(made), "key");
    // The blanks at both ends let callers put byKey straight between other arguments and a URL.
    pub.byKey = " -H 'Authorization: Key " + pub.key + "' ";
    return pub;
  }
  // The server started with settings; its base URL, or "" after a failure.
  std::string start(std::optional<ServerProcess>& p, const std::string& settings) {
    // Port 0 has the kernel pick a free port, which httpPort() then finds. The settings follow the
    // [HTTP] section, so they must open with a section header of their own or their keys would be
    // read as HTTP settings.
    p.emplace(std::vector<std::string>{"--config", writeConfig("[HTTP]\nListen = 127.0.0.1:0\n" + settings)});
    const std::string port = httpPort(*p);
    // ASSERT_ macros return void and cannot be used in a function that returns a string. The
    // failure is recorded here, and the caller stops on the empty URL.
    EXPECT_FALSE(port.empty()) << p->Output();
    EXPECT_TRUE(p->WaitFor(kReachedTheEnd)) << p->Output();
    return port.empty() ? "" : "http://127.0.0.1:" + port;
  }
};

// The order matters: the form login meets an empty user table and creates the administrator, and
// the Basic login must then find that same user instead of adding a second.
TEST_F(SignIn, PamFormAndBasicLoginsMakeTheFirstAdministrator) {
  const std::string pw = "Corr3ct-h0rse";
  HostAccount account(pw);
  ASSERT_TRUE(account.Created());
  PamService service(kUnixStack);
  std::optional<ServerProcess> p;
  const std::string base = start(p, "[Authentication]\nProvider = pam\nBasicAuth = true\n[PAM]\nService = " + service.Name() + "\n");
  ASSERT_FALSE(base.empty());
  const std::string json = " -H 'Content-Type: application/json' ";
  // The JSON stands in single quotes on a shell command line, so the name and password must
  // contain neither kind of quote.
  auto login = [&](const std::string& password) {
    return capture("curl -s -i -X POST" + json + "--data '{\"username\":\"" + account.Name() + "\",\"password\":\"" +
                   password + "\"}' " + base + "/__login__");
  };

  const std::string ok = login(pw);
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200 ")) << ok;
  EXPECT_EQ(bodyOf(ok), "{}");
  // The key is built from the host uid and not from the name: an account with uid 1005 is stored
  // under _pam_uid_1005.
  EXPECT_EQ(sql("SELECT provider_key, username, user_role FROM users"),
            "_pam_uid_" + account.Uid() + "|" + account.Name() + "|administrator\n");

  // A refused login is answered only after a delay of at least two seconds. The steady clock keeps
  // a change of the system time out of the measurement.
  const auto began = std::chrono::steady_clock::now();
  const std::string wrong = login("Corr3ct-h0rsf");
  EXPECT_GE(std::chrono::steady_clock::now() - began, 2s);
  EXPECT_TRUE(wrong.starts_with("HTTP/1.1 401 ")) << wrong;
  EXPECT_EQ(jsonField(bodyOf(wrong), "code"), "30") << wrong;

  const std::string basic = capture("curl -s -i -u " + account.Name() + ":" + pw + " " + base + "/__api__/v1/user");
  EXPECT_TRUE(basic.starts_with("HTTP/1.1 200 ")) << basic;
  EXPECT_EQ(jsonField(bodyOf(basic), "username"), account.Name()) << basic;
  // Still one row: neither the wrong password nor the Basic login added a user.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM users"), "1\n");
  EXPECT_TRUE(running(*p));
}

// A hung module holds one login for the helper's time limit only; the
// server answers other requests meanwhile.
TEST_F(SignIn, AHungPamModuleFailsTheLoginAfterThirtySeconds) {
  // The sleep outlasts the 30 s limit and then exits with success, so without the limit this login
  // would be accepted after 45 s.
  PamService hung("auth required pam_exec.so /bin/sleep 45\naccount required pam_permit.so\n");
  std::optional<ServerProcess> p;
  const std::string base = start(p, "[Authentication]\nProvider = pam\n[PAM]\nService = " + hung.Name() + "\n");
  ASSERT_FALSE(base.empty());
  const auto began = std::chrono::steady_clock::now();
  std::string reply;
  // The request blocks until the server answers, so it runs on a thread of its own. reply is
  // written there and read here only after join().
  std::thread login([&] {
    reply = capture("curl -s -i -X POST -H 'Content-Type: application/json' --data "
                    "'{\"username\":\"anyone\",\"password\":\"x\"}' " + base + "/__login__");
  });
  // Two seconds let the login reach the hung module. The other request then has five seconds to be
  // answered; its 401 is the normal reply to a caller who is not signed in.
  std::this_thread::sleep_for(2s);
  const std::string other = capture("curl -s -i -m 5 " + base + "/__api__/v1/tasks/x");
  EXPECT_TRUE(other.starts_with("HTTP/1.1 401 ")) << other;
  login.join();
  const auto took = std::chrono::steady_clock::now() - began;
  // The lower bound shows that the login was held up to the limit and did not fail early; the
  // upper one lies below the 45 s at which the module would have returned by itself.
  EXPECT_GE(took, 30s);
  EXPECT_LT(took, 40s);
  EXPECT_FALSE(reply.starts_with("HTTP/1.1 200 ")) << reply;
  // Code 30 is what a wrong password gets; a helper that ran out of time must be told apart from
  // that.
  EXPECT_NE(jsonField(bodyOf(reply), "code"), "30") << reply;
  EXPECT_TRUE(p->WaitFor(std::regex("corvel-pam did not finish within 30s"))) << p->Output();
  EXPECT_TRUE(running(*p));
}

// With sessions, forwarded passwords and content run as its viewer, a PAM
// user's R application runs as the host account inside a PAM session that
// the sign-in's password opened, and the session closes with the process.
TEST_F(SignIn, AnAppRunAsItsViewerRunsAsThePamAccountInsideASession) {
  ASSERT_TRUE(fs::exists("/usr/bin/R")) << "R is required";
  const std::string pw = "Corr3ct-h0rse";
  HostAccount account(pw);
  ASSERT_TRUE(account.Created());
  // Content runs only as members of the run-as account's group.
  ASSERT_TRUE(halyard::util::testing::RunAccountTool("usermod -a -G " + runAs_ + " " + account.Name()));
  // Sign-in uses this plain service and the sandbox the recording one below, so the record holds
  // only what the sandbox did.
  PamService login(kUnixStack);
  const fs::path record = root_ / "sessions.log", recorder = root_ / "record.sh";
  // pam_exec hands the script PAM_TYPE and PAM_USER in its environment, which gives lines such as
  // "open_session name". The temporary stream is closed at the end of the statement, so the script
  // is complete before anything runs it.
  std::ofstream(recorder) << "#!/bin/sh\necho \"$PAM_TYPE $PAM_USER\" >> " << record.string() << "\n";
  // A file made by ofstream has no execute permission, and pam_exec runs the script directly.
  fs::permissions(recorder, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  // The sandbox authenticates with the forwarded password before it opens
  // the session: a wrong one fails pam_unix.
  PamService session("auth required pam_exec.so " + recorder.string() + "\n" + std::string(kUnixStack) +
                     "session required pam_exec.so " + recorder.string() + "\n");
  std::optional<ServerProcess> p;
  const std::string base = start(p, "[Authentication]\nProvider = pam\n[PAM]\nService = " + login.Name() +
                                        "\nUseSession = true\nForwardPassword = true\nSessionService = " +
                                        session.Name() + "\nAuthenticatedSessionService = " + session.Name() +
                                        "\n[Applications]\nRunAsCurrentUser = true\n"
                                        "[R]\nEnabled = true\nExecutable = /usr/bin/R\n");
  ASSERT_FALSE(base.empty());
  // The login writes its cookies to this jar, and later requests made with it act as that
  // signed-in session.
  const fs::path jar = root_ / "pam.jar";
  const std::string in = capture("curl -s -i -c " + jar.string() + " -H 'Content-Type: application/json' --data '{\"username\":\"" +
                                 account.Name() + "\",\"password\":\"" + pw + "\"}' " + base + "/__login__");
  ASSERT_TRUE(in.starts_with("HTTP/1.1 200 ")) << in;
  const std::string me = capture("curl -s -i" + WithXSRF(jar.string()) + base + "/__api__/v1/user");
  // Filled by hand because proxyAdmin() signs in with proxy headers, while this user has a session
  // cookie.
  Publishing pub;
  pub.base = base;
  pub.adminGuid = jsonField(bodyOf(me), "guid");
  ASSERT_FALSE(pub.adminGuid.empty()) << me;
  const std::string made = capture("curl -s -i" + WithXSRF(jar.string()) + "-X POST -H 'Content-Type: application/json' "
                                   "--data '{\"name\":\"deploy\"}' " + base + "/__api__/v1/users/" + pub.adminGuid + "/keys");
  pub.key = jsonField(bodyOf(made), "key");
  ASSERT_FALSE(pub.key.empty()) << made;
  pub.byKey = " -H 'Authorization: Key " + pub.key + "' ";

  // The manifest names the version of the R installed here. cat prints no newline, so the output
  // can go straight into the JSON string.
  const std::string rVersion = capture("/usr/bin/Rscript -e 'cat(as.character(getRversion()))'");
  const fs::path dir = root_ / "whoami";
  fs::create_directories(dir);
  std::ofstream(dir / "manifest.json") << R"({"version":1,"platform":")" + rVersion +
                                              R"(","metadata":{"appmode":"brisca","entrypoint":"app.R"},"packages":{}})";
  // The app answers with the effective user of its own process, so the page itself shows which
  // account it runs as.
  std::ofstream(dir / "app.R") << R"(app <- list(http = function(req) list(status = 200L,
  headers = list("Content-Type" = "text/plain"), body = paste("user", Sys.info()[["effective_user"]]))))";
  const std::string archive = (root_ / "whoami.tar.gz").string();
  // With -C the two files land at the top of the archive, without the directory name before them.
  ASSERT_EQ(run("tar czf " + archive + " -C " + dir.string() + " manifest.json app.R"), 0);
  const auto d = pub.Deploy(R"({"name":"whoami","access_type":"logged_in"})", archive);
  ASSERT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.output << p->Output();
  // Set after the deployment, which leaves the item without this setting, and before the first
  // visit, which starts the app.
  const std::string asViewer = capture("curl -s -i" + pub.byKey + "-X PATCH -H 'Content-Type: application/json' "
                                       "--data '{\"run_as_current_user\":true}' " + base + "/__api__/v1/content/" + d.guid);
  ASSERT_TRUE(asViewer.starts_with("HTTP/1.1 200 ")) << asViewer;

  // Visited with the login's cookies and not with the API key: the password to forward is the one
  // given at that sign-in.
  const std::string page = capture("curl -s -i" + WithXSRF(jar.string()) + base + "/content/" + d.guid + "/");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 ")) << page << p->Output();
  EXPECT_EQ(bodyOf(page), "user " + account.Name()) << p->Output();
  // The record is read only after the server has exited, because close_session is written when the
  // app's process ends.
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Output();
  std::ifstream seen(record);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  const std::string sessions((std::istreambuf_iterator<char>(seen)), std::istreambuf_iterator<char>());
  // The recorder comes first in the auth stack and writes its line before pam_unix has judged the
  // password. The open_session line right after it is what shows that the password was accepted.
  EXPECT_NE(sessions.find("auth " + account.Name() + "\nopen_session " + account.Name() + "\n"), std::string::npos)
      << sessions;
  EXPECT_NE(sessions.find("close_session " + account.Name() + "\n"), std::string::npos) << sessions;
}

// Forged requests beside the proxy's own, from this host: the address alone
// proves nothing, the secret in the data directory does.
TEST_F(SignIn, ProxyHeadersCountOnlyFromTheProxyWithItsSecret) {
  std::optional<ServerProcess> p;
  // With this separator "eng,ops" means two groups, and auto-provisioning creates those that do
  // not exist yet.
  const std::string base = start(p, "[Authentication]\nProvider = proxy\n[ProxyAuth]\nGroupsHeader = X-Auth-Groups\n"
                                    "GroupsHeaderSeparator = ,\nGroupsAutoProvision = true\n");
  ASSERT_FALSE(base.empty());
  const std::string file = (root_ / "data/proxy-auth.secret").string();
  EXPECT_TRUE(p->WaitForInOrder({"Created the proxy authentication secret file " + file,
                                 "Proxy authentication: identity headers are believed only from [127.0.0.1 ::1] and "
                                 "only with the secret of " + file + " in the X-Halyard-Proxy-Secret header"}))
      << p->Output();
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  const std::string secret = proxySecret();
  ASSERT_EQ(secret.size(), 64u);
  const std::string proof = "-H 'X-Halyard-Proxy-Secret: " + secret + "' ";
  // The secret with its last digit changed: appending a fixed digit gave the
  // secret itself whenever it ended in that digit.
  std::string wrong = secret;
  // The result has the same length and always differs: a secret ending in 7 now ends in 0, and one
  // ending in 0 ends in 1.
  wrong.back() = wrong.back() == '0' ? '1' : '0';

  // want depends on status: the user name for a 200, the error code for a 401. "not 30" asks for a
  // refusal with some other code, as when no identity was sent at all.
  struct Case {
    std::string name, curl;
    int status;
    std::string want;  // the user's name, or the API error code
  };
  const std::vector<Case> cases = {
      {"the proxy", proof + "-H 'X-Auth-Username: alice' -H 'X-Auth-Groups: eng,ops'", 200, "alice"},
      {"a local process naming alice", "-H 'X-Auth-Username: alice'", 401, "30"},
      {"a wrong secret", "-H 'X-Halyard-Proxy-Secret: " + wrong + "' -H 'X-Auth-Username: alice'",
       401, "30"},
      {"the secret from an untrusted address", "--interface 127.0.0.2 " + proof + "-H 'X-Auth-Username: alice'", 401,
       "30"},
      {"no identity from an untrusted address", "--interface 127.0.0.2", 401, "not 30"},
      {"the proxy with an empty name", proof + "-H 'X-Auth-Username;'", 401, "30"},
      {"the proxy with joined names", proof + "-H 'X-Auth-Username: mallory, alice'", 401, "30"},
      {"the proxy with a blank inside", proof + "-H 'X-Auth-Username: mal lory'", 401, "30"},
      {"the proxy again, fewer groups", proof + "-H 'X-Auth-Username: alice' -H 'X-Auth-Groups: ops'", 200, "alice"},
  };
  // A refusal is answered after the failed sign-in delay: those requests go
  // at once, the proxy's own in order.
  std::vector<std::future<std::string>> replies;
  for (const Case& c : cases) {
    // A deferred call runs inside get() in the loop below, so alice's two sign-ins keep the order
    // of the table. The refusals wait out their delays side by side instead of one after another.
    replies.push_back(std::async(c.status == 200 ? std::launch::deferred : std::launch::async,
                                 [&base, curl = c.curl] { return capture("curl -s -i " + curl + " " + base + "/__api__/v1/user"); }));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string reply = replies[i].get();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << reply;
    if (c.status == 200) {
      EXPECT_EQ(jsonField(bodyOf(reply), "username"), c.want) << reply;
    } else if (c.want == "not 30") {
      EXPECT_NE(jsonField(bodyOf(reply), "code"), "30") << reply;
    } else {
      EXPECT_EQ(jsonField(bodyOf(reply), "code"), c.want) << reply;
    }
  }
  // One row only: none of the refused requests created a user, and the name mallory left no trace.
  EXPECT_EQ(sql("SELECT provider_key, user_role FROM users"), "_proxied_u_alice|administrator\n");
  // The header's list replaces the earlier memberships: eng,ops followed by ops leaves ops.
  EXPECT_EQ(sql("SELECT g.name FROM groups g JOIN groups_users m ON m.group_id = g.id ORDER BY g.name"), "ops\n");
  // The second sign-in removes eng but does not add ops again, so there are two additions and one
  // removal. Ordering by id gives the order in which they were written.
  EXPECT_EQ(sql("SELECT action, event_desc FROM audit_logs WHERE action LIKE '%group_member' ORDER BY id"),
            "add_group_member|Added user   (alice) to group eng\nadd_group_member|Added user   (alice) to group ops\n"
            "remove_group_member|Removed user   (alice) from group eng\n");
  // Each line is looked for on its own, since refusals that ran side by side may be logged in any
  // order.
  for (const char* line :
       {"Rejected proxy authentication headers from 127.0.0.1 without the proxy's shared secret in the "
        "X-Halyard-Proxy-Secret header",
        "Rejected proxy authentication headers from untrusted address 127.0.0.2",
        "Request header for username has blank value",
        "Rejected proxy authentication with the 'X-Auth-Username' header \\\"mallory, alice\\\""}) {
    EXPECT_TRUE(p->WaitForInOrder({line})) << line << "\n" << p->Output();
  }
  EXPECT_EQ(p->Output().find(secret), std::string::npos) << "the secret reached the log";
  EXPECT_TRUE(running(*p));
}

// The configured list is the whole list: loopback is trusted only when it
// is listed.
TEST_F(SignIn, TrustedAddressesReplaceTheLoopbackDefault) {
  struct Case {
    std::string name, addresses, from;
    int status;
  };
  const std::vector<Case> cases = {
      {"other network, loopback peer", "10.0.0.0/8", "127.0.0.1", 401},
      {"one loopback address, that one", "127.0.0.2", "127.0.0.2", 200},
      {"one loopback address, another", "127.0.0.2", "127.0.0.1", 401},
  };
  // The optional lives inside the loop, so one case's server is destroyed before the next is
  // started on the same root_.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ServerProcess> p;
    const std::string base =
        start(p, "[Authentication]\nProvider = proxy\n[ProxyAuth]\nTrustedAddresses = " + c.addresses + "\n");
    ASSERT_FALSE(base.empty());
    // The right secret is sent in every case, which leaves the source address as the only possible
    // ground for a refusal.
    const std::string reply = capture("curl -s -i --interface " + c.from + " -H 'X-Halyard-Proxy-Secret: " +
                                      proxySecret() + "' -H 'X-Auth-Username: alice' " + base + "/__api__/v1/user");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << reply;
    if (c.status == 401) {
      EXPECT_EQ(jsonField(bodyOf(reply), "code"), "30") << reply;
      EXPECT_TRUE(p->WaitFor(std::regex("Rejected proxy authentication headers from untrusted address " +
                                        std::regex_replace(c.from, std::regex("\\."), "\\."))))
          << p->Output();
    }
  }
}

// A deployed API on this host names an administrator in the header on
// loopback: refused. It sees neither the identity nor the secret that the
// proxy sent it, cannot read the secret's file, and has no secret in its
// environment; the proxy itself, with the secret, signs in.
TEST_F(SignIn, ContentOnThisHostCannotPassForTheProxy) {
  std::optional<ServerProcess> p;
  const std::string base = start(p, "[Authentication]\nProvider = proxy\n");
  ASSERT_FALSE(base.empty());
  const std::string secret = proxySecret();
  ASSERT_FALSE(secret.empty());
  const std::string asBoss = " -H 'X-Halyard-Proxy-Secret: " + secret + "' -H 'X-Auth-Username: boss' ";
  // boss signs in first and so is the administrator: the name the app forges belongs to a real
  // account with full rights.
  const Publishing pub = proxyAdmin(base, asBoss);
  ASSERT_FALSE(pub.key.empty()) << "the proxy's administrator has no key";

  const auto d = pub.Deploy(R"({"name":"forger","access_type":"logged_in"})", AsgiBundle(root_, "forger", kForger));
  ASSERT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.output << p->Output();

  const std::string file = (root_ / "data/proxy-auth.secret").string();
  // The URL needs its quotes because the shell would otherwise end the command at the "&". The app
  // gets the address to call as target and the path to try as file.
  const std::string page = capture("curl -s -i" + asBoss + "'" + base + "/content/" + d.guid + "/?target=" + base +
                                   "/__api__/v1/user&file=" + file + "'");
  ASSERT_TRUE(page.starts_with("HTTP/1.1 200 ")) << page << p->Output();
  // With exceptions turned off, a body that is not JSON yields a discarded value, which the next
  // check catches.
  const auto seen = nlohmann::json::parse(bodyOf(page), nullptr, false);
  ASSERT_TRUE(seen.is_object()) << page;
  EXPECT_EQ(seen["forged"][0], 401) << seen;
  EXPECT_EQ(jsonField(seen["forged"][1].get<std::string>(), "code"), "30") << seen;
  // A file that could be read might differ from the secret by a final newline and pass this check,
  // so the next one accepts nothing but the two errors of a failed open.
  EXPECT_NE(seen["read"], secret);
  EXPECT_TRUE(seen["read"] == "PermissionError" || seen["read"] == "FileNotFoundError") << seen["read"];
  // ASGI gives header names in lower case, hence the spelling here.
  for (const auto& pair : seen["headers"]) {
    EXPECT_NE(pair[0], "x-halyard-proxy-secret");
    EXPECT_NE(pair[0], "x-auth-username");
  }
  // The dump covers the whole answer, including the app's environment.
  EXPECT_EQ(seen.dump().find(secret), std::string::npos) << seen;
  EXPECT_TRUE(p->WaitFor(std::regex("Rejected proxy authentication headers from 127\\.0\\.0\\.1 without the proxy's "
                                    "shared secret")))
      << p->Output();
  EXPECT_EQ(sql("SELECT username FROM users"), "boss\n");
  EXPECT_TRUE(running(*p));
}

// A content account that can read the secret's file through any of its
// groups, not only the content group, could sign in as anyone: the shared
// account stops start-up, an item's own account its content's start, with
// the reason in the item's job log; the content is not served.
TEST_F(SignIn, NoContentAccountMayReadTheSecretThroughAGroup) {
  using halyard::util::testing::RunAccountTool;
  // The pid keeps runs at the same time apart. The groupdel clears a group left behind under the
  // same name; it normally fails, and its result is ignored.
  const std::string group = "hyg" + std::to_string(::getpid());
  run("groupdel " + group + " >/dev/null 2>&1");
  ASSERT_TRUE(RunAccountTool("groupadd " + group));
  // Removes the group on every way out, including a failed ASSERT. It is declared before the
  // account and the server, so it is destroyed after them.
  struct GroupGone {
    std::string name;
    ~GroupGone() { RunAccountTool("groupdel " + name); }
  } gone{group};
  const gid_t gid = ::getgrnam(group.c_str())->gr_gid;
  const fs::path file = root_ / "proxy.key";
  const std::string secret(64, 'f');
  std::ofstream(file) << secret << "\n";
  // Owner root, this group and mode 0640 leave group membership as the one thing that decides
  // whether a content account can read the file.
  ASSERT_EQ(::chown(file.c_str(), 0, gid), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  const std::string settings = "[Authentication]\nProvider = proxy\n[ProxyAuth]\nSharedSecretFile = " + file.string() + "\n";
  // Both refusals below, the one at start-up and the one in the job log, end in this same text.
  const std::string how = ", which content runs as: it belongs to the file's group " + group + " (gid " +
                          std::to_string(gid) + ") and the mode is 0640";

  // The shared account, in the file's group besides its own.
  ASSERT_TRUE(RunAccountTool("usermod -a -G " + group + " " + runAs_));
  {
    // No signal is sent: the server has to give up by itself with status 1.
    ServerProcess p({"--config", writeConfig("[HTTP]\nListen = 127.0.0.1:0\n" + settings)});
    EXPECT_EQ(p.Wait(), 1) << p.Output();
    EXPECT_NE(p.Output().find("ProxyAuth.SharedSecretFile " + file.string() + " must not be readable by "
                              "Applications.RunAs " + runAs_ + how),
              std::string::npos)
        << p.Output();
  }
  // Left in the group, the shared account would stop the second server at start-up too, and the
  // item's own account would never be tested.
  ASSERT_TRUE(RunAccountTool("gpasswd -d " + runAs_ + " " + group + " >/dev/null"));

  // An item's own account, in the content group and the file's.
  HostAccount account("unused-Pa55word");
  ASSERT_TRUE(account.Created());
  // Membership in the content group is needed to run content at all; without it the start could be
  // refused for another reason.
  ASSERT_TRUE(RunAccountTool("usermod -a -G " + runAs_ + "," + group + " " + account.Name()));
  std::optional<ServerProcess> p;
  const std::string base = start(p, settings);
  ASSERT_FALSE(base.empty());
  const std::string asBoss = " -H 'X-Halyard-Proxy-Secret: " + secret + "' -H 'X-Auth-Username: boss' ";
  const Publishing pub = proxyAdmin(base, asBoss);
  ASSERT_FALSE(pub.key.empty()) << "the proxy's administrator has no key";
  const auto d = pub.Deploy(R"({"name":"reader","access_type":"logged_in"})", UpArchive(root_));
  ASSERT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.output << p->Output();
  // Setting the account succeeds. The refusal comes only when the content is to start.
  const std::string runAs = capture("curl -s -i" + pub.byKey + "-X PATCH -H 'Content-Type: application/json' "
                                    "--data '{\"run_as\":\"" + account.Name() + "\"}' " + base + "/__api__/v1/content/" + d.guid);
  ASSERT_TRUE(runAs.starts_with("HTTP/1.1 200 ")) << runAs;

  const std::string page = capture("curl -s -i -m 60" + asBoss + base + "/content/" + d.guid + "/");
  EXPECT_FALSE(page.starts_with("HTTP/1.1 200 ")) << page;
  const std::string line = "Refusing to start content as " + account.Name() + ": ProxyAuth.SharedSecretFile " +
                           file.string() + " must not be readable by the account " + account.Name() + how;
  EXPECT_TRUE(p->WaitForInOrder({line})) << p->Output();
  // The refused job is the item's, with the line in its log.
  const auto jobs = nlohmann::json::parse(
      capture("curl -s" + pub.byKey + base + "/__api__/v1/content/" + d.guid + "/jobs"), nullptr, false);
  std::string logs;
  // The list is accepted either as a bare array or as an object holding it under "results".
  for (const auto& j : jobs.is_array() ? jobs : jobs.value("results", nlohmann::json::array())) {
    // Jobs that ran under another account are passed over, so the line has to come from a job of
    // this one.
    if (j.value("run_as", "") != account.Name()) continue;
    const auto log = nlohmann::json::parse(capture("curl -s" + pub.byKey + "'" + base + "/__api__/v1/content/" +
                                                   d.guid + "/jobs/" + j.value("key", "") + "/log?maxLogLines=-1'"),
                                           nullptr, false);
    for (const auto& e : log.value("entries", nlohmann::json::array())) logs += e.value("data", "") + "\n";
  }
  EXPECT_NE(logs.find(line), std::string::npos) << jobs.dump() << "\n" << logs;
  EXPECT_EQ(p->Output().find(secret), std::string::npos) << "the secret reached the log";
  EXPECT_TRUE(running(*p));
}

// The two spellings fail differently: a key without "=" gives an empty list, while
// "TrustedAddresses =" gives a list with one empty entry, which is no valid address. Neither falls
// back to the loopback default.
TEST_F(SignIn, AnEmptyOrBlankTrustListStopsStartUp) {
  struct Case {
    std::string name, settings, text;
  };
  const std::vector<Case> cases = {
      {"no trusted address", "[ProxyAuth]\nTrustedAddresses\n", "ProxyAuth.TrustedAddresses lists no address"},
      {"empty trusted address", "[ProxyAuth]\nTrustedAddresses =\n", "invalid ProxyAuth.TrustedAddresses entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess p({"--config", writeConfig("[HTTP]\nListen = 127.0.0.1:0\n[Authentication]\nProvider = proxy\n" +
                                             c.settings)});
    EXPECT_EQ(p.Wait(), 1) << p.Output();
    EXPECT_NE(p.Output().find(c.text), std::string::npos) << p.Output();
  }
}

TEST_F(SignIn, AccessPolicySeedsTheBuiltInRolesAndFollowsRoleChanges) {
  const std::string config = writeConfig(kPublishingConfig + "[EarlyAccess]\nRBAC = true\n");
  std::string viewerGuid;
  {
    ServerProcess p({"--config", config});
    // No user exists yet on this first start, hence 0 synced.
    EXPECT_TRUE(p.WaitForInOrder({"RBAC: built-in role policies seeded/reconciled",
                                  "RBAC: synced 0 user → role grouping policies",
                                  "RBAC enforcer initialized (EarlyAccess.RBAC = true)"}))
        << p.Output();
    auto s = SetUpPublishing(p, root_);
    ASSERT_TRUE(s);
    viewerGuid = s->viewerGuid;
    // Grouping leaves out roles without rows, so this also states that viewer has no policy of its
    // own. The counts change with the built-in policies.
    EXPECT_EQ(sql("SELECT v0, COUNT(*) FROM casbin_policies WHERE ptype = 'p' GROUP BY v0 ORDER BY v0"),
              "administrator|26\npublisher|3\n");
    EXPECT_EQ(sql("SELECT v1 FROM casbin_policies WHERE ptype = 'g' AND v0 = 'user:" + s->adminGuid + "'"),
              "administrator\n");
    EXPECT_EQ(sql("SELECT v1 FROM casbin_policies WHERE ptype = 'g' AND v0 = 'user:" + viewerGuid + "'"), "viewer\n");
    const std::string promoted = capture("curl -s -i" + s->byKey + "-X PUT -H 'Content-Type: application/json' "
                                         "--data '{\"user_role\":\"publisher\"}' " + s->base +
                                         "/__api__/v1/users/" + viewerGuid);
    EXPECT_TRUE(promoted.starts_with("HTTP/1.1 200 ")) << promoted;
    // Exactly one row: the new role replaced the old one. Had it been added beside it, viewer
    // would be listed as well.
    EXPECT_EQ(sql("SELECT v1 FROM casbin_policies WHERE ptype = 'g' AND v0 = 'user:" + viewerGuid + "'"),
              "publisher\n");
    // The snapshot below is taken with the server stopped, so no write can fall between it and the
    // second start.
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.Output();
  }
  // A second start changes nothing but reports the users it reconciled.
  const std::string before = sql("SELECT ptype, v0, v1, v2 FROM casbin_policies ORDER BY ptype, v0, v1, v2");
  ServerProcess again({"--config", config});
  // The two are the administrator and the promoted viewer from the first run.
  EXPECT_TRUE(again.WaitFor(std::regex("RBAC: synced 2 user → role grouping policies"))) << again.Output();
  // Start-up must be over before the table is read again, or a later change could be missed.
  // Comparing sorted contents also reveals duplicated rows.
  EXPECT_TRUE(again.WaitFor(kReachedTheEnd)) << again.Output();
  EXPECT_EQ(sql("SELECT ptype, v0, v1, v2 FROM casbin_policies ORDER BY ptype, v0, v1, v2"), before);
}

}  // namespace
}  // namespace hyit
