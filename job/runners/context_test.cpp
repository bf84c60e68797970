#include "job/runners/context.h"

#include <gtest/gtest.h>

#include "config/configuration.h"

namespace halyard::job::runners {
namespace {

TEST(RunnerContext, OnHostBackEndsAndRefusedOffHostOnes) {
  auto cfg = *config::NewDefaultConfiguration();
  cfg->Server.DataDir = "/var/lib/hy";
  auto native = NewContext(*cfg);
  ASSERT_TRUE(native) << native.error().Message();
  EXPECT_EQ((*native)->Config().Cluster(), "Local");
  EXPECT_EQ((*native)->Config().GetDataDir(), "/var/lib/hy");
  EXPECT_EQ((*native)->Config().GetDataDirPVCName(), "");
  EXPECT_TRUE((*native)->Config().InteractiveContentAnnotations().empty());
  EXPECT_TRUE((*native)->Native());
  EXPECT_FALSE((*native)->Kubernetes());
  EXPECT_TRUE((*native)->ServiceAccountManager->IsValid("any"));
  EXPECT_FALSE((*native)->ServiceAccountManager->ContentServiceAccountsEnabled());
  auto runner = (*native)->NewProcessRunner(nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(runner, nullptr);

  cfg->Launcher.Enabled = true;
  cfg->Kubernetes.Enabled = true;
  auto launcher = NewContext(*cfg);
  ASSERT_FALSE(launcher);
  EXPECT_EQ(launcher.error().Message(), "running jobs through the job launcher is not available in this build");
  cfg->Launcher.Enabled = false;
  EXPECT_EQ(NewContext(*cfg).error().Message(), "running jobs on Kubernetes is not available in this build");
}

}  // namespace
}  // namespace halyard::job::runners
