/*
 * The table test sets up a fresh helper for each case and compares both lists whole, so a missing,
 * extra or misplaced variable fails. The wanted plain list is put together from two fixed
 * variables, the case's own middle part and the tail that guards() builds.
 */
#include "git/environment.h"

#include <gtest/gtest.h>

#include "config/configuration.h"
#include "project/project.h"

namespace halyard::git {
namespace {

// The tail is written out by hand, numbers included, so a changed setting or a shifted index shows
// up. A pin adds pair 3 and turns the count from "3" to "4".
std::vector<EnvVar> guards(const std::string& pin) {
  std::vector<EnvVar> g = {{"GIT_TERMINAL_PROMPT", "0"},
                           {"GIT_ALLOW_PROTOCOL", "http:https"},
                           {"GIT_CONFIG_COUNT", pin.empty() ? "3" : "4"},
                           {"GIT_CONFIG_KEY_0", "http.followRedirects"},
                           {"GIT_CONFIG_VALUE_0", "false"},
                           {"GIT_CONFIG_KEY_1", "http.lowSpeedLimit"},
                           {"GIT_CONFIG_VALUE_1", "1000"},
                           {"GIT_CONFIG_KEY_2", "http.lowSpeedTime"},
                           {"GIT_CONFIG_VALUE_2", "60"}};
  if (!pin.empty()) {
    g.push_back({"GIT_CONFIG_KEY_3", "http.curloptResolve"});
    g.push_back({"GIT_CONFIG_VALUE_3", pin});
  }
  return g;
}

TEST(GitEnvironment, ListsTheVariablesInOrderWithCredentialsKeptApart) {
  const std::string askpass = project::Path("scripts/git-askpass.sh");
  struct Case {
    std::string name;
    GitCredentials creds;
    std::string httpProxy, httpsProxy, pin;
    // Only what stands between HOME and GIT_TERMINAL_PROMPT.
    std::vector<EnvVar> wantHead;
    std::vector<EnvVar> wantSecrets;
  };
  // A user name alone must give neither GIT_ASKPASS nor secrets, and an https proxy alone must not
  // bring in HTTP_PROXY.
  const std::vector<Case> cases = {
      {"no credentials", {}, "", "", "", {}, {}},
      {"user name without password", {"u", ""}, "", "", "", {}, {}},
      {"both parts", {"u", "p"}, "", "", "h:80:192.0.2.1", {{"GIT_ASKPASS", askpass}},
       {{"GIT_USERNAME", "u"}, {"GIT_PASSWORD", "p"}}},
      {"https proxy only", {}, "", "http://proxy:3128", "", {{"HTTPS_PROXY", "http://proxy:3128"}}, {}},
      {"both proxies", {}, "http://a", "http://b", "", {{"HTTP_PROXY", "http://a"}, {"HTTPS_PROXY", "http://b"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Configuration cfg;
    cfg.Packages.HTTPProxy = c.httpProxy;
    cfg.Packages.HTTPSProxy = c.httpsProxy;
    EnvironmentHelper h;
    h.Setup(cfg, c.creds, c.pin);
    std::vector<EnvVar> want = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"HOME", "/dev/null"}};
    want.insert(want.end(), c.wantHead.begin(), c.wantHead.end());
    auto g = guards(c.pin);
    want.insert(want.end(), g.begin(), g.end());
    EXPECT_EQ(h.Values(), want);
    EXPECT_EQ(h.Secrets(), c.wantSecrets);
  }
}

}  // namespace
}  // namespace halyard::git
