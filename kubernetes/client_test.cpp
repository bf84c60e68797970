/*
 * Runs the namespace-bound client against a fake cluster that answers over HTTP, TLS and WebSocket
 * streams. The fixture starts the fake, writes a kubeconfig for it and builds the client from that
 * file, so configuration loading is exercised too. Tests seed objects with Put, act through the
 * client, and then check the results along with what the fake recorded through Requests and
 * Attached. The last two tests build their own fake, one to check it with kubectl and one for
 * certificate trust.
 */
#include "kubernetes/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "kubernetes/config.h"
#include "kubernetes/errors.h"
#include "kubernetes/testing/fake_cluster.h"
#include "util/encoding.h"
#include "util/io.h"
#include "util/testing/fs.h"

namespace halyard::kubernetes {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;

class KubernetesClientTest : public ::testing::Test {
 protected:
  // The fake has to exist before its kubeconfig can be written, and the client needs the loaded
  // configuration. A fatal assertion here keeps the test body from running, so tests can use
  // client_ without checking it.
  void SetUp() override {
    fake_ = std::make_unique<testing::FakeCluster>(dir_ / "fake", std::vector<std::string>{"--token", "t0ken"});
    auto cfg = LoadKubeconfig(fake_->WriteKubeconfig("t0ken"));
    ASSERT_TRUE(cfg) << cfg.error().Message();
    client_ = NewKubernetesClient("ns1", *cfg);
    fake_->Put("pods", "ns1", "p1", json{{"status", {{"phase", "Running"}}}});
  }
  // Declared first so that it is destroyed last, after the fake that works inside it.
  util::testing::TempDir dir_;
  std::unique_ptr<testing::FakeCluster> fake_;
  std::shared_ptr<KubernetesClient> client_;
};

TEST_F(KubernetesClientTest, APIErrorsComeBackUnwrappedAndTestableForNotFound) {
  auto job = client_->GetJob(halyard::Context::Background(), "missing");
  ASSERT_FALSE(job);
  EXPECT_TRUE(IsNotFound(job.error()));
  // The server's own text, with no prefix added by the client.
  EXPECT_EQ(job.error().Message(), "jobs \"missing\" not found");
  auto pod = client_->GetPod(halyard::Context::Background(), "p1");
  ASSERT_TRUE(pod);
  EXPECT_EQ(Name(*pod), "p1");

  // A rejected token must stay distinguishable from a missing object, although p1 exists: the code
  // is 401 and IsNotFound is false.
  auto cfg = LoadKubeconfig(fake_->WriteKubeconfig("wrong"));
  ASSERT_TRUE(cfg);
  auto refused = NewKubernetesClient("ns1", *cfg)->GetPod(halyard::Context::Background(), "p1");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(IsNotFound(refused.error()));
  EXPECT_EQ(errors::As<APIStatus>(refused.error())->Code(), 401);
}

TEST_F(KubernetesClientTest, CreatedObjectsAreNamedByTheServerAndDeletedWithTheirDependents) {
  // The job has no name, only a prefix to which the server adds five characters, making 8 + 5 =
  // 13. The unknown field shows that content outside the Job schema comes back unchanged.
  auto job = client_->CreateJob(halyard::Context::Background(),
                                json{{"metadata", {{"generateName", "content-"}, {"labels", {{"k", "v"}}}}},
                                     {"spec", {{"unknownField", {{"kept", true}}}}}});
  ASSERT_TRUE(job) << job.error().Message();
  const std::string name = Name(*job);
  EXPECT_THAT(name, ::testing::StartsWith("content-"));
  EXPECT_EQ(name.size(), std::string("content-").size() + 5);
  EXPECT_EQ((*job)["spec"]["unknownField"]["kept"], true);
  json svcObj = {{"metadata", {{"name", name + "-service"}}}};
  // The owner reference needs the job's uid, which exists only after creation, so the Service has
  // to be created second. This link is what lets deleting the job remove the Service.
  svcObj["metadata"]["ownerReferences"] = json::array(
      {json{{"apiVersion", "batch/v1"}, {"kind", "Job"}, {"name", name}, {"uid", (*job)["metadata"]["uid"]}}});
  auto svc = client_->CreateService(halyard::Context::Background(), svcObj);
  ASSERT_TRUE(svc) << svc.error().Message();
  ASSERT_TRUE(client_->DeleteJob(halyard::Context::Background(), name, "Background"));
  EXPECT_EQ(fake_->Requests("delete propagation Background"), 1);
  EXPECT_TRUE(IsNotFound(client_->GetService(halyard::Context::Background(), name + "-service").error()));
  // Deleting a job that is already gone reports not found instead of success.
  EXPECT_TRUE(IsNotFound(client_->DeleteJob(halyard::Context::Background(), name, "Background").error()));
}

TEST_F(KubernetesClientTest, ListsFilterByLabelSelector) {
  fake_->Put("serviceaccounts", "ns1", "labelled", json{{"metadata", {{"labels", {{"halyard.example/service-account", ""}}}}}});
  fake_->Put("serviceaccounts", "ns1", "plain", json::object());
  // A bare key as selector matches on the label's presence, so the empty value on the first
  // account still counts, and the account without labels is left out.
  auto list = client_->ListServiceAccounts(halyard::Context::Background(), ListOptions{"halyard.example/service-account", ""});
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ((*list)["items"].size(), 1u);
  EXPECT_EQ(Name((*list)["items"][0]), "labelled");
}

TEST_F(KubernetesClientTest, ExecCollectsBothOutputsAndTheExitStatus) {
  // An empty wantErr means the command must succeed. The second case writes before it fails, which
  // checks that output is kept next to a non-zero exit.
  struct Case {
    std::vector<std::string> command;
    std::string out, err, wantErr;
  } cases[] = {
      {{"sh", "-c", "echo out; echo err >&2"}, "out\n", "err\n", ""},
      {{"sh", "-c", "echo partial; exit 3"}, "partial\n", "", "failed to exec pod: command terminated with exit code 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.back());
    ExecResult r = client_->ExecInPod(halyard::Context::Background(), "p1", "halyard-content", c.command);
    EXPECT_EQ(r.Stdout, c.out);
    EXPECT_EQ(r.Stderr, c.err);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(r.Err) << r.Err.error().Message();
    } else {
      ASSERT_FALSE(r.Err);
      EXPECT_EQ(r.Err.error().Message(), c.wantErr);
    }
  }
  // The pod does not exist, so the failure comes from the upgrade and before any command runs.
  // IsNotFound still recognises the API error beneath the added prefix.
  ExecResult gone = client_->ExecInPod(halyard::Context::Background(), "nope", "halyard-content", {"true"});
  ASSERT_FALSE(gone.Err);
  EXPECT_EQ(gone.Err.error().Message(), "failed to upgrade pod exec request: pods \"nope\" not found");
  EXPECT_TRUE(IsNotFound(gone.Err.error()));
  // The two commands from the table each opened a v5 stream; the refused upgrade is not counted.
  EXPECT_EQ(fake_->Requests("stream protocol v5.channel.k8s.io"), 2);
}

TEST_F(KubernetesClientTest, AttachSendsTheWholeInputThenEnds) {
  std::string input(200000, 'x');  // several messages, and 64-bit frame lengths
  // Changes one character in every 997, for example j at index 997 since 997 mod 26 is 9. At most
  // 32767 bytes go into a message, so the input takes at least seven, and the marks help a lost or
  // reordered one show up in the comparison.
  for (size_t i = 0; i < input.size(); i += 997) input[i] = static_cast<char>('a' + i % 26);
  io::StringReader in(input);
  ASSERT_TRUE(client_->AttachToPod(halyard::Context::Background(), "p1", "halyard-content", in));
  EXPECT_EQ(fake_->Attached("p1"), input);

  io::StringReader again("x");
  auto st = client_->AttachToPod(halyard::Context::Background(), "nope", "halyard-content", again);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to attach to pod stream: pods \"nope\" not found");
}

