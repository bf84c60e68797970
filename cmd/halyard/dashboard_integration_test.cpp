// The dashboard in headless chromium against the real server started from
// the test's installation root on SQLite: testdata/dashboard_walk.py walks
// each page family once, and its screenshots are kept in the build tree.
#include <iostream>
#include <sstream>

#include "auth/providers/oauth2/testing/op_fixture.h"
#include "cmd/halyard/integration_fixture.h"
#include "util/testing/ports.h"

namespace hyit {
namespace {

// The server still runs (not ended, not a zombie waiting to be reaped).
bool running(ServerProcess& p) {
  std::ifstream stat("/proc/" + std::to_string(p.Pid()) + "/stat");
  std::string pid, comm, state;
  stat >> pid >> comm >> state;
  return stat && state != "Z";
}

class Dashboard : public ResolvedServer {
 protected:
  // The walk's output and exit status against the server at base: its
  // administrator's key, app the archive of a Python API that logs each
  // request, the families to walk (all but the first start when empty) and
  // the variables of the walk's environment ("NAME=value ...").
  std::pair<std::string, int> walk(const std::string& base, const std::string& key, const std::string& app,
                                   const std::string& families = "", const std::string& env = "") {
    const fs::path out = root_ / "walk";
    fs::create_directories(out / "tmp");
    // The browser keeps temporary folders that outlive it in TMPDIR.
    std::string output = capture("TMPDIR=" + (out / "tmp").string() + " " + env +
                                 " /usr/bin/python3 " HALYARD_SOURCE_ROOT "/cmd/halyard/testdata/dashboard_walk.py " +
                                 base + " " + out.string() + " boss '" + kPassword + "' " + key + " " + app + " " +
                                 families + " 2>&1; echo \"exit=$?\"");
    const fs::path kept = fs::path(HALYARD_BUILD_DIR) / "Testing" / "dashboard-walk";
    fs::create_directories(kept);
    for (const auto& e : fs::directory_iterator(out)) {
      if (e.path().extension() == ".png") fs::copy_file(e.path(), kept / e.path().filename(), fs::copy_options::overwrite_existing);
    }
    const auto at = output.rfind("exit=");
    const int status = at == std::string::npos ? -1 : std::atoi(output.c_str() + at + 5);
    return {output, status};
  }
};

TEST_F(Dashboard, ABrowserWalksEveryPageFamilyThroughThePublicApi) {
  ServerProcess p({"--config", writeConfig(kPublishingConfig)});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  const std::string talker = AsgiBundle(root_, "talker", kAsgiLifespan + R"(    import sys
    print("request for " + scope["path"], file=sys.stderr, flush=True)
    await send({"type": "http.response.start", "status": 200, "headers": []})
    await send({"type": "http.response.body", "body": b"talking"})
)");
  const auto [output, status] =
      walk(s->base, s->key, talker, "", "HLX_WALK_DB=" + (root_ / "data" / "db" / "halyard.db").string());
  EXPECT_EQ(status, 0) << output << p.Output();
  // The families' times and the first-render figure, for the record.
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("ok ") || line.starts_with("first render")) std::cout << line << "\n";
  }
  EXPECT_TRUE(running(p)) << p.Output();
}

// The access request mails the owner through a real SMTP server; the mail's
// link brings the owner to the request, and the grant mails the requester.
// With mail, a variant's page offers its subscriptions.
TEST_F(Dashboard, ARefusedVisitorSignsInAndAsksForAccess) {
  const int smtpPort = halyard::util::testing::FreeLoopbackPort();
  ServerProcess smtp = MailboxServer(smtpPort, root_ / "mail");
  ServerProcess p({"--config", writeConfig(kPublishingConfig + SmtpSettings(smtpPort) +
                                           "[Server]\nAddress = https://halyard.example.com/\n")});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  const auto [output, status] =
      walk(s->base, s->key, "-", "refusal_family variant_family", "HLX_WALK_MAILDIR=" + (root_ / "mail").string());
  EXPECT_EQ(status, 0) << output << p.Output();
  std::vector<std::string> mails = MailsIn(root_ / "mail", 2);
  ASSERT_EQ(mails.size(), 2u) << smtp.Output();
  // The maildir's order is not the order of arrival.
  if (mails[0].find("To: boss@example.com") == std::string::npos) std::swap(mails[0], mails[1]);
  EXPECT_NE(mails[0].find("To: boss@example.com"), std::string::npos) << mails[0];
  EXPECT_NE(mails[0].find("Request for viewing access - Private site"), std::string::npos) << mails[0];
  EXPECT_NE(mails[1].find("To: vic@example.com"), std::string::npos) << mails[1];
}

// An empty server, as is and asking for a login challenge.
TEST_F(Dashboard, TheFirstVisitorOfAnEmptyServerBecomesItsAdministrator) {
  const struct {
    std::string settings;
    std::string family;
  } cases[] = {
      {"", "first_start_family"},
      {"[Authentication]\nChallengeResponseEnabled = true\n", "challenge_family"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family);
    // Each case on a store of its own, empty.
    const std::string data = "[Server]\nDataDir = " + (root_ / ("data-" + c.family)).string() + "\n";
    ServerProcess p({"--config", writeConfig(kPublishingConfig + data + c.settings)});
    const std::string port = httpPort(p);
    ASSERT_FALSE(port.empty()) << p.Output();
    ASSERT_TRUE(p.WaitFor(kReachedTheEnd)) << p.Output();
    const auto [output, status] = walk("http://127.0.0.1:" + port, "-", "-", c.family);
    EXPECT_EQ(status, 0) << output << p.Output();
    EXPECT_TRUE(running(p)) << p.Output();
  }
}

TEST_F(Dashboard, AnOutsideProvidersButtonSignsInAndComesBack) {
  namespace op = halyard::auth::providers::oauth2::testing;
  op::TestIssuer issuer(std::string(HALYARD_SOURCE_ROOT) + "/auth/providers/oauth2/testdata/op.py",
                        (root_ / "op.log").string());
  ASSERT_NE(issuer.port(), 0);
  ServerProcess p({"--config", writeConfig("[HTTP]\nListen = 127.0.0.1:0\n[Authentication]\nProvider = oauth2\n"
                                           "[OAuth2]\nClientId = " + std::string(op::kClientId) +
                                           "\nClientSecret = " + op::kClientSecret +
                                           "\nOpenIDConnectIssuer = " + issuer.issuer() + "\n")});
  const std::string port = httpPort(p);
  ASSERT_FALSE(port.empty()) << p.Output();
  ASSERT_TRUE(p.WaitFor(kReachedTheEnd)) << p.Output();
  const auto [output, status] = walk("http://127.0.0.1:" + port, "-", "-", "provider_family");
  EXPECT_EQ(status, 0) << output << p.Output();
  EXPECT_TRUE(running(p)) << p.Output();
}

}  // namespace
}  // namespace hyit
