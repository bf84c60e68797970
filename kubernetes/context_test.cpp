/*
 * Exercises the context against a fake API server process and temporary files. The first tests
 * cover how the namespace, token and configuration errors come out of NewContextIn. The later ones
 * call Run and check the caches by counting the list requests the server received and by polling
 * for changes that arrive through watches. Each test builds its own directory, server and context,
 * so request counts start afresh.
 */
#include "kubernetes/context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kubernetes/errors.h"
#include "kubernetes/testing/fake_cluster.h"
#include "logger/debug/regions.h"
#include "util/testing/env.h"
#include "util/testing/fs.h"
#include "zqlog/debug_logger.h"

namespace halyard::kubernetes {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;

std::shared_ptr<const zqlog::DebugLogger> debugLogger() { return zqlog::NewDebugLogger(logger::debug::Kubernetes); }

// Polls until cond holds, for changes that arrive through a watch.
template <class F>
bool eventually(F cond) {
  // Gives up after 200 tries 25 ms apart, about five seconds, so a change that never arrives fails
  // the test rather than hanging it.
  for (int i = 0; i < 200; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

TEST(KubernetesContext, NamespaceIsTheSettingElseDefaultOrThePodsOwn) {
  util::testing::TempDir dir;
  testing::FakeCluster fake(dir / "fake");
  // The kubeconfig names a namespace of its own, which must not show up in any result: the first
  // case below expects "default" in spite of it.
  const std::string kubeconfig = fake.WriteKubeconfig("", "named-in-kubeconfig");
  util::testing::WriteFile(dir / "sa/token", "tok\n");
  util::testing::WriteFile(dir / "sa/ca.crt", "");
  util::testing::WriteFile(dir / "sa/namespace", "pod-ns\n");
  util::testing::ScopedEnv host("KUBERNETES_SERVICE_HOST", "127.0.0.1");
  util::testing::ScopedEnv port("KUBERNETES_SERVICE_PORT", "6443");
  struct Case {
    std::string kubeconfig, setting, want;
  } cases[] = {
      {kubeconfig, "", "default"},
      {kubeconfig, "team", "team"},
      {"", "", "pod-ns"},  // the file's line break is not part of it
      {"", "team", "team"},
  };
  // The third case, for example, has no kubeconfig and no setting, so the in-cluster branch reads
  // "pod-ns\n" and trims it to "pod-ns". The client is checked as well as the context, since each
  // holds its own namespace.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kubeconfig + " | " + c.setting);
    auto k = NewContextIn(debugLogger(), c.kubeconfig, c.setting, "", std::chrono::minutes(3), "", dir / "sa");
    ASSERT_TRUE(k) << k.error().Message();
    EXPECT_EQ((*k)->Namespace, c.want);
    EXPECT_EQ((*k)->Client->Namespace(), c.want);
  }
  auto k = NewContextIn(debugLogger(), "", "", "", std::chrono::minutes(3), "", dir / "sa");
  ASSERT_TRUE(k);
  EXPECT_EQ((*k)->Config.Host, "https://127.0.0.1:6443");
  EXPECT_EQ((*k)->Config.BearerTokenFile, dir / "sa/token");
}

TEST(KubernetesContext, InAPodTheTokenIsReadForEveryRequest) {
  util::testing::TempDir dir;
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
                          "subjectAltName=IP:127.0.0.1 -keyout " + dir / "key.pem" + " -out " + dir / "sa/ca.crt" +
                          " >/dev/null 2>&1";
  // openssl writes its certificate into sa, so the directory has to exist first.
  std::filesystem::create_directories(dir / "sa");
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // The server accepts only "rotated-2" while the token file starts with "rotated-1", so the first
  // request must be refused with 401.
  testing::FakeCluster fake(dir / "fake", {"--token", "rotated-2", "--tls-cert", dir / "sa/ca.crt", "--tls-key", dir / "key.pem"});
  fake.Put("pods", "pod-ns", "p1", json::object());
  util::testing::WriteFile(dir / "sa/token", "rotated-1\n");
  util::testing::WriteFile(dir / "sa/namespace", "pod-ns\n");
  util::testing::ScopedEnv host("KUBERNETES_SERVICE_HOST", "127.0.0.1");
  const std::string portText = std::to_string(fake.Port());
  util::testing::ScopedEnv port("KUBERNETES_SERVICE_PORT", portText.c_str());
  auto k = NewContextIn(debugLogger(), "", "", "", std::chrono::minutes(3), "", dir / "sa");
  ASSERT_TRUE(k) << k.error().Message();
  auto refused = (*k)->Client->GetPod(halyard::Context::Background(), "p1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(errors::As<APIStatus>(refused.error())->Code(), 401);
  // The kubelet rotates the token file; the next request carries the new one.
  util::testing::WriteFile(dir / "sa/token", "rotated-2\n");
  // The same client is used again without rebuilding anything; success here shows that the token
  // was not kept from the first request.
  auto pod = (*k)->Client->GetPod(halyard::Context::Background(), "p1");
  ASSERT_TRUE(pod) << pod.error().Message();
  EXPECT_EQ(StringAt(*pod, {"metadata", "namespace"}), "pod-ns");
}

TEST(KubernetesContext, RefusesWhatItCannotUse) {
  util::testing::TempDir dir;
  util::testing::WriteFile(dir / "sa/token", "tok");
  // The context and cluster entries are complete, so loading gets past those lookups and fails on
  // the exec field alone.
  util::testing::WriteFile(dir / "exec.yaml",
                           "current-context: c\ncontexts:\n- name: c\n  context: {cluster: k, user: u}\n"
                           "clusters:\n- name: k\n  cluster: {server: 'https://k:6443'}\n"
                           "users:\n- name: u\n  user:\n    exec: {command: get-token}\n");
  struct Case {
    std::string name, kubeconfig, dir;
    bool env;
    std::string want;
  } cases[] = {
      {"exec plug-in", dir / "exec.yaml", "", false,
       "kubeconfig user \"u\" uses an exec credential plug-in, which is not supported"},
      {"missing kubeconfig", dir / "none.yaml", "", false, "open " + dir / "none.yaml"},
      {"outside a pod", "", dir / "sa", false,
       "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined"},
      {"no namespace file", "", dir / "sa", true, "failed to read in-cluster namespace: open " + dir / "sa/namespace"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<util::testing::ScopedEnv> host, port;
    if (c.env) {
      host.emplace("KUBERNETES_SERVICE_HOST", "10.0.0.1");
      port.emplace("KUBERNETES_SERVICE_PORT", "443");
    } else {
      host.emplace("KUBERNETES_SERVICE_HOST", "");
    }
    auto k = NewContextIn(debugLogger(), c.kubeconfig, "", "", std::chrono::minutes(3), "", c.dir);
    ASSERT_FALSE(k);
    // A substring is matched because the open errors end in the system's own text for the failure.
    EXPECT_THAT(k.error().Message(), HasSubstr(c.want));
  }
}

TEST(KubernetesContext, RunSyncsFourCachesOnceAndTheyFollowTheCluster) {
  util::testing::TempDir dir;
  testing::FakeCluster fake(dir / "fake", {"--token", "s3cret"});
  // Stored before Run, so the job must arrive with the initial list; it is looked up without
  // polling because Run returns only after the caches have synced.
  fake.Put("jobs", "ns1", "early", json{{"metadata", {{"labels", {{"a", "1"}}}}}});
  auto k = NewContext(debugLogger(), fake.WriteKubeconfig("s3cret"), "ns1", "", std::chrono::minutes(3), "");
  ASSERT_TRUE(k) << k.error().Message();
  EXPECT_EQ((*k)->InformerFactory(), nullptr);
  auto [ctx, cancel] = WithCancel(halyard::Context::Background());
  ASSERT_TRUE((*k)->Run(ctx));
  ASSERT_NE((*k)->InformerFactory(), nullptr);
  Informer* jobs = (*k)->InformerFactory()->Lookup(kJobs);
  ASSERT_NE(jobs, nullptr);
  ASSERT_NE(jobs->Get("early"), nullptr);
  for (const std::string plural : {"jobs", "pods", "services", "endpointslices"}) {
    EXPECT_EQ(fake.Requests("list " + plural), 1) << plural;
  }
  // The service-account refresher runs beside the caches.
  EXPECT_TRUE(eventually([&] { return fake.Requests("list serviceaccounts") == 1; }));
  // A second Run starts nothing.
  ASSERT_TRUE((*k)->Run(ctx));
  EXPECT_EQ(fake.Requests("list jobs"), 1);

  Informer* pods = (*k)->InformerFactory()->Lookup(kPods);
  // Atomic because the handler runs on the informer's thread while the test reads the count.
  std::atomic<int> seen = 0;
  const uint64_t h = pods->AddEventHandler([&](EventKind, const Object& o) {
    if (Name(o) == "p1") seen++;
  });
  fake.Put("pods", "ns1", "p1", json{{"metadata", {{"labels", {{"app", "x"}}}}}, {"status", {{"phase", "Pending"}}}});
  fake.Put("pods", "ns2", "other-namespace", json::object());
  ASSERT_TRUE(eventually([&] { return pods->Get("p1") != nullptr; }));
  // The informers are bound to ns1, so a pod put into ns2 must not enter the cache.
  EXPECT_EQ(pods->Get("other-namespace"), nullptr);
  EXPECT_EQ(pods->List(*LabelSelector::Parse("app=x")).size(), 1u);
  EXPECT_EQ(pods->List(*LabelSelector::Parse("app=y")).size(), 0u);

  // After the server forgot its history the informer lists again and goes on.
  fake.Compact();
  fake.Put("pods", "ns1", "p1", json{{"metadata", {{"labels", {{"app", "x"}}}}}, {"status", {{"phase", "Running"}}}});
  ASSERT_TRUE(eventually([&] { return StringAt(*pods->Get("p1"), {"status", "phase"}) == "Running"; }));
  // One list came from the start and the second from the recovery after Compact.
  EXPECT_EQ(fake.Requests("list pods"), 2);
  fake.Remove("pods", "ns1", "p1");
  ASSERT_TRUE(eventually([&] { return pods->Get("p1") == nullptr; }));
  // The cache changes before its handlers are told, on the informer's thread.
  EXPECT_TRUE(eventually([&] { return seen.load() >= 3; })) << seen.load();
  // The handler holds a reference to the local seen, so it must be gone before seen goes out of
  // scope. The second removal reports that the handle is no longer known.
  ASSERT_TRUE(pods->RemoveEventHandler(h));
  EXPECT_FALSE(pods->RemoveEventHandler(h));
  // Run was given a single context, which therefore also serves as the lifetime; canceling it ends
  // the caches and the refresher.
  cancel();
}

TEST(KubernetesContext, ResyncListsEverythingAgain) {
  util::testing::TempDir dir;
  testing::FakeCluster fake(dir / "fake");
  auto k = NewContext(debugLogger(), fake.WriteKubeconfig(), "", "", std::chrono::seconds(1), "");
  ASSERT_TRUE(k);
  // With a kubeconfig and no setting the namespace is "default", so that is where the service has
  // to be put.
  fake.Put("services", "default", "s1", json::object());
  ASSERT_TRUE((*k)->Run(halyard::Context::Background()));
  EXPECT_NE((*k)->InformerFactory()->Lookup(kServices)->Get("s1"), nullptr);
  // The first list is the start's own; a second within the polling time can come from the
  // one-second resync.
  EXPECT_TRUE(eventually([&] { return fake.Requests("list services") >= 2; }));
}

TEST(KubernetesContext, RunFailsWhenATypeCannotBeListedAndKeepsThatResult) {
  util::testing::TempDir dir;
  testing::FakeCluster fake(dir / "fake");
  fake.Deny("list", "endpointslices");
  auto k = NewContext(debugLogger(), fake.WriteKubeconfig(), "", "", std::chrono::minutes(3), "");
  ASSERT_TRUE(k);
  // A background context never ends, so Run can return here only because the denied list makes the
  // sync itself fail.
  auto first = (*k)->Run(halyard::Context::Background());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "failed to sync cache for *v1.EndpointSlice");
  auto second = (*k)->Run(halyard::Context::Background());
  ASSERT_FALSE(second);
  // The stored error is handed out again, not a new one with the same text, which shows that start
  // did not run twice.
  EXPECT_TRUE(second.error().SameAs(first.error()));
  EXPECT_EQ((*k)->InformerFactory(), nullptr);
  // The failed start left nothing listing behind it.
  const int lists = fake.Requests("list endpointslices");
  // The pause leaves time for a leftover retry to reach the server and raise the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(fake.Requests("list endpointslices"), lists);
}

TEST(KubernetesContext, RunEndsWithItsContextWhenTheServerIsGone) {
  util::testing::TempDir dir;
  std::string kubeconfig;
  {
    // The server lives only in this block, so the kubeconfig afterwards points at an address where
    // nothing answers.
    testing::FakeCluster fake(dir / "fake");
    kubeconfig = fake.WriteKubeconfig();
  }
  auto k = NewContext(debugLogger(), kubeconfig, "", "", std::chrono::minutes(3), "");
  ASSERT_TRUE(k);
  auto [ctx, cancel] = WithTimeout(halyard::Context::Background(), std::chrono::milliseconds(500));
  auto st = (*k)->Run(ctx);
  cancel();
  ASSERT_FALSE(st);
  // The type is left out of the match, since none of the caches can sync and the first one
  // reported is not what matters here.
  EXPECT_THAT(st.error().Message(), HasSubstr("failed to sync cache for"));
}

}  // namespace
}  // namespace halyard::kubernetes