TEST(KubernetesFake, DebiansCommandLineClientListsAndWatchesIt) {
  // The fake speaks the real wire: the stock client reads its lists and its
  // watch stream. (It sends no token over plain HTTP, so none is asked.)
  util::testing::TempDir dir_;
  auto fake_ = std::make_unique<testing::FakeCluster>(dir_ / "fake");
  fake_->Put("jobs", "ns1", "j1", json{{"metadata", {{"labels", {{"app", "a"}}}}}});
  const std::string kubectl = "kubectl --kubeconfig " + fake_->WriteKubeconfig() + " -n ns1 ";
  const std::string list = dir_ / "list.txt";
  // Both output streams go to the file, so kubectl's own error text appears in the failure
  // message.
  ASSERT_EQ(std::system((kubectl + "get jobs -o name > " + list + " 2>&1").c_str()), 0) << util::testing::ReadFile(list);
  EXPECT_EQ(util::testing::ReadFile(list), "job.batch/j1\n");
  const std::string watch = dir_ / "watch.txt";
  // The command blocks, so it runs on its own thread while the test adds a pod. Its exit status is
  // dropped because timeout ends the watch after 3 seconds and reports that as a failure.
  std::thread watcher([&] { (void)std::system(("timeout 3 " + kubectl + "get pods -o name --watch-only > " + watch + " 2>&1").c_str()); });
  // With --watch-only just changes made after the watch begins are printed. The pause gives
  // kubectl time to connect and leaves about half of the 3 seconds for the event to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  fake_->Put("pods", "ns1", "p2", json::object());
  // The output file is complete only once the command has ended, so the join comes before the
  // read.
  watcher.join();
  EXPECT_EQ(util::testing::ReadFile(watch), "pod/p2\n");
  EXPECT_GE(fake_->Requests("watch pods"), 1);
}

}  // namespace
}  // namespace halyard::kubernetes

