#include "job/capabilities/command.h"

#include <gtest/gtest.h>

#include "cerrors/cerrors.h"
#include "config/configuration.h"
#include "job/capabilities/testing_support.h"
#include "keysmith/crypt/crypter.h"
#include "keysmith/crypt/key.h"
#include "python/hold.h"
#include "r/hold.h"
#include "scrivel/hold.h"
#include "tensorflow/hold.h"
#include "util/nlohmann_json.h"

namespace halyard::job::capabilities {
namespace {

using versioning::NewInstallation;
using versioning::Version;

class podHostPorter final : public hostport::HostPorter {
 public:
  podHostPorter(std::string host, int port) : host_(std::move(host)), port_(port) {}
  Result<util::HostPort> DialHostPort(std::string_view, hostport::Deadline) override { return util::HostPort{host_, port_}; }
  Result<util::HostPort> ListenHostPort() override { return util::HostPort{host_, port_}; }

 private:
  std::string host_;
  int port_;
};

class podFactory final : public hostport::HostPorterFactory {
 public:
  bool Kubernetes() const override { return true; }
  bool Native() const override { return false; }
  std::shared_ptr<hostport::HostPorter> NewHostPorter(std::string_view host, int port,
                                                      const std::shared_ptr<util::LocalPortFinder>&) override {
    return std::make_shared<podHostPorter>(std::string(host), port);
  }
};

class CommandHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = std::make_shared<config::Configuration>();
    cfg_->SetCrypter(keysmith::crypt::NewCrypter(keysmith::crypt::NewKey(), nullptr, false));
    cfg_->R.ConfigActive = "production";
    config::SetConfig(cfg_);
  }
  void TearDown() override { config::SetConfig(nullptr); }

  cruntime::EnvironmentPtr localEnvironment(std::string supervisor = "") {
    auto py = *python::NewHoldPy("major-minor");
    py->Add({NewInstallation("/opt/python/3.11.4/bin/python3", Version(3, 11, 4))});
    auto r = *r::NewHoldR("nearest");
    r->Add({NewInstallation("/opt/R/4.3.2/bin/R", Version(4, 3, 2))});
    return cruntime::NewEnvironment("Local", "Local", "Local", "", r, py, scrivel::DisabledHoldScrivel(),
                                    tensorflow::DisabledHoldTensorFlow(), std::move(supervisor), {},
                                    cruntime::EnvMatchingType{"exact"});
  }

  std::shared_ptr<config::Configuration> cfg_;
  testing::LinesLogger log_;
};

TEST_F(CommandHelpers, ListeningAddressesPerBackEnd) {
  auto finder = util::NewDefaultFinder();
  auto native = hostport::NewLocalHostPorterFactory(true);
  SessionHelper session;
  ASSERT_TRUE(session.Setup(*native, finder));
  EXPECT_TRUE(session.WritesPIDs());
  EXPECT_FALSE(session.KeyOnStdin());
  EXPECT_TRUE(session.ExposedPorts().empty());
  EXPECT_GT(session.ListenPort(), 0);

  podFactory pods;
  ServerHelper behindProxy, facing;
  SessionHelper sess;
  ProxyHelper proxy;
  ASSERT_TRUE(behindProxy.Setup(pods, true, finder));
  ASSERT_TRUE(facing.Setup(pods, false, finder));
  ASSERT_TRUE(sess.Setup(pods, finder));
  ASSERT_TRUE(proxy.Setup(pods, finder));
  EXPECT_FALSE(sess.WritesPIDs());
  EXPECT_TRUE(sess.KeyOnStdin());  // no descriptor of ours reaches a pod
  struct Case {
    const char* name;
    const HostPorterHelper* h;
    std::string host;
    int port;
  } cases[] = {
      {"server behind the proxy", &behindProxy, "127.0.0.1", 3939},
      {"server facing the network", &facing, "0.0.0.0", 3939},
      {"session", &sess, "0.0.0.0", 50734},
      {"proxy", &proxy, "0.0.0.0", 50735},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.h->ListenHost(), c.host);
    EXPECT_EQ(c.h->ListenPort(), c.port);
    ASSERT_EQ(c.h->ExposedPorts().size(), 1u);
    EXPECT_EQ(c.h->ExposedPorts()[0].TargetPort, c.port);
    EXPECT_EQ(c.h->ExposedPorts()[0].PublishedPort, 0);
  }
}

