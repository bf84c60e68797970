/*
 * Pins down which back end NewContext picks for a configuration, and which configurations it
 * refuses, by looking only at what the returned Context answers. Both tests change one
 * configuration step by step, so the order of their blocks matters. No job is run.
 */
#include "job/runners/context.h"

#include <gtest/gtest.h>

#include "config/configuration.h"
#include "launcher/signature.h"
#include "util/testing/fs.h"
#include "zqlog/debug_logger.h"

namespace halyard::job::runners {
namespace {

TEST(RunnerContext, OnHostBackEndsAndRefusedOffHostOnes) {
  auto cfg = *config::NewDefaultConfiguration();
  cfg->Server.DataDir = "/var/lib/hy";
  // Relies on the defaults leaving both Launcher.Enabled and Kubernetes.Enabled off; otherwise the
  // missing contexts would be refused.
  auto native = NewContext(*cfg);
  ASSERT_TRUE(native) << native.error().Message();
  EXPECT_EQ((*native)->Config().Cluster(), "Local");
  EXPECT_EQ((*native)->Config().GetDataDir(), "/var/lib/hy");
  EXPECT_EQ((*native)->Config().GetDataDirPVCName(), "");
  EXPECT_TRUE((*native)->Config().InteractiveContentAnnotations().empty());
  EXPECT_TRUE((*native)->Native());
  EXPECT_FALSE((*native)->Kubernetes());
  // The static manager made with no account names accepts whatever name it is asked about.
  EXPECT_TRUE((*native)->ServiceAccountManager->IsValid("any"));
  EXPECT_FALSE((*native)->ServiceAccountManager->ContentServiceAccountsEnabled());
  // Only construction is checked, so null collaborators will do.
  auto runner = (*native)->NewProcessRunner(nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(runner, nullptr);

  cfg->Launcher.Enabled = true;
  EXPECT_EQ(NewContext(*cfg).error().Message(), "running jobs through the job launcher needs a launcher context");
  // The choice of plug-in does not change the refusal, which looks at Launcher.Enabled and the
  // context only.
  cfg->Launcher.Kubernetes = true;
  EXPECT_EQ(NewContext(*cfg).error().Message(), "running jobs through the job launcher needs a launcher context");
  // The launcher check comes first in NewContext, so it has to be off for the Kubernetes refusal
  // to be reached.
  cfg->Launcher.Enabled = false;
  cfg->Launcher.Kubernetes = false;
  cfg->Kubernetes.Enabled = true;
  EXPECT_EQ(NewContext(*cfg).error().Message(), "running jobs on Kubernetes needs a started Kubernetes context");
}

TEST(RunnerContext, TheLauncherRunsJobsOnThisHostOnlyWithItsLocalPlugInAndOnItsClusterWithTheOther) {
  auto cfg = *config::NewDefaultConfiguration();
  cfg->Launcher.Enabled = true;
  auto lc = std::make_shared<launcher::Context>();
  lc->Config.URL = "http://127.0.0.1:1";
  lc->Config.Cluster = "Local";
  // A null pointer with a deleter that does nothing: the shared_ptr owns a control block but still
  // tests false, as a client that was never made would.
  lc->Client = std::shared_ptr<launcher::Client>(nullptr, [](launcher::Client*) {});
  EXPECT_FALSE(NewContext(*cfg, lc));  // a context without a client
  util::testing::TempDir dir;
  auto made = launcher::NewClient(nullptr, nullptr, "", "", "", {}, *launcher::LoadOrCreateSigningKey(dir / "signing.key"));
  ASSERT_TRUE(made) << made.error().Message();
  lc->Client = *made;
  // Neither plug-in flag is set here, so the host-porters are the local ones, but the jobs do not
  // count as native.
  auto ctx = NewContext(*cfg, lc);
  ASSERT_TRUE(ctx) << ctx.error().Message();
  EXPECT_FALSE((*ctx)->Native());
  EXPECT_FALSE((*ctx)->Kubernetes());
  EXPECT_EQ((*ctx)->Config().Cluster(), "Local");
  // The local plug-in runs jobs on this host: their helper takes the
  // payload key on descriptor 3.
  cfg->Launcher.Local = true;
  auto local = NewContext(*cfg, lc);
  ASSERT_TRUE(local) << local.error().Message();
  EXPECT_TRUE((*local)->Native());
  // On its Kubernetes plug-in the endpoints are the cluster's and the
  // accounts the launcher's.
  cfg->Launcher.Local = false;
  cfg->Launcher.Kubernetes = true;
  // Set before NewContext, which copies the pointer; the comparison below then checks that both
  // hold the very same manager.
  lc->ServiceAccountManager =
      std::make_shared<launcher::StaticServiceAccountManager>("default", std::vector<std::string>{"default"}, true, true);
  auto onCluster = NewContext(*cfg, lc);
  ASSERT_TRUE(onCluster) << onCluster.error().Message();
  EXPECT_TRUE((*onCluster)->Kubernetes());
  EXPECT_FALSE((*onCluster)->Native());
  EXPECT_EQ((*onCluster)->Config().Cluster(), "Kubernetes");
  EXPECT_EQ((*onCluster)->ServiceAccountManager, lc->ServiceAccountManager);
  // Only "default" is in the list given to the manager.
  EXPECT_FALSE((*onCluster)->ServiceAccountManager->IsValid("reports"));
  cfg->Launcher.Kubernetes = false;
  // A recorded job the launcher cannot be asked about is not counted as
  // stopped.
  store::JobRecord row;
  // The context built earlier keeps its launcher stopper, whatever was changed in the
  // configuration since.
  row.RemoteId = store::NullString{"abc", true};
  EXPECT_FALSE((*ctx)->Stop(*zqlog::NewDebugLogger(0), row));
}

}  // namespace
}  // namespace halyard::job::runners