namespace halyard::kubernetes {
namespace {

// A self-signed certificate for 127.0.0.1 under dir: cert.pem, key.pem.
void makeCertificate(const std::string& dir, const std::string& name) {
  // The subject alternative name is needed because clients connect by IP address and check it
  // against that entry. With -nodes the key is stored unencrypted, so the server can load it
  // without a passphrase. Being self-signed, the certificate also serves as its own authority.
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
                          "subjectAltName=IP:127.0.0.1 -keyout " + dir + "/" + name + "-key.pem -out " + dir + "/" + name +
                          "-cert.pem >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

TEST(KubernetesTLS, TrustsOnlyTheKubeconfigsAuthorityForRequestsAndStreams) {
  util::testing::TempDir dir;
  makeCertificate(dir.path(), "server");
  makeCertificate(dir.path(), "other");
  testing::FakeCluster fake(dir / "fake", {"--tls-cert", dir / "server-cert.pem", "--tls-key", dir / "server-key.pem"});
  fake.Put("pods", "ns1", "p1", json{{"status", {{"phase", "Running"}}}});
  // Both certificates are made alike for the same address, and the server presents the first. The
  // cases differ only in which one the kubeconfig names as authority, so a refusal can come only
  // from trust.
  struct Case {
    std::string ca;
    bool ok;
  } cases[] = {{"server", true}, {"other", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ca);
    // The kubeconfig field holds the whole PEM file in base64, not a path to it.
    const std::string data = util::Base64Encode(util::testing::ReadFile(dir / (c.ca + "-cert.pem")));
    auto cfg = LoadKubeconfig(fake.WriteKubeconfig("", "x", "    certificate-authority-data: " + data + "\n"));
    ASSERT_TRUE(cfg) << cfg.error().Message();
    auto client = NewKubernetesClient("ns1", *cfg);
    auto pod = client->GetPod(halyard::Context::Background(), "p1");
    // Exec goes through the WebSocket upgrade instead of a plain request, so this shows that the
    // same authority is applied to streams.
    ExecResult exec = client->ExecInPod(halyard::Context::Background(), "p1", "halyard-content", {"echo", "over tls"});
    if (c.ok) {
      EXPECT_TRUE(pod) << pod.error().Message();
      EXPECT_TRUE(exec.Err) << exec.Err.error().Message();
      EXPECT_EQ(exec.Stdout, "over tls\n");
    } else {
      ASSERT_FALSE(pod);
      // A certificate that does not verify is classed as a permanent error.
      EXPECT_TRUE(errors::Is(pod.error(), httpclient::ErrPermanent)) << pod.error().Message();
      EXPECT_FALSE(exec.Err);
    }
  }
}

}  // namespace
}  // namespace halyard::kubernetes
