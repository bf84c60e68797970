// The real server with jobs on a cluster: the fake API server stands in for
// the cluster; the start-up fills the watch caches before it goes on, skips
// the checks that only jobs on this host need, and refuses settings that
// would send jobs to two back ends.
#include "cmd/halyard/integration_fixture.h"
#include "kubernetes/testing/fake_cluster.h"

namespace hyit {
namespace {

class KubernetesServer : public ResolvedServer {
 protected:
  void SetUp() override {
    ResolvedServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fake_ = std::make_unique<halyard::kubernetes::testing::FakeCluster>(root_ / "fake");
    ASSERT_GT(fake_->Port(), 0);
  }
  void TearDown() override {
    fake_.reset();
    ResolvedServer::TearDown();
  }
  // Jobs on the fake cluster, with the cluster's debug lines.
  std::string kubernetesConfig(const std::string& extra = "") {
    runtimes_ = "[Python]\nEnabled = false\n[R]\nEnabled = false\n";
    return writeConfig("[Kubernetes]\nEnabled = true\nNamespace = content-it\nKubeconfig = " + fake_->WriteKubeconfig() +
                       "\nDataDir = " + (root_ / "data").string() + "\n[Debug]\nLog = kubernetes\n" + extra);
  }
  // The schema, made by a run that ends before the back ends start.
  void initialize(const std::string& config) {
    ServerProcess init({"--config", config, "--initialize-schema"});
    ASSERT_EQ(init.Wait(30s), 0) << init.Output();
  }
  std::unique_ptr<halyard::kubernetes::testing::FakeCluster> fake_;
};

TEST_F(KubernetesServer, StartsOnceTheClusterCachesHaveSyncedWithoutTheOnHostChecks) {
  const std::string config = kubernetesConfig();
  initialize(config);
  // Content never runs from this host's temporary directory, so the run-as
  // account need not be able to run programs there.
  fs::permissions(root_ / "tmp", fs::perms::owner_all);
  ServerProcess server({"--config", config});
  ASSERT_TRUE(server.WaitForInOrder({"Waiting for Kubernetes informer caches to sync (namespace: content-it)",
                                   "Kubernetes informer caches synced", "Startup complete"},
                                  30s))
      << server.Output();
  for (const std::string plural : {"jobs", "pods", "services", "endpointslices"}) {
    EXPECT_EQ(fake_->Requests("list " + plural), 1) << plural;
  }
  EXPECT_TRUE(fake_->Requests("list serviceaccounts") >= 1);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0) << server.Output();

  // The same host running its own jobs stops at that check.
  ServerProcess onHost({"--config", writeConfig("", "on-host.gcfg")});
  EXPECT_EQ(onHost.Wait(30s), 1) << onHost.Output();
  EXPECT_NE(onHost.Output().find("Server.TempDir"), std::string::npos) << onHost.Output();
}

TEST_F(KubernetesServer, RefusesToStartWithoutTheCachesOrBesideTheLauncher) {
  struct Case {
    std::string name, extra, want;
    bool denyEndpointSlices;
  } cases[] = {
      {"launcher too", "[Launcher]\nEnabled = true\n", "Error: Launcher.Enabled and Kubernetes.Enabled cannot both be set", false},
      {"endpoint slices forbidden", "", "Failed to initialize Kubernetes context: failed to sync cache for *v1.EndpointSlice",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string config = kubernetesConfig(c.extra);
    if (c.denyEndpointSlices) {
      initialize(config);
      fake_->Deny("list", "endpointslices");
    }
    ServerProcess p({"--config", config});
    EXPECT_EQ(p.Wait(30s), 1) << p.Output();
    EXPECT_NE(p.Output().find(c.want), std::string::npos) << p.Output();
  }
}

}  // namespace
}  // namespace hyit
