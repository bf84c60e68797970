/*
 * Tests how the context is built from settings and how the service account manager loads its list.
 * The first test runs NewContext on altered default configurations with a key file in a temporary
 * directory. The others replace the launcher by a scripted provider that counts its calls, so they
 * can tell a kept result from a repeated request.
 */
#include "launcher/context.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "config/configuration.h"
#include "launcher/signature.h"
#include "zqlog/logger.h"

namespace halyard::launcher {
namespace {

namespace fs = std::filesystem;

TEST(LauncherContext, SettingsAreCheckedBeforeTheClientIsUsed) {
  // The process id keeps simultaneous test runs out of each other's directory.
  const std::string dir = fs::temp_directory_path() / ("launcher-ctx-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Each case edits a fresh default configuration; an empty err means the context must be built.
  struct Case {
    std::string name;
    std::function<void(config::Configuration&)> set;
    std::string err;
  } cases[] = {
      {"defaults", [](config::Configuration&) {}, ""},
      {"minimum above maximum",
       [](config::Configuration& c) {
         c.Launcher.RetryMinWait = config::Duration(Duration(std::chrono::minutes(1)));
         c.Launcher.RetryMaxWait = config::Duration(Duration(std::chrono::seconds(30)));
       },
       "Invalid launcher retry configuration: retry configuration invalid: MinWait (1m0s) must be <= MaxWait (30s)"},
      {"empty default account", [](config::Configuration& c) { c.Launcher.KubernetesDefaultServiceAccount = ""; },
       "unable to create the launcher client: the configured global default service account is invalid"},
      {"capitals in the default account",
       [](config::Configuration& c) { c.Launcher.KubernetesDefaultServiceAccount = "Reports"; },
       "unable to create the launcher client: the configured global default service account is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = *config::NewDefaultConfiguration();
    c.set(*cfg);
    // The cases share one key file: the first creates it, and later cases that get past the retry
    // check load it again.
    auto ctx = NewContext(*cfg, "https://launcher:5559", "", "", dir + "/signing.key", zqlog::DefaultLogger());
    if (c.err.empty()) {
      ASSERT_TRUE(ctx) << ctx.error().Message();
      EXPECT_EQ((*ctx)->Config.NewURL("/v1/jobs"), "https://launcher:5559/v1/jobs");
      EXPECT_EQ((*ctx)->Config.Cluster, "Local");
      EXPECT_FALSE((*ctx)->Config.Kubernetes());
    } else {
      ASSERT_FALSE(ctx);
      // Compares only the beginning, which leaves room for further detail after the expected text.
      EXPECT_EQ(ctx.error().Message().substr(0, c.err.size()), c.err);
    }
  }
  // The signing key is made once, private to its owner, and refused when
  // it is not.
  EXPECT_EQ(fs::status(dir + "/signing.key").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Adding group read turns mode 0600 into 0640, which the next load must refuse.
  fs::permissions(dir + "/signing.key", fs::perms::group_read, fs::perm_options::add);
  auto loose = LoadOrCreateSigningKey(dir + "/signing.key");
  ASSERT_FALSE(loose);
  EXPECT_EQ(loose.error().Message(), "launcher signing key file mode must be 0600: " + dir + "/signing.key");
  fs::remove_all(dir);
}

// Answers from a list, counting the asks.
class scriptedProvider final : public ServiceAccountProvider {
 public:
  std::optional<std::string> DefaultAccount() const override { return defaultAccount; }
  Result<std::vector<std::string>> ServiceAccounts() const override {
    // Only the first ask can fail. A manager that asked again would get the list, so the repeated
    // "launcher down" below proves that the failure was kept.
    asks++;
    if (asks == 1 && fail) return Unexpected(errors::New("launcher down"));
    return std::vector<std::string>{"default", "reports"};
  }
  bool fail = false;
  std::string defaultAccount = "default";
  mutable int asks = 0;
};

TEST(LauncherServiceAccountManager, LoadsOnceAndKeepsAFirstFailure) {
  auto failing = std::make_shared<scriptedProvider>();
  failing->fail = true;
  auto m = NewLauncherServiceAccountManager(failing, true, true);
  // IsValid does not trigger the load, so even a name the provider knows is refused at this point.
  EXPECT_FALSE(m->IsValid("default"));  // nothing loaded yet
  EXPECT_EQ(m->ServiceAccounts().error().Message(), "launcher down");
  EXPECT_EQ(m->ServiceAccounts().error().Message(), "launcher down");
  // Two ServiceAccounts calls and one IsValid call led to a single request.
  EXPECT_EQ(failing->asks, 1);

  auto working = std::make_shared<scriptedProvider>();
  auto v = NewLauncherServiceAccountManager(working, true, true);
  EXPECT_EQ(*v->ServiceAccounts(), (std::vector<std::string>{"default", "reports"}));
  EXPECT_TRUE(v->IsValid("reports"));
  // Names are compared exactly, including case.
  EXPECT_FALSE(v->IsValid("Reports"));
  EXPECT_EQ(v->DefaultAccount(), std::optional<std::string>("default"));
  // Validation off accepts every name.
  EXPECT_TRUE(NewLauncherServiceAccountManager(working, false, false)->IsValid("anything"));
}

TEST(LauncherServiceAccounts, StartUpCheckOfTheDefaultAccount) {
  struct Case {
    std::string name;
    // validateSetting goes into the context's Config and validate into the manager. NewContext can
    // make them differ, when validation is on but content may not select accounts.
    bool fail, validateSetting, validate;
    std::string defaultAccount, err;
  } cases[] = {
      {"known default", false, true, true, "default", ""},
      {"unknown default", false, true, true, "other",
       "Launcher is unable to find configured global default service account: other in namespace: ns"},
      // Validation on but content accounts off: the manager accepts every name.
      {"manager accepts every name", false, true, false, "other", ""},
      {"validation off still needs the list", true, false, false, "default", "launcher down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto provider = std::make_shared<scriptedProvider>();
    // Set before InitServiceAccounts, whose first step is the one load the manager makes.
    provider->fail = c.fail;
    provider->defaultAccount = c.defaultAccount;
    Context ctx;
    ctx.Config.KubernetesValidateServiceAccounts = c.validateSetting;
    ctx.ServiceAccountManager = NewLauncherServiceAccountManager(provider, true, c.validate);
    auto logger = zqlog::DefaultLogger();
    Status s = InitServiceAccounts(*logger, ctx, "ns");
    // In the last case the load error arrives unchanged, although validation is off.
    EXPECT_EQ(s ? "" : s.error().Message(), c.err);
  }
}

}  // namespace
}  // namespace halyard::launcher
