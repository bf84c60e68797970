// User accounts through the API on the real server, with a real SMTP server
// receiving the account mails.
#include "cmd/halyard/integration_fixture.h"
#include "util/testing/ports.h"

namespace hyit {
namespace {

// Commands are built by plain concatenation and quoted for a shell, so what callers pass must not
// end the quoting: user names and passwords go inside single quotes, and queries inside double
// quotes, which is why the SQL here writes its literals with single quotes. The helpers hand back
// replies as text, and the tests pick them apart with statusAndCode, jsonField and bodyOf.
class UsersApi : public ResolvedServer {
 protected:
  // The status and the API error code of a curl -i reply (0 without one).
  static std::pair<int, int> statusAndCode(const std::string& reply) {
    // "HTTP/1.1 " is nine characters, so the offset lands on the status digits and atoi stops at
    // the space behind them: "HTTP/1.1 401 Unauthorized" gives 401. A reply that starts otherwise,
    // such as an empty one, gives 0 and so matches no expected status.
    const int status = reply.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(reply.c_str() + 9) : 0;
    const std::string code = jsonField(bodyOf(reply), "code");
    // A body without a code yields 0, so a plain success compares equal to {200, 0}.
    return {status, code.empty() ? 0 : std::atoi(code.c_str())};
  }
  // Reads the database file while the server under test may be writing to it; the timeout lets
  // sqlite3 wait up to five seconds for a lock instead of failing at once. The newlines that end
  // the output are dropped, so a single value can be compared as "1" rather than "1\n".
  std::string sql(const std::string& query) const {
    std::string out =
        capture("sqlite3 -cmd '.timeout 5000' " + (root_ / "data/db/halyard.db").string() + " \"" + query + "\"");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Signs user in with password into jar; the reply.
  static std::string signIn(const std::string& base, const std::string& user, const std::string& password,
                            const std::string& jar) {
    // -c writes the session cookies to jar for later WithXSRF calls, and -i keeps the status line
    // in the reply, which callers test with starts_with.
    return capture("curl -s -i -c " + jar + " -X POST -H 'Content-Type: application/json' --data '{\"username\":\"" +
                   user + "\",\"password\":\"" + password + "\"}' " + base + "/__login__");
  }
  // The spaces at both ends let it be joined between other curl arguments without gluing words
  // together.
  inline static const std::string kJSONType = " -H 'Content-Type: application/json' ";
};

TEST_F(UsersApi, LookupUpdateAndLockFollowThePolicyAndMailTheOldAddress) {
  // Picked before either process starts, because the mail server listens on it and the server's
  // configuration has to name the same number.
  const int smtpPort = halyard::util::testing::FreeLoopbackPort();
  ServerProcess smtp = MailboxServer(smtpPort, root_ / "mail");
  // HideEmailAddresses is what makes the lookup of vic further down answer with a blank address.
  ServerProcess p({"--config", writeConfig(kPublishingConfig + SmtpSettings(smtpPort) +
                                           "[Server]\nHideEmailAddresses = true\n")});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  const std::string json = " -H 'Content-Type: application/json' ";

  // "__confirmed" creates the account as already confirmed, so pam can work at once. The next test
  // leaves the field out and gets an unconfirmed account.
  const std::string made = s->PostJSON("/__api__/v1/users", "{\"username\":\"pam\",\"email\":\"pam@example.com\","
                                                            "\"password\":\"" + kPassword +
                                                            "\",\"user_role\":\"publisher\",\"__confirmed\":true}");
  const std::string pamGuid = jsonField(bodyOf(made), "guid");
  ASSERT_FALSE(pamGuid.empty()) << made;
  const std::string pamJar = (root_ / "pam-cookies").string();
  s->Login("pam", pamJar);
  // The key is made in pam's own session, so requests that carry it act with a publisher's rights
  // and need neither cookies nor an XSRF token.
  const std::string keyReply = capture("curl -s -i" + WithXSRF(pamJar) + "-X POST" + json +
                                       "--data '{\"name\":\"pam\"}' " + s->base + "/__api__/v1/users/" + pamGuid +
                                       "/keys");
  const std::string pamKey = " -H 'Authorization: Key " + jsonField(bodyOf(keyReply), "key") + "' ";

  // Another user's address and provider key stay hidden from a publisher.
  const std::string other = capture("curl -s" + pamKey + s->base + "/__api__/v1/users/" + s->viewerGuid);
  // The two fields are hidden differently: the address stays in the reply as an empty string,
  // while external_id is missing altogether.
  EXPECT_NE(other.find("\"email\":\"\""), std::string::npos) << other;
  EXPECT_EQ(other.find("external_id"), std::string::npos) << other;

  // A publisher tries to raise its own role. The answer has to be a refusal with both the code and
  // the readable message.
  const std::string promoted = capture("curl -s -i" + pamKey + "-X PUT" + json +
                                       "--data '{\"user_role\":\"administrator\"}' " + s->base +
                                       "/__api__/v1/users/" + pamGuid);
  EXPECT_TRUE(promoted.starts_with("HTTP/1.1 403 ")) << promoted;
  // The comma belongs to the pattern: without it, 21 would also match a longer code such as 210.
  EXPECT_NE(bodyOf(promoted).find("\"code\":21,"), std::string::npos) << promoted;
  EXPECT_NE(promoted.find("You don't have permission to give the user this role."), std::string::npos);

  const std::string moved = capture("curl -s -i" + s->byKey + "-X PUT" + json +
                                    "--data '{\"email\":\"vic@new.example.com\"}' " + s->base + "/__api__/v1/users/" +
                                    s->viewerGuid);
  EXPECT_TRUE(moved.starts_with("HTTP/1.1 200 ")) << moved;
  std::vector<std::string> got = MailsIn(root_ / "mail", 1);
  ASSERT_EQ(got.size(), 1u) << p.Output() << smtp.Output();
  EXPECT_NE(got[0].find("vic@example.com"), std::string::npos) << got[0];
  // The mail has to name both addresses, so its reader learns what the account was moved from and
  // to.
  EXPECT_NE(got[0].find("vic@new.example.com"), std::string::npos) << got[0];

  const std::string lockPath = s->base + "/__api__/v1/users/" + pamGuid + "/lock";
  // A lock request has to say which way to switch. An empty object is refused with code 121 rather
  // than read as true or false.
  const std::string noValue = capture("curl -s -i" + s->byKey + "-X POST" + json + "--data '{}' " + lockPath);
  EXPECT_TRUE(noValue.starts_with("HTTP/1.1 400 ")) << noValue;
  EXPECT_NE(bodyOf(noValue).find("\"code\":121,"), std::string::npos) << noValue;
  // Shows that the refused request left pam unlocked, and that the key works right before the
  // lock, so the 403 below can be put down to the lock alone.
  EXPECT_EQ(capture("curl -s -o /dev/null -w '%{http_code}'" + pamKey + s->base + "/__api__/v1/user"), "200");
  const std::string locked =
      capture("curl -s -i" + s->byKey + "-X POST" + json + "--data '{\"locked\":true}' " + lockPath);
  EXPECT_TRUE(locked.starts_with("HTTP/1.1 200 ")) << locked;
  const std::string refused = capture("curl -s -i" + pamKey + s->base + "/__api__/v1/user");
  // The key's user is locked: the key check refuses it as such.
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 403 ")) << refused;
  EXPECT_NE(bodyOf(refused).find("\"code\":50,"), std::string::npos) << refused;

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
  // The mail server is stopped after the halyard process, which therefore has it available until
  // its own exit. Only the halyard process must end with status 0.
  smtp.Signal(SIGTERM);
  smtp.Wait();
}

// Without mail or Server.Address an account an administrator makes stays
// unconfirmed and is refused everything; the link the administrator is
// handed confirms it.
TEST_F(UsersApi, AnAccountMadeWithoutMailIsConfirmedByTheLinkAnAdministratorHandsOut) {
  ServerProcess p({"--config", writeConfig(kPublishingConfig)});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  // There is no "__confirmed" here, unlike in the test above, so the account starts out
  // unconfirmed.
  const std::string made = s->PostJSON("/__api__/v1/users", R"({"username":"una","email":"una@example.com",)"
                                                            R"("password":")" + kPassword + R"(","user_role":"publisher"})");
  const std::string una = jsonField(bodyOf(made), "guid");
  ASSERT_FALSE(una.empty()) << made;
  EXPECT_EQ(jsonField(bodyOf(made), "confirmed"), "false") << made;
  const std::string jar = (root_ / "una-cookies").string();
  // Signing in succeeds even for an unconfirmed account; the refusal comes with the first request
  // made in that session, 401 with code 24. A 200 from the sign-in therefore proves nothing about
  // access.
  ASSERT_TRUE(signIn(s->base, "una", kPassword, jar).starts_with("HTTP/1.1 200 ")) << p.Output();
  // Each sign-in gives the jar a new XSRF token.
  auto content = [&] { return capture("curl -s -i" + WithXSRF(jar) + s->base + "/__api__/v1/content"); };
  EXPECT_EQ(statusAndCode(content()), std::make_pair(401, 24));
  // The confirmed flag is not this endpoint's to change.
  const std::string put = capture("curl -s -i" + s->byKey + "-X PUT" + kJSONType + "--data '{\"confirmed\":true}' " +
                                  s->base + "/__api__/v1/users/" + una);
  // The update is refused as a whole instead of skipping the field, even though the key that sends
  // it may edit users.
  EXPECT_EQ(statusAndCode(put), std::make_pair(400, 46)) << put;

  const std::string linked =
      capture("curl -s -i" + WithXSRF(s->adminJar) + "-X POST " + s->base + "/__api__/users/" + una + "/confirm/resend");
  ASSERT_TRUE(linked.starts_with("HTTP/1.1 200 ")) << linked;
  // The link as JSON carries "&" as \u0026.
  std::smatch token;
  // Kept in a named variable because the match results hold iterators into the searched string,
  // which must live as long as token is read.
  const std::string body = bodyOf(linked);
  // Group 1 is the scheme, host and port, group 2 the 32 hex digits of the token. The doubled
  // backslash matches the one literal backslash of the JSON escape, and the braces tie the match
  // to an object with url as its one field.
  ASSERT_TRUE(std::regex_search(body, token, std::regex(R"re(\{"url":"(http://127\.0\.0\.1:[0-9]+)/__login__\?user=una\\u0026utoken=([0-9a-f]{32})"\})re")))
      << body;
  // With no Server.Address configured, the link still has to point at the address the test itself
  // uses.
  EXPECT_EQ(token[1].str(), s->base);
  // The token takes the place of the password. This sign-in rewrites the jar, and content() reads
  // the jar anew at each call, so the next request runs in the new session.
  ASSERT_TRUE(signIn(s->base, "una", token[2].str(), jar).starts_with("HTTP/1.1 200 ")) << p.Output();
  EXPECT_EQ(statusAndCode(content()).first, 200);
  EXPECT_EQ(sql("SELECT confirmed FROM users WHERE username = 'una'"), "1");

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

// Requests that are the caller's mistake, or change nothing, answer so and
// leave everything as it was.
TEST_F(UsersApi, MistakesAndEmptyChangesAnswerAsSuchAndLeaveEverythingAlone) {
  ServerProcess p({"--config", writeConfig(kPublishingConfig)});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  const std::string item = s->PostJSON("/__api__/v1/content", R"({"name":"fetched"})");
  const std::string guid = jsonField(bodyOf(item), "guid");
  ASSERT_FALSE(guid.empty()) << item;
  // Taken after the set-up and before the cases, so that the comparison below shows a change made
  // by one of them.
  const std::string adminUpdated = sql("SELECT updated_time FROM users WHERE username = 'boss'");
  // One byte over the limit of 72.
  const std::string tooLong(73, 'p');
  const std::string bundles = s->base + "/__api__/v1/content/" + guid + "/bundles";
  // args goes in front of the URL and brings its own quoting; the loop puts the URL in single
  // quotes, which keeps the shell from treating its "?" as a pattern. A code of 0 stands for a
  // reply without one.
  struct Case {
    std::string name, args, url;
    int status, code;
  } cases[] = {
      {"anonymous restricted access mode", "", s->base + "/__api__/me/restricted_access_mode", 401, 24},
      {"a new password over 72 bytes", WithXSRF(s->adminJar) + "-X POST" + kJSONType +
           "--data '{\"password\":\"" + kPassword + "\",\"new_password\":\"" + tooLong + "\"}'",
       s->base + "/__api__/me/password", 400, 25},
      {"a viewer's empty update of another user", WithXSRF(s->viewerJar) + "-X PUT" + kJSONType + "--data '{}'",
       s->base + "/__api__/v1/users/" + s->adminGuid, 200, 0},
      {"a file URL", s->byKey + "-X POST", bundles + "?url=file:///etc/passwd", 400, 232},
      {"an ftp URL", s->byKey + "-X POST", bundles + "?url=ftp://192.0.2.1/a.tar.gz", 400, 232},
      {"a gopher URL in a form", s->byKey + "-X POST -F url=gopher://192.0.2.1/a", bundles, 400, 232},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = capture("curl -s -i " + c.args + " '" + c.url + "'");
    EXPECT_EQ(statusAndCode(reply), std::make_pair(c.status, c.code)) << reply;
  }
  // The account still signs in after the refused password change. A separate jar is used, so
  // adminJar keeps the session that the reset request below needs.
  EXPECT_TRUE(s->Login("boss", (root_ / "again").string()).starts_with("HTTP/1.1 200 "));
  // The viewer's empty update was aimed at this account and answered 200, yet it must not touch
  // the row's time or leave an audit entry.
  EXPECT_EQ(sql("SELECT updated_time FROM users WHERE username = 'boss'"), adminUpdated);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM audit_logs WHERE action IN ('edit_user', 'set_password')"), "0");
  // The three refused URLs must not leave a half-made bundle behind either.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM bundles"), "0");

  // On the reset path the long password leaves the link's token unspent.
  const std::string reset = capture("curl -s -i" + WithXSRF(s->adminJar) + "-X POST " + s->base + "/__api__/users/vic/password");
  std::smatch token;
  const std::string body = bodyOf(reset);
  ASSERT_TRUE(std::regex_search(body, token, std::regex("utoken=([0-9a-f]{32})"))) << reset;
  const std::string jar = (root_ / "vic-reset").string();
  // The token from the link works as a password here, and the session it opens supplies the XSRF
  // token for the password change.
  ASSERT_TRUE(signIn(s->base, "vic", token[1].str(), jar).starts_with("HTTP/1.1 200 "));
  auto change = [&](const std::string& password) {
    return capture("curl -s -i" + WithXSRF(jar) + "-X POST" + kJSONType + "--data '{\"utoken\":\"" + token[1].str() +
                   "\",\"new_password\":\"" + password + "\"}' " + s->base + "/__api__/me/password");
  };
  // The order matters: both calls send the same utoken, so the second can only succeed if the
  // refused first one did not use it up.
  EXPECT_EQ(statusAndCode(change(tooLong)), std::make_pair(400, 25));
  EXPECT_EQ(statusAndCode(change("a new and winding road 94")), std::make_pair(200, 0));
  EXPECT_TRUE(signIn(s->base, "vic", "a new and winding road 94", jar).starts_with("HTTP/1.1 200 "));

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

}  // namespace
}  // namespace hyit
