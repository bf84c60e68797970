// User accounts through the API on the real server, with a real SMTP server
// receiving the account mails.
#include "cmd/halyard/integration_fixture.h"
#include "util/testing/ports.h"

namespace hyit {
namespace {

class UsersApi : public ResolvedServer {};

TEST_F(UsersApi, LookupUpdateAndLockFollowThePolicyAndMailTheOldAddress) {
  const int smtpPort = halyard::util::testing::FreeLoopbackPort();
  ServerProcess smtp = MailboxServer(smtpPort, root_ / "mail");
  ServerProcess p({"--config", writeConfig(kPublishingConfig + SmtpSettings(smtpPort) +
                                           "[Server]\nHideEmailAddresses = true\n")});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  const std::string json = " -H 'Content-Type: application/json' ";

  const std::string made = s->PostJSON("/__api__/v1/users", "{\"username\":\"pam\",\"email\":\"pam@example.com\","
                                                            "\"password\":\"" + kPassword +
                                                            "\",\"user_role\":\"publisher\",\"__confirmed\":true}");
  const std::string pamGuid = jsonField(bodyOf(made), "guid");
  ASSERT_FALSE(pamGuid.empty()) << made;
  const std::string pamJar = (root_ / "pam-cookies").string();
  s->Login("pam", pamJar);
  const std::string keyReply = capture("curl -s -i" + WithXSRF(pamJar) + "-X POST" + json +
                                       "--data '{\"name\":\"pam\"}' " + s->base + "/__api__/v1/users/" + pamGuid +
                                       "/keys");
  const std::string pamKey = " -H 'Authorization: Key " + jsonField(bodyOf(keyReply), "key") + "' ";

  // Another user's address and provider key stay hidden from a publisher.
  const std::string other = capture("curl -s" + pamKey + s->base + "/__api__/v1/users/" + s->viewerGuid);
  EXPECT_NE(other.find("\"email\":\"\""), std::string::npos) << other;
  EXPECT_EQ(other.find("external_id"), std::string::npos) << other;

  const std::string promoted = capture("curl -s -i" + pamKey + "-X PUT" + json +
                                       "--data '{\"user_role\":\"administrator\"}' " + s->base +
                                       "/__api__/v1/users/" + pamGuid);
  EXPECT_TRUE(promoted.starts_with("HTTP/1.1 403 ")) << promoted;
  EXPECT_NE(bodyOf(promoted).find("\"code\":21,"), std::string::npos) << promoted;
  EXPECT_NE(promoted.find("You don't have permission to give the user this role."), std::string::npos);

  const std::string moved = capture("curl -s -i" + s->byKey + "-X PUT" + json +
                                    "--data '{\"email\":\"vic@new.example.com\"}' " + s->base + "/__api__/v1/users/" +
                                    s->viewerGuid);
  EXPECT_TRUE(moved.starts_with("HTTP/1.1 200 ")) << moved;
  std::vector<std::string> got = MailsIn(root_ / "mail", 1);
  ASSERT_EQ(got.size(), 1u) << p.Output() << smtp.Output();
  EXPECT_NE(got[0].find("vic@example.com"), std::string::npos) << got[0];
  EXPECT_NE(got[0].find("vic@new.example.com"), std::string::npos) << got[0];

  const std::string lockPath = s->base + "/__api__/v1/users/" + pamGuid + "/lock";
  const std::string noValue = capture("curl -s -i" + s->byKey + "-X POST" + json + "--data '{}' " + lockPath);
  EXPECT_TRUE(noValue.starts_with("HTTP/1.1 400 ")) << noValue;
  EXPECT_NE(bodyOf(noValue).find("\"code\":121,"), std::string::npos) << noValue;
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
  smtp.Signal(SIGTERM);
  smtp.Wait();
}

}  // namespace
}  // namespace hyit
