#include "job/runners/settings_config.h"

#include <gtest/gtest.h>

namespace halyard::job::runners {
namespace {

TEST(SettingsConfigTest, BackEndSectionsServeTheJobRunners) {
  config::LauncherConfig l;
  l.DataDir = "/srv/data";
  l.DataDirPVCName = "pvc";
  l.DataDirNFSHost = "nfs";
  l.kubernetesInteractiveContentAnnotationsMap = std::map<std::string, std::string>{{"a", "1"}};
  auto local = NewRunnersConfig(l);
  EXPECT_EQ(local->Cluster(), "Local");
  EXPECT_EQ(local->GetDataDir(), "/srv/data");
  EXPECT_EQ(local->GetDataDirPVCName(), "pvc");
  EXPECT_EQ(local->GetDataDirNFSHost(), "nfs");
  EXPECT_EQ(local->InteractiveContentAnnotations(), (std::map<std::string, std::string>{{"a", "1"}}));
  EXPECT_TRUE(local->RenderedContentAnnotations().empty());
  l.Kubernetes = true;
  EXPECT_EQ(NewRunnersConfig(l)->Cluster(), "Kubernetes");

  config::KubernetesConfig k;
  k.renderedContentAnnotationsMap = std::map<std::string, std::string>{{"r", "2"}};
  auto kube = NewRunnersConfig(k);
  EXPECT_EQ(kube->Cluster(), "Kubernetes");
  EXPECT_EQ(kube->RenderedContentAnnotations(), (std::map<std::string, std::string>{{"r", "2"}}));
}

}  // namespace
}  // namespace halyard::job::runners
