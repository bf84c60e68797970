#include "kubernetes/resources.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kubernetes/errors.h"
#include "kubernetes/quantity.h"
#include "kubernetes/testing/fake_cluster.h"
#include "logger/debug/regions.h"
#include "util/testing/fs.h"
#include "zqlog/debug_logger.h"

namespace halyard::kubernetes {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;

std::shared_ptr<const zqlog::DebugLogger> debugLogger() { return zqlog::NewDebugLogger(logger::debug::Kubernetes); }

class fixedUsers final : public UserGroupProvider {
 public:
  Result<User> LookupUser(const std::string& name) const override {
    if (name == "alice") return User{"1001", "1001", {"1001", "2000", "3000"}};
    if (name == "odd") return User{"x1", "1", {}};
    return Unexpected(errors::New("user: unknown user " + name));
  }
  Result<std::string> LookupGroup(const std::string& name) const override {
    if (name == "content") return std::string("2000");
    return Unexpected(errors::New("group: unknown group " + name));
  }
};

launcher::Job contentJob() {
  launcher::Job job = launcher::NewJob("render-42", "Kubernetes", "img:1", "alice");
  job.Exe = "/opt/halyard/ext/halyard-session";
  job.Args = std::vector<std::string>{"-key-fd", "0"};
  job.WorkingDirectory = "/work";
  job.ExposedPorts = std::vector<launcher::ExposedPort>{{8080, 0}, {9090, 0}};
  job.Environment.values = std::vector<launcher::EnvironmentValue>{{"B", "3"}, {"C", "4"}};
  job.ResourceLimits = std::vector<launcher::ResourceLimit>{{"memory", "2", "", ""}, {"cpuCount", "0.5", "", ""}};
  (void)job.JobInfo.AssignLabel(std::string(launcher::kLabelPrefix) + "guid", "abc");
  return job;
}

Object merge(const Object& base, const launcher::Job& job, const launcher::ServiceAccountManager* accounts = nullptr) {
  Object out = base;
  auto st = MergeJobRequest(*debugLogger(), out, "ns1", "content", fixedUsers(), job, accounts);
  EXPECT_TRUE(st) << st.error().Message();
  return out;
}

TEST(KubernetesResources, OverlayAloneMakesTheWholeJob) {
  const Object j = merge(Object::object(), contentJob());
  EXPECT_FALSE(j["metadata"].contains("name"));
  EXPECT_EQ(j["metadata"]["generateName"], "render-42-");
  EXPECT_EQ(j["metadata"]["namespace"], "ns1");
  EXPECT_EQ(j["metadata"]["labels"]["halyard.orvane.io/guid"], "abc");
  EXPECT_EQ(j["spec"]["template"]["metadata"]["labels"], j["metadata"]["labels"]);
  EXPECT_EQ(j["spec"]["parallelism"], 1);
  EXPECT_EQ(j["spec"]["backoffLimit"], 0);
  EXPECT_EQ(j["spec"]["ttlSecondsAfterFinished"], 300);
  const Object& pod = j["spec"]["template"]["spec"];
  EXPECT_EQ(pod["restartPolicy"], "Never");
  EXPECT_FALSE(pod.contains("serviceAccountName"));
  EXPECT_EQ(pod["securityContext"], (json{{"runAsUser", 1001}, {"runAsGroup", 2000}, {"supplementalGroups", {1001, 3000}}}));
  ASSERT_EQ(pod["containers"].size(), 1u);
  EXPECT_EQ(pod["containers"][0], (json{{"name", "halyard-content"},
                                        {"image", "img:1"},
                                        {"command", {"/opt/halyard/ext/halyard-session"}},
                                        {"args", {"-key-fd", "0"}},
                                        {"workingDir", "/work"},
                                        {"ports", {{{"containerPort", 8080}}, {{"containerPort", 9090}}}},
                                        {"env", {{{"name", "B"}, {"value", "3"}}, {{"name", "C"}, {"value", "4"}}}},
                                        {"resources", {{"limits", {{"memory", "2M"}, {"cpu", "0.5"}}}, {"requests", json::object()}}},
                                        {"volumeMounts", json::array()},
                                        {"stdin", true},
                                        {"stdinOnce", true}}));
}

TEST(KubernetesResources, BaseKeepsWhatTheOverlayDoesNotName) {
  const std::string yaml = R"(
apiVersion: batch/v1
kind: Job
metadata:
  name: fixed
  labels: {site: a, halyard.orvane.io/guid: base}
spec:
  parallelism: 3
  backoffLimit: 6
  ttlSecondsAfterFinished: 0
  siteExtension: {keep: [1, "two", 3.5, null, true]}
  template:
    spec:
      serviceAccountName: unlabelled
      nodeSelector: {disk: ssd}
      securityContext: {runAsUser: 0, fsGroup: 44}
      volumes: [{name: scratch, emptyDir: {}}]
      containers:
      - name: sidecar
        image: proxy:2
        securityContext: {runAsUser: 0}
      - name: halyard-content
        image: ignored
        args: [old]
        env: [{name: A, value: "1"}, {name: B, value: "2"}]
        resources: {limits: {memory: 1Gi, ephemeral-storage: 1Gi}}
        volumeMounts: [{name: scratch, mountPath: /scratch}]
        securityContext: {runAsUser: 0, runAsGroup: 0, readOnlyRootFilesystem: true}
---
kind: Ignored
)";
  auto base = LoadResource(yaml, "job");
  ASSERT_TRUE(base) << base.error().Message();
  launcher::Job job = contentJob();
  job.Mounts = std::vector<launcher::Mount>{launcher::NewMountNFS("nfs1", "/export", "/data", launcher::ManagerType::kUser)};
  launcher::StaticServiceAccountManager accounts("", {"labelled"}, true, true);
  const Object j = merge(*base, job, &accounts);
  EXPECT_EQ(j["metadata"]["labels"]["site"], "a");
  EXPECT_EQ(j["metadata"]["labels"]["halyard.orvane.io/guid"], "abc");  // the job's value wins
  EXPECT_EQ(j["spec"]["parallelism"], 1);
  EXPECT_EQ(j["spec"]["backoffLimit"], 0);
  EXPECT_EQ(j["spec"]["ttlSecondsAfterFinished"], 0);
  EXPECT_EQ(j["spec"]["siteExtension"], (json{{"keep", {1, "two", 3.5, nullptr, true}}}));
  const Object& pod = j["spec"]["template"]["spec"];
  EXPECT_FALSE(pod.contains("serviceAccountName"));  // the base's account has no label
  EXPECT_EQ(pod["nodeSelector"], (json{{"disk", "ssd"}}));
  EXPECT_EQ(pod["securityContext"],
            (json{{"runAsUser", 1001}, {"runAsGroup", 2000}, {"supplementalGroups", {1001, 3000}}, {"fsGroup", 44}}));
  EXPECT_EQ(pod["volumes"], (json{{{"name", "scratch"}, {"emptyDir", json::object()}},
                                  {{"name", "halyard-mount0"}, {"nfs", {{"server", "nfs1"}, {"path", "/export"}}}}}));
  ASSERT_EQ(pod["containers"].size(), 2u);
  EXPECT_EQ(pod["containers"][0], (json{{"name", "sidecar"}, {"image", "proxy:2"}, {"securityContext", {{"runAsUser", 0}}}}));
  const Object& c = pod["containers"][1];
  EXPECT_EQ(c["image"], "img:1");
  EXPECT_EQ(c["args"], (json{"-key-fd", "0"}));
  EXPECT_EQ(c["env"], (json{{{"name", "A"}, {"value", "1"}}, {{"name", "B"}, {"value", "3"}}, {{"name", "C"}, {"value", "4"}}}));
  EXPECT_EQ(c["resources"]["limits"], (json{{"memory", "2M"}, {"ephemeral-storage", "1Gi"}, {"cpu", "0.5"}}));
  EXPECT_EQ(c["volumeMounts"], (json{{{"name", "scratch"}, {"mountPath", "/scratch"}},
                                     {{"name", "halyard-mount0"}, {"readOnly", false}, {"mountPath", "/data"}}}));
  EXPECT_EQ(c["securityContext"], (json{{"readOnlyRootFilesystem", true}}));