TEST_F(CommandHelpers, CommandLineElementByElementAndSealedPayload) {
  auto encrypter = *session::NewEncrypter(std::string(32, 'k'));
  session::NoopProxyConfigurator proxy;
  podFactory pods;
  SessionHelper sess;
  ASSERT_TRUE(sess.Setup(pods, util::NewDefaultFinder()));
  cfg_->Applications.ProhibitedEnvironment = {"HOME", "TOKEN"};
  const std::string contentEnv = nlohmann::json{{"HOME", *cfg_->Crypter()->Encrypt("/x")},
                                                {"TOKEN", *cfg_->Crypter()->Encrypt("t")},
                                                {"MODE", *cfg_->Crypter()->Encrypt("fast")}}
                                     .dump();
  CommandSetupInput in;
  in.logger = &log_;
  in.breadcrumbs = worker::appspec::NewBreadcrumbsFromFields("g", 1, store::storetypes::BundleId(2),
                                                             store::storetypes::VariantId(0),
                                                             store::storetypes::JobKey("jk"));
  in.sessionHostPorter = &sess;
  in.proxy = &proxy;
  in.encrypter = encrypter.get();
  in.jobMountedDir = "/mnt/job";
  in.runtimeTargetDir = "/opt/rt";
  in.environmentJSON = contentEnv;
  in.prohibitedEnvironment = cfg_->Applications.ProhibitedEnvironment;
  in.initialEnvironment = {{"HALYARD_API_KEY", "plain-key"}, {"PATH", "/bin"}};
  in.supervisor = "/usr/bin/nice -n 5";
  in.commandStdin = "{\"port\":1}";
  in.command = {"/usr/bin/python3", "app.py"};
  CommandHelper h;
  ASSERT_TRUE(h.Setup(in));
  const auto& args = h.Args();
  EXPECT_EQ(args.front(), "/opt/rt/scripts/with-locale.sh");
  EXPECT_EQ(args[1], "/opt/rt/ext/halyard-session");
  EXPECT_EQ(std::vector<std::string>(args.end() - 5, args.end()),
            (std::vector<std::string>{"/usr/bin/nice", "-n", "5", "/usr/bin/python3", "app.py"}));
  for (const std::string& a : args) EXPECT_EQ(a.find("plain-key"), std::string::npos) << a;

  auto payload = nlohmann::json::parse(h.Encoded());
  EXPECT_EQ(payload["Stdin"], "{\"port\":1}");
  std::vector<std::string> names;
  for (const auto& e : payload["Environment"]) {
    names.push_back(e["name"]);
    EXPECT_NE(e["value"], "plain-key");
    if (e["name"] == "MODE") {
      EXPECT_EQ(*encrypter->Decrypt(e["value"].get<std::string>()), "fast");
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"HALYARD_API_KEY", "PATH", "MODE"}));
  EXPECT_EQ(log_.Lines().size(), 2u);

  in.environmentJSON = "[1]";
  CommandHelper bad;
  auto st = bad.Setup(in);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("unable to parse environment JSON: ")) << st.error().Message();

  in.environmentJSON = "{}";
  in.supervisor = "relative/wrapper";
  CommandHelper badSupervisor;
  EXPECT_FALSE(badSupervisor.Setup(in));
}

