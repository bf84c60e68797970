// The user listing, the current user, passwords, publishing-client tokens
// and privilege requests on the real server.
#include "cmd/halyard/integration_fixture.h"
#include "util/testing/ports.h"

namespace hyit {
namespace {

const std::string kJSON = " -H 'Content-Type: application/json' ";

class Users82 : public ResolvedServer {
 protected:
  // A server mailing through aiosmtpd, which writes into root_/mail.
  std::string mailConfig(int smtpPort) {
    return writeConfig(
        kPublishingConfig +
        "[Server]\nEmailProvider = SMTP\nSenderEmail = halyard@example.com\nAddress = https://halyard.example.com/\n"
        "[SMTP]\nHost = "
        "127.0.0.1\nPort = " +
        std::to_string(smtpPort) + "\nStartTLS = never\n");
  }
  ServerProcess smtpServer(int port) {
    return ServerProcess({"-m", "aiosmtpd", "-n", "-l", "127.0.0.1:" + std::to_string(port), "-c",
                          "aiosmtpd.handlers.Mailbox", (root_ / "mail").string()},
                         {}, "/usr/bin/python3");
  }
  // The mails received so far (up to five seconds for count), with
  // quoted-printable soft breaks and "=3D" undone.
  std::vector<std::string> mails(size_t count) {
    std::vector<std::string> out = MailsIn(root_ / "mail", count);
    for (std::string& text : out) {
      text = std::regex_replace(text, std::regex("=\\r?\\n"), "");
      text = std::regex_replace(text, std::regex("=3D"), "=");
    }
    return out;
  }
};

TEST_F(Users82, TheListingBoundsItsPagesAndExportsCSVToAdministratorsOnly) {
  ServerProcess p({"--config", writeConfig(kPublishingConfig + "[Server]\nHideEmailAddresses = true\n")});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  const std::string pam = s->UserWithKey(root_, "pam", "publisher");
  const std::string users = s->base + "/__api__/v1/users";

  const std::string tooLong = capture("curl -s -i" + s->byKey + "'" + users + "?page_size=501'");
  EXPECT_TRUE(tooLong.starts_with("HTTP/1.1 400 ")) << tooLong;
  EXPECT_NE(bodyOf(tooLong).find("\"code\":25,"), std::string::npos) << tooLong;

  const std::string exported = capture("curl -s -i" + s->byKey + "-H 'Accept: text/csv' " + users);
  EXPECT_TRUE(exported.starts_with("HTTP/1.1 200 ")) << exported;
  EXPECT_NE(exported.find("Content-Type: text/csv; charset=utf-8\r\n"), std::string::npos) << exported;
  EXPECT_TRUE(std::regex_search(exported, std::regex("Content-Disposition: attachment; "
                                                     "filename=\"halyard-users-[0-9]{8}T[0-9]{6}\\.csv\"")))
      << exported;
  EXPECT_TRUE(bodyOf(exported).starts_with("guid,email,username,")) << exported;
  EXPECT_NE(bodyOf(exported).find(",pam@example.com,pam,"), std::string::npos) << exported;

  const std::string refused = capture("curl -s -i" + pam + "-H 'Accept: TEXT/CSV' " + users);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 403 ")) << refused;
  EXPECT_NE(bodyOf(refused).find("\"code\":22,"), std::string::npos) << refused;

  // The publisher's page hides the others' addresses and keys.
  const std::string page = bodyOf(capture("curl -s -i" + pam + "'" + users + "?prefix=vic'"));
  EXPECT_NE(page.find("\"username\":\"vic\""), std::string::npos) << page;
  EXPECT_NE(page.find("\"email\":\"\""), std::string::npos) << page;
  EXPECT_EQ(page.find("external_id"), std::string::npos) << page;

  const std::string bad = capture("curl -s -i" + s->byKey + "'" + users + "?filter=email:x'");
  EXPECT_TRUE(bad.starts_with("HTTP/1.1 400 ")) << bad;
  EXPECT_NE(bodyOf(bad).find("\"code\":11,"), std::string::npos) << bad;

  // The password provider has no directory to search, whoever asks.
  const std::string search = capture("curl -s -i '" + s->base + "/__api__/v1/search/users?prefix=vic'");
  EXPECT_TRUE(search.starts_with("HTTP/1.1 400 ")) << search;
  EXPECT_NE(bodyOf(search).find("\"code\":119,"), std::string::npos) << search;

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

TEST_F(Users82, TheCurrentUserCarriesItsPrivilegesAndOnlyTheIdeFormItsId) {
  ServerProcess p({"--config", writeConfig(kPublishingConfig)});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  const std::string me = capture("curl -s -i" + s->byKey + s->base + "/__api__/me");
  EXPECT_TRUE(me.starts_with("HTTP/1.1 200 ")) << me;
  EXPECT_NE(bodyOf(me).find("\"guid\":\"" + s->adminGuid + "\""), std::string::npos) << me;
  EXPECT_NE(bodyOf(me).find("\"privileges\":[\"add_users\","), std::string::npos) << me;
  EXPECT_EQ(bodyOf(me).find("\"id\":"), std::string::npos) << me;
  const std::string ide = capture("curl -s" + s->byKey + s->base + "/__api__/me/ide");
  EXPECT_TRUE(std::regex_search(ide, std::regex("\"id\":[0-9]+}$"))) << ide;
  const std::string mode = capture("curl -s -o /dev/null -w '%{http_code}'" + WithXSRF(s->viewerJar) + s->base +
                                   "/__api__/me/restricted_access_mode");
  EXPECT_EQ(mode, "200");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

TEST_F(Users82, AMailedResetLinkSignsInAndSetsANewPasswordOnce) {
  const int smtpPort = halyard::util::testing::FreeLoopbackPort();
  ServerProcess smtp = smtpServer(smtpPort);
  ServerProcess p({"--config", mailConfig(smtpPort)});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  s->UserWithKey(root_, "pam", "publisher");

  const std::string reset =
      capture("curl -s -i -w '\\n%{time_total}' -X POST " + s->base + "/__api__/users/PAM/password");
  EXPECT_TRUE(reset.starts_with("HTTP/1.1 200 ")) << reset;
  const double took = std::stod(reset.substr(reset.rfind('\n') + 1));
  EXPECT_GE(took, 0.5) << reset;
  std::vector<std::string> got = mails(1);
  ASSERT_EQ(got.size(), 1u) << p.Output() << smtp.Output();
  EXPECT_NE(got[0].find("Subject: [Orvane Halyard] Password Reset"), std::string::npos) << got[0];
  EXPECT_NE(got[0].find("To: \"pam\" <pam@example.com>"), std::string::npos) << got[0];
  std::smatch link;
  ASSERT_TRUE(std::regex_search(got[0], link, std::regex("__login__\\?passwordreset=1&user=pam&utoken=([0-9a-f]{32})")))
      << got[0];
  const std::string utoken = link[1].str();

  const std::string jar = (root_ / "pam-reset").string();
  const std::string signedIn = capture("curl -s -i -c " + jar + " -X POST" + kJSON +
                                       "--data '{\"username\":\"pam\","
                                       "\"password\":\"" +
                                       utoken + "\"}' " + s->base + "/__login__");
  EXPECT_TRUE(signedIn.starts_with("HTTP/1.1 200 ")) << signedIn;
  const std::string change = "curl -s -i" + WithXSRF(jar) + "-X POST" + kJSON + "--data '{\"utoken\":\"" + utoken +
                             "\",\"new_password\":\"another long winding road 7\"}' " + s->base +
                             "/__api__/me/password";
  const std::string changed = capture(change);
  EXPECT_TRUE(changed.starts_with("HTTP/1.1 200 ")) << changed;
  const std::string fresh =
      capture("curl -s -o /dev/null -w '%{http_code}' -X POST" + kJSON +
              "--data '{\"username\":\"pam\",\"password\":\"another long winding road 7\"}' " + s->base + "/__login__");
  EXPECT_EQ(fresh, "200");
  const std::string again = capture(change);
  EXPECT_TRUE(again.starts_with("HTTP/1.1 403 ")) << again;
  EXPECT_NE(bodyOf(again).find("\"code\":101,"), std::string::npos) << again;

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
  smtp.Signal(SIGTERM);
  smtp.Wait();
}

TEST_F(Users82, AClaimedTokenSignsRequestsAndAViewerAsksForMoreOncePerDay) {
  const int smtpPort = halyard::util::testing::FreeLoopbackPort();
  ServerProcess smtp = smtpServer(smtpPort);
  ServerProcess p(
      {"--config", writeConfig(kPublishingConfig +
                               "[Server]\nEmailProvider = SMTP\nSenderEmail = halyard@example.com\n"
                               "[SMTP]\nHost = 127.0.0.1\nPort = " +
                               std::to_string(smtpPort) +
                               "\nStartTLS = never\n[Authorization]\nViewersCanRequestPrivileges = true\n")});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);

  const fs::path key = root_ / "client.pem";
  ASSERT_EQ(run("openssl genrsa -out " + key.string() + " 2048 2>/dev/null"), 0);
  const std::string publicKey =
      capture("openssl rsa -in " + key.string() + " -pubout -outform DER 2>/dev/null | base64 -w0");
  ASSERT_FALSE(publicKey.empty());
  const std::string token = "client-token-1";
  const std::string made =
      capture("curl -s -i -X POST" + kJSON + "--data '{\"token\":\"" + token + "\",\"public_key\":\"" + publicKey +
              "\",\"user_id\":1,\"active\":true}' " + s->base + "/__api__/tokens");
  EXPECT_TRUE(made.starts_with("HTTP/1.1 200 ")) << made;
  EXPECT_TRUE(
      std::regex_search(bodyOf(made), std::regex("\"token_claim_url\":\"[^\"]*/tokens/" + token + "/activate\"")))
      << made;

  // Signs GET path with the client's key: method, path, date and checksum.
  auto signedGet = [&](const std::string& path) {
    const std::string script =
        "d=$(date -u '+%a, %d %b %Y %H:%M:%S GMT'); c=1B2M2Y8AsgTpgAmY7PhCfg==; "
        "sig=$(printf 'GET\\n" +
        path + "\\n%s\\n%s' \"$d\" \"$c\" | openssl dgst -sha1 -sign " + key.string() +
        " | base64 -w0); curl -s -i -H \"Date: $d\" -H \"X-Content-Checksum: $c\" " + "-H 'X-Auth-Token: " + token +
        "' -H \"X-Auth-Signature: $sig\" " + s->base + path;
    return capture("bash -c " + halyard::util::testing::ShellQuote(script));
  };
  const std::string before = signedGet("/__api__/v1/user");
  EXPECT_FALSE(before.starts_with("HTTP/1.1 200 ")) << before;

  const std::string activate =
      "curl -s -i" + WithXSRF(s->viewerJar) + "-X POST " + s->base + "/__api__/tokens/" + token + "/activate";
  const std::string claimed = capture(activate);
  EXPECT_TRUE(claimed.starts_with("HTTP/1.1 200 ")) << claimed;
  const std::string again = capture(activate);
  EXPECT_TRUE(again.starts_with("HTTP/1.1 403 ")) << again;
  EXPECT_NE(bodyOf(again).find("\"code\":84,"), std::string::npos) << again;
  const std::string asViewer = signedGet("/__api__/v1/user");
  EXPECT_TRUE(asViewer.starts_with("HTTP/1.1 200 ")) << asViewer << p.Output();
  EXPECT_NE(bodyOf(asViewer).find("\"guid\":\"" + s->viewerGuid + "\""), std::string::npos) << asViewer;

  const std::string ask = "curl -s -i" + WithXSRF(s->viewerJar) + "-X POST" + kJSON +
                          "--data '{\"privilege\":\"publisher\"}' " + s->base + "/__api__/privileges/request";
  const std::string asked = capture(ask);
  EXPECT_TRUE(asked.starts_with("HTTP/1.1 200 ")) << asked;
  std::vector<std::string> got = mails(1);
  ASSERT_EQ(got.size(), 1u) << p.Output() << smtp.Output();
  EXPECT_NE(got[0].find("Subject: [Orvane Halyard] Permissions Upgrade Request"), std::string::npos) << got[0];
  EXPECT_NE(got[0].find("To: boss@example.com"), std::string::npos) << got[0];
  EXPECT_NE(got[0].find("has requested an account upgrade from \"viewer\" to \"publisher\""), std::string::npos)
      << got[0];
  const std::string next = capture(ask);
  EXPECT_TRUE(next.starts_with("HTTP/1.1 400 ")) << next;
  EXPECT_NE(bodyOf(next).find("\"code\":94,"), std::string::npos) << next;

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
  smtp.Signal(SIGTERM);
  smtp.Wait();
}

}  // namespace
}  // namespace hyit