  // JSON bases are read too.
  auto fromJSON = LoadResource(std::string(R"({"spec": {"template": {"spec": {"hostNetwork": false}}}})"), "job");
  ASSERT_TRUE(fromJSON);
  EXPECT_EQ((*fromJSON)["spec"]["template"]["spec"]["hostNetwork"], false);
  auto bad = LoadResource(std::string("{not json"), "service");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("failed to parse service resource base: "));
}

TEST(KubernetesResources, MountsShareAVolumePerSource) {
  const auto user = launcher::ManagerType::kUser;
  auto vm = ConfigureVolumesAndMounts(std::vector<launcher::Mount>{
      launcher::NewMountNFS("nfs1", "/export", "/a", user),
      launcher::NewMountNFSReadOnly("nfs1", "/export", "/b", user),
      launcher::NewMountNFS("nfs2", "/export", "/c", user),
      launcher::NewMountPVC("claim", "sub/dir", "/d", user),
      launcher::NewMountPVC("claim", "", "/e", user),
      launcher::NewMountHostReadOnly("/srv", "/f", user),
  });
  ASSERT_TRUE(vm) << vm.error().Message();
  EXPECT_EQ(vm->Volumes, (json{{{"nfs", {{"server", "nfs1"}, {"path", "/export"}}}, {"name", "halyard-mount0"}},
                               {{"nfs", {{"server", "nfs2"}, {"path", "/export"}}}, {"name", "halyard-mount1"}},
                               {{"persistentVolumeClaim", {{"claimName", "claim"}}}, {"name", "halyard-mount2"}},
                               {{"hostPath", {{"path", "/srv"}}}, {"name", "halyard-mount3"}}}));
  std::vector<std::string> names;
  for (const Object& m : vm->Mounts) names.push_back(m["name"].get<std::string>() + (m.contains("subPath") ? ":" + m["subPath"].get<std::string>() : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"halyard-mount0", "halyard-mount0", "halyard-mount1", "halyard-mount2:sub/dir",
                                             "halyard-mount2", "halyard-mount3"}));
  EXPECT_EQ(vm->Mounts[1]["readOnly"], true);

  auto absent = ConfigureVolumesAndMounts(std::vector<launcher::Mount>{launcher::Mount({}, "/x", false, user)});
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().Message(), "cannot create Kubernetes volume mount: unsupported type: <nil>");
}