TEST_F(CommandHelpers, ClusterNamesReadAsLocal) {
  auto envs = cruntime::NewEnvironments(cruntime::NewMemoryEnvironmentProvider({localEnvironment()}));
  ClusterHelper ok;
  ASSERT_TRUE(ok.Setup(log_, *envs, "", "", ""));
  EXPECT_EQ(ok.Environment()->FullName(), "Local");

  struct Case {
    const char* launcher;
    const char* content;
    const char* env;
    std::string line;
  } cases[] = {
      {"Local", "Kube", "x", "error: Content asked for cluster Kube; current cluster is Local"},
      {"", "", "img", "error: Content asked for cluster Local but img is not a Local environment"},
      {"Kube", "Kube", "img", "error: Unable to locate target environment: Kube:img"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    testing::LinesLogger log;
    ClusterHelper h;
    auto st = h.Setup(log, *envs, c.launcher, c.content, c.env);
    ASSERT_FALSE(st);
    EXPECT_TRUE(cerrors::IsRebuildError(st.error()));
    EXPECT_EQ(log.Lines().back(), c.line);
  }
}

TEST_F(CommandHelpers, RuntimeLookupsAskForRebuildsOrFail) {
  auto env = localEnvironment();
  auto dirs = LocalDirectories();
  cfg_->Mount.rLibraryDir = "/mnt/R";
  manifest::Manifest m;
  m.Metadata.EntryPoint = "app:server";
  m.Python.Version = "3.9.1";

  PythonHelper found;
  ASSERT_TRUE(found.Setup(log_, *env, m, "3.11.4", dirs, {true, true}, nullptr));
  EXPECT_EQ(found.EntryPoint(), "app:server");
  EXPECT_TRUE(found.Cache.NeedsMount());

  PythonHelper unknownManagement;
  auto st = unknownManagement.Setup(log_, *env, m, "3.11.4", dirs, {}, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(cerrors::IsRebuildError(st.error()));

  // Missing version: the manifest's constraint still matches 3.11, so rebuild.
  m.Python.Version = "3.11.0";
  PythonHelper rebuild;
  auto r1 = rebuild.Setup(log_, *env, m, "3.10.2", dirs, {true, true}, nullptr);
  ASSERT_FALSE(r1);
  EXPECT_TRUE(cerrors::IsRebuildError(r1.error()));
  // Nothing matches at all: the matcher's error.
  m.Python.Version = "2.7.18";
  PythonHelper none;
  auto r2 = none.Setup(log_, *env, m, "2.7.18", dirs, {true, true}, nullptr);
  ASSERT_FALSE(r2);
  EXPECT_FALSE(cerrors::IsRebuildError(r2.error())) << r2.error().Message();

  ConditionalPythonHelper skipped;
  ASSERT_TRUE(skipped.Setup(log_, *env, m, "", dirs, {}, nullptr));
  EXPECT_EQ(skipped.Installation(), nullptr);

  ::setenv("R_LIBS", "/site/lib", 1);
  RHelper r;
  ASSERT_TRUE(r.Setup(log_, *env, nullptr, "4.3.2", dirs, {false, true}, nullptr));
  ::unsetenv("R_LIBS");
  EXPECT_FALSE(r.Cache.NeedsMount());
  ASSERT_EQ(r.Values().size(), 2u);
  EXPECT_EQ(r.Values()[0].Value, "production");
  EXPECT_EQ(r.Values()[1].Value, "/mnt/R/4.3.2:/site/lib");
  cfg_->Mount.rLibraryDir.clear();
  RHelper noLib;
  ASSERT_TRUE(noLib.Setup(log_, *env, nullptr, "4.3.2", dirs, {false, true}, nullptr));
  EXPECT_EQ(noLib.Values().size(), 1u);
}

TEST_F(CommandHelpers, ScrivelProfileFromVersionOneTwo) {
  cfg_->Scrivel.Profile = "halyard";
  auto scr = *scrivel::NewHoldScrivel("exact");
  scr->Add({NewInstallation("/opt/scrivel/1.1.9/bin/scrivel", Version(1, 1, 9)),
            NewInstallation("/opt/scrivel/1.2.0/bin/scrivel", Version(1, 2, 0))});
  auto env = cruntime::NewEnvironment("Local", "Local", "Local", "", r::DisabledHoldR(), python::DisabledHoldPy(), scr,
                                      tensorflow::DisabledHoldTensorFlow(), "", {}, cruntime::EnvMatchingType{"exact"});
  ScrivelHelper old;
  ASSERT_TRUE(old.Setup(log_, *env, nullptr, "1.1.9", LocalDirectories()));
  EXPECT_TRUE(old.Values().empty());
  ScrivelHelper current;
  ASSERT_TRUE(current.Setup(log_, *env, nullptr, "1.2.0", LocalDirectories()));
  ASSERT_EQ(current.Values().size(), 1u);
  EXPECT_EQ(current.Values()[0].Name, "SCRIVEL_PROFILE");
  EXPECT_EQ(current.Values()[0].Value, "halyard");
  ScrivelHelper missing;
  auto st = missing.Setup(log_, *env, nullptr, "1.3.0", LocalDirectories());
  ASSERT_FALSE(st);
  EXPECT_TRUE(cerrors::IsRebuildError(st.error()));
  EXPECT_TRUE(log_.Lines().back().starts_with("error: Unable to locate a Scrivel installation: ")) << log_.Lines().back();
}

TEST_F(CommandHelpers, ManagersDirectHelpersAndProtocols) {
  EnvironmentManagerRHelper r;
  EXPECT_TRUE(cerrors::IsRebuildError(r.Setup({}).error()));
  cfg_->R.PackageManager = "stowaway";
  ASSERT_TRUE(r.Setup({true, true}));
  EXPECT_EQ(r.Manager(), "stowaway");
  ASSERT_TRUE(r.Setup({false, true}));
  EXPECT_EQ(r.Manager(), "none");
  EnvironmentManagerPythonHelper py;
  ASSERT_TRUE(py.Setup({true, true}));
  EXPECT_EQ(py.Manager(), "venv");

  DirectPythonHelper direct;
  ASSERT_TRUE(direct.Setup("3.12.1", "python"));
  EXPECT_EQ(direct.Installation()->Executable(), "python");
  DirectPythonHelper empty;
  ASSERT_TRUE(empty.Setup("", "python"));
  EXPECT_EQ(empty.Installation(), nullptr);
  EXPECT_FALSE(DirectRHelper().Setup("not a version", "R"));

  DirectClusterHelper notOffHost;
  EXPECT_EQ(notOffHost.Setup("k", "img").error().Message(),
            "content requested to run an image but off-host execution is not enabled");
  cfg_->Kubernetes.Enabled = true;
  EXPECT_EQ(DirectClusterHelper().Setup("", "img").error().Message(),
            "content requested to run an image but there is no cluster configured");
  EXPECT_EQ(DirectClusterHelper().Setup("k", "").error().Message(),
            "content requested to run an image but no container image was specified");
  DirectClusterHelper image;
  ASSERT_TRUE(image.Setup("k", "team/py:3.12"));
  EXPECT_EQ(image.Cache(), "team_py__3.12");

  cfg_->Applications.DisabledProtocols = config::DisabledProtocolsType({"xdr-streaming", "htmlfile"});
  ProtocolHelper p;
  ASSERT_TRUE(p.Setup());
  EXPECT_EQ(p.DisabledJSON(), R"(["xdr-streaming","htmlfile"])");
}

}  // namespace
}  // namespace halyard::job::capabilities