TEST(KubernetesResources, LimitsAreQuantitiesAndBareMemoryIsMegabytes) {
  struct Case {
    std::vector<launcher::ResourceLimit> limits;
    json limitsWant, requestsWant;
    std::string err;
  } cases[] = {
      {{{"memory", "2", "", ""}, {"Memory Request", "1.5", "", ""}}, {{"memory", "2M"}}, {{"memory", "1.5M"}}, ""},
      {{{"memory", "512Mi", "", ""}, {"Memory Request", "1G", "", ""}}, {{"memory", "512Mi"}}, {{"memory", "1G"}}, ""},
      {{{"cpuCount", "2", "", ""}, {"CPU Request", "100m", "", ""}, {"NVIDIA GPUs", "1", "", ""}, {"AMD GPUs", "2", "", ""}},
       {{"cpu", "2"}, {"nvidia.com/gpu", "1"}, {"amd.com/gpu", "2"}},
       {{"cpu", "100m"}},
       ""},
      {{{"memory", "1", "", ""}, {"memory", "4Gi", "", ""}, {"other", "7", "", ""}}, {{"memory", "4Gi"}}, json::object(), ""},
      {{{"bogus", "lots", "", ""}}, {}, {}, "invalid resource value \"lots\" for bogus: quantities must match"},
      {{{"memory", "2MB", "", ""}}, {}, {}, "invalid resource value \"2MB\" for memory: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limits[0].Type + "=" + c.limits[0].Value);
    auto r = ConfigureResources(c.limits);
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().Message(), HasSubstr(c.err));
      EXPECT_TRUE(errors::Is(r.error(), ErrFormatWrong));
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Limits, c.limitsWant);
    EXPECT_EQ(r->Requests, c.requestsWant);
  }
}

TEST(KubernetesResources, SecurityContextFailuresNameTheirCause) {
  fixedUsers users;
  struct Case {
    std::string user, group, want;
  } cases[] = {
      {"nobody-here", "content", "cannot lookup target user: user: unknown user nobody-here"},
      {"odd", "content", "cannot convert UID for user odd: "},
      {"alice", "missing", "cannot lookup shared group missing: group: unknown group missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    auto r = ConfigureSecurityContext(c.user, c.group, users);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr(c.want));
  }
}

TEST(KubernetesResources, ServiceAccountIsTheContentsThenTheBasesIfLabelled) {
  launcher::StaticServiceAccountManager accounts("", {"content-sa", "base-sa"}, true, true);
  struct Case {
    std::string content, base, want;
  } cases[] = {
      {"content-sa", "base-sa", "content-sa"},
      {"unlabelled", "base-sa", "base-sa"},
      {"Content-SA", "", ""},  // names compare exactly
      {"unlabelled", "also-unlabelled", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content + "|" + c.base);
    launcher::Job job = contentJob();
    if (!c.content.empty()) job.AddConfig({"serviceAccountName", "string", c.content});
    EXPECT_EQ(ConfigureServiceAccount(*debugLogger(), &accounts, c.base, job), c.want);
  }
}

class KubernetesCreate : public ::testing::Test {
 protected:
  std::shared_ptr<Context> context(const std::string& jobBase = "", const std::string& serviceBase = "") {
    auto k = NewContext(debugLogger(), fake_.WriteKubeconfig(), "ns1", jobBase, std::chrono::minutes(3), serviceBase);
    EXPECT_TRUE(k);
    return *k;
  }
  launcher::Job job() {
    launcher::Job j = contentJob();
    j.User = "root";
    return j;
  }
  util::testing::TempDir dir_;
  testing::FakeCluster fake_{dir_ / "fake"};
};

TEST_F(KubernetesCreate, ServiceIsNamedAfterTheGeneratedJobAndOwnedByIt) {
  util::testing::WriteFile(dir_ / "service.yaml", "spec:\n  type: NodePort\n  ports: [{name: metrics, port: 9100}]\n");
  auto k = context("", dir_ / "service.yaml");
  auto made = CreateJobAndService(halyard::Context::Background(), *k, "root", job());
  ASSERT_TRUE(made) << made.error().Message();
  const std::string name = Name(made->Job);
  EXPECT_THAT(name, ::testing::MatchesRegex("render-42-[a-z0-9]{5}"));
  EXPECT_EQ(fake_.Get("jobs", "ns1", name)["spec"]["template"]["spec"]["securityContext"],
            (json{{"runAsUser", 0}, {"runAsGroup", 0}, {"supplementalGroups", json::array()}}));
  const Object svc = fake_.Get("services", "ns1", name + "-service");
  EXPECT_EQ(Name(made->Service), name + "-service");
  EXPECT_EQ(svc["spec"]["type"], "NodePort");
  EXPECT_EQ(svc["spec"]["selector"], (json{{"batch.kubernetes.io/job-name", name}}));
  EXPECT_EQ(svc["metadata"]["ownerReferences"],
            (json{{{"apiVersion", "batch/v1"}, {"kind", "Job"}, {"name", name}, {"uid", made->Job["metadata"]["uid"]}}}));
  ASSERT_EQ(svc["spec"]["ports"].size(), 3u);
  EXPECT_EQ(svc["spec"]["ports"][0]["name"], "metrics");
  EXPECT_EQ(svc["spec"]["ports"][1]["name"], "port0");
  EXPECT_EQ(svc["spec"]["ports"][1]["port"], 8080);
  EXPECT_EQ(svc["spec"]["ports"][2]["name"], "port1");

  auto plain = CreateJobAndService(halyard::Context::Background(), *context(), "root", job());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Service["spec"]["type"], "ClusterIP");
  EXPECT_NE(Name(plain->Job), name);
}

TEST_F(KubernetesCreate, FailuresCreateNothingOrDeleteTheJob) {
  auto missing = CreateJobAndService(halyard::Context::Background(), *context(dir_ / "absent.yaml"), "root", job());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("failed to open job resource base: open " + dir_ / "absent.yaml"));
  launcher::Job noSource = job();
  noSource.Mounts = std::vector<launcher::Mount>{launcher::Mount({}, "/x", false, launcher::ManagerType::kUser)};
  EXPECT_FALSE(CreateJobAndService(halyard::Context::Background(), *context(), "root", noSource));
  EXPECT_EQ(fake_.Requests("create jobs"), 0);

  fake_.Deny("create", "services");
  auto refused = CreateJobAndService(halyard::Context::Background(), *context(), "root", job());
  ASSERT_FALSE(refused);
  EXPECT_EQ(errors::As<APIStatus>(refused.error())->Code(), 403);
  EXPECT_EQ(fake_.Requests("create jobs"), 1);
  EXPECT_EQ(fake_.Requests("delete propagation Background"), 1);
  EXPECT_EQ(fake_.Call("GET", "/apis/batch/v1/namespaces/ns1/jobs")["items"].size(), 0u);
}

}  // namespace
}  // namespace halyard::kubernetes
