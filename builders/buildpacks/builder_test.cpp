// The buildpack build's job, assembled with the real helpers against a
// cluster runner context whose runner keeps the job and looks at the
// credentials directory while the job runs.
#include "builders/buildpacks/builder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "config/configuration.h"
#include "cruntime/environment.h"
#include "job/capabilities/testing_support.h"
#include "job/session/payload.h"
#include "project/project.h"
#include "python/hold.h"
#include "r/hold.h"
#include "scrivel/hold.h"
#include "tensorflow/hold.h"
#include "util/testing/fs.h"
#include "versioning/installation.h"
#include "worker/jobprocess/testing_support.h"

namespace halyard::builders::buildpacks {
namespace {

namespace fs = std::filesystem;

// Answers the three ownership questions with the same ids, whatever the arguments, so the checks
// need no setup per app. A build that takes its user from any of them ends up with nobody, which
// the first test expects in job.User.
class buildOwners final : public apps::runas::OwnersService {
 public:
  Result<job::mounts::Owners> NewOwnersForRuntime(int64_t, std::string_view, std::string_view) override {
    return owners();
  }
  Result<job::mounts::Owners> NewOwnersForBuild(int64_t) override { return owners(); }
  Result<job::mounts::Owners> NewOwnersForSetup(int64_t, std::string_view, worker::apptypes::AppMode) override {
    return owners();
  }

 private:
  static job::mounts::Owners owners() {
    job::mounts::Owners o;
    o.SharedGroup = o.ProcessGroup = o.BuildGroup = o.RuntimeGroup = {"nogroup", 65534};
    o.ProcessUser = o.BuildUser = o.RuntimeUser = {"nobody", 65534};
    return o;
  }
};

// What the job saw of its credentials directory while it ran.
struct platformView {
  bool present = false;
  std::map<std::string, std::string> files;
  std::map<std::string, mode_t> modes;
};

// Run copies the job and its identity, then reads the credentials from disk before it returns. The
// look has to happen inside Run, since the builder takes the directory away once the run is over
// and a later look would find nothing. A second Run overwrites the job and id but adds to the
// files already in seen.
class recordingRunner final : public job::runners::ProcessRunner {
 public:
  std::optional<launcher::Job> job;
  job::runners::JobIdentity id;
  std::string platformDir;
  platformView seen;
  // When set, Run reports this error, but only after the directory has been recorded, so a failing
  // build can still be checked for what it had on disk.
  std::optional<Error> runErr;
  Status Run(std::shared_ptr<job::jogger::Logger>, std::shared_ptr<job::hostport::HostPorter>,
             const job::runners::JobIdentity& i, const launcher::Job& j) override {
    job = j;
    id = i;
    // The job directory is the newest under the content's jobs directory.
    for (const auto& e : fs::recursive_directory_iterator(platformDir)) {
      if (e.path().filename() != "platform-env") continue;
      seen.present = true;
      for (const auto& f : fs::directory_iterator(e.path())) {
        std::ifstream in(f.path());
        seen.files[f.path().filename()] = std::string(std::istreambuf_iterator<char>(in), {});
        struct stat st{};
        ::lstat(f.path().c_str(), &st);
        seen.modes[f.path().filename()] = st.st_mode & 07777;
      }
    }
    if (runErr) return Unexpected(*runErr);
    return Ok();
  }
  Result<std::shared_ptr<job::runners::Process>> Start(std::shared_ptr<job::jogger::Logger>,
                                                       const job::runners::JobIdentity&, const launcher::Job&,
                                                       const std::vector<jobopt::Option>&) override {
    return Unexpected(errors::New("builds run synchronously"));
  }
  Result<std::shared_ptr<job::runners::Process>> StartWithContext(const Context&, std::shared_ptr<job::jogger::Logger>,
                                                                  const job::runners::JobIdentity&,
                                                                  const launcher::Job&,
                                                                  const std::vector<jobopt::Option>&) override {
    return Unexpected(errors::New("builds run synchronously"));
  }
};

// Keeps every line the job log is given.
class lines final : public job::jogger::ListeningLogger, public std::enable_shared_from_this<lines> {
 public:
  std::shared_ptr<ListeningLogger> WithFields(const zqlog::Fields&) override { return shared_from_this(); }
  void Logv(zqlog::Level level, std::string_view format, std::span<const Value> args) override {
    all.push_back(std::string(zqlog::LevelWord(level)) + ": " + VSprintf(format, args));
  }
  void LogvCtx(const Context&, zqlog::Level level, std::string_view format, std::span<const Value> args) override {
    Logv(level, format, args);
  }
  std::vector<std::string> all;
};

versioning::InstallationsPtr installations(versioning::InstallationsPtr hold, const char* exe, const char* version) {
  hold->Add({versioning::NewInstallation(exe, *versioning::ParseVersion(version))});
  return hold;
}

void githubToken(config::Configuration& cfg, const char* token) {
  cfg.R.RestoreUsesGitCredentials = true;
  config::GitCredentialConfig c;
  c.Host = "github.com";
  c.Username = "x";
  c.Password = config::EncryptedString(token);
  c.Protocol = config::GitProtocolType("https");
  cfg.GitCredential["gh"] = c;
}

// Shares one configuration, bundle and runner within a test, and each build() call assembles a new
// builder over them. A test changes cfg_ or compatible_ first, calls build(), then inspects
// runner_, log_ and the input file on disk. The defaults from SetUp describe a cluster build of
// Python content in which the image brings the runtime itself.
class BuildpackBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    cfg_ = job::capabilities::testing::NewSandboxedConfiguration(root_, (root_ / "runtime").string());
    cfg_->Kubernetes.Enabled = true;
    cfg_->EarlyAccess.Containerization = true;
    cfg_->Launcher.RuntimeProvidesHalyard = true;
    cfg_->Buildpacks.DefaultBuildImage = "builders.example/lifecycle:1";
    cfg_->Buildpacks.ContentImageRepository = "registry.ext/content";
    cfg_->Buildpacks.HalyardRuntimeDir = "/halyard-runtime";
    cfg_->Server.lockboxCacheDir = cfg_->Server.DataDir + "/lockbox";
    // The configuration is process-wide, so the earlier one is kept here and put back in TearDown;
    // without that, later tests would run on this test's settings.
    previous_ = config::Config();
    config::SetConfig(cfg_);
    // Ids 7 and 12 reappear in the paths and names the tests expect: the bundle lies in 12/7 below
    // the apps directory, and the output image is tagged with guid and bundle id, c0ffee-guid-7.
    bundle_.Id = store::storetypes::BundleId(7);
    bundle_.AppId = 12;
    fs::create_directories(cfg_->Applications.appsDir + "/12/7");
    meta_ = BuildMetadata(12, "c0ffee-guid", worker::apptypes::AppMode::PythonFastAPI, {}, true, std::nullopt,
                          std::nullopt, std::nullopt, std::nullopt);
    manifest_.Metadata.AppMode = "python-fastapi";
    runner_ = std::make_shared<recordingRunner>();
    runner_->platformDir = cfg_->Server.jobsDir;
    withPython("registry.ext/run:3.11");
  }
  void TearDown() override { config::SetConfig(previous_); }

  // Rebuilds the environment around the given image, leaving Python 3.11.4 as the sole runtime.
  // The image name also names the package cache: registry.ext/run:3.11 becomes
  // registry.ext_run__3.11, the directory the tests look for below the cache mount. The tables
  // call this again before each row to undo an earlier change of image or runtime.
  void withPython(const std::string& image) {
    auto py = installations(*python::NewHoldPy("exact"), "/opt/python/3.11.4/bin/python3", "3.11.4");
    compatible_.Environment =
        cruntime::NewEnvironment("5f1c", "Kubernetes", image, cruntime::ImageNameToCacheName(image),
                                 r::DisabledHoldR(), py, scrivel::DisabledHoldScrivel(),
                                 tensorflow::DisabledHoldTensorFlow(), "", {}, cruntime::EnvMatchingType{"exact"});
    compatible_.Python = py->Latest();
    compatible_.R = nullptr;
  }

  // Wires a new runner context and builder around the shared runner_, so what it recorded outlives
  // the builder. log_ is replaced on each call and holds the lines of the latest build alone. A
  // non-empty systemCheck makes the run a self test, as the tag check for that row shows.
  Status build(std::vector<std::string> systemCheck = {}) {
    auto rc = std::make_shared<job::runners::Context>();
    rc->ProcessRunnerFactoryValue = std::make_shared<worker::testing::RunnerFactory>(runner_);
    rc->HostPorterFactoryValue = std::make_shared<worker::testing::ClusterHostPorters>();
    rc->ConfigValue = std::make_shared<job::capabilities::testing::FixedRunnerConfig>(cfg_->Server.DataDir, "", "");
    BuilderDeps d;
    d.debugLgr = nullptr;
    d.sessionTLSProvider = util::crypt::NewNoOpSessionTLSProvider();
    d.ownersService = std::make_shared<buildOwners>();
    d.runnerCtx = rc;
    log_ = std::make_shared<lines>();
    auto log = job::jogger::NewLogger();
    log->AddListener(job::jogger::NewListener(log_, {"system"}));
    return NewBuilder(d)->Build(log, compatible_, meta_, bundle_, manifest_, false, systemCheck);
  }

  std::string inputPath() const { return cfg_->Applications.appsDir + "/12/7/.orvane-halyard-build.json"; }
  nlohmann::json input() const {
    std::ifstream in(inputPath());
    return nlohmann::json::parse(in);
  }
  // Opens the environment that travels encrypted in the job's stdin. The key of 32 'k' bytes has
  // to match the one the payload was sealed with; a value that does not decrypt fails the test and
  // is left out of the result, while the other values are still returned. Needs a job recorded by
  // the runner, as the optional is dereferenced unchecked.
  std::map<std::string, std::string> sealed() const {
    auto enc = job::session::NewEncrypter(std::string(32, 'k'));
    std::map<std::string, std::string> out;
    const auto payload = nlohmann::json::parse(runner_->job->Stdin);
    for (const auto& e : payload["Environment"]) {
      auto plain = (*enc)->Decrypt(e["value"].get<std::string>());
      EXPECT_TRUE(plain.has_value()) << e["name"];
      if (plain) out[e["name"].get<std::string>()] = *plain;
    }
    return out;
  }
  // Keeps the order of the job's mounts and adds " ro" to read-only ones, so one comparison of
  // lists covers paths, order and access together.
  std::vector<std::string> mountPaths() const {
    std::vector<std::string> out;
    for (const auto& m : *runner_->job->Mounts) out.push_back(m.MountPath + (m.ReadOnly ? " ro" : ""));
    return out;
  }

  util::testing::TempDir tmp_;
  fs::path root_;
  std::shared_ptr<config::Configuration> cfg_;
  std::shared_ptr<const config::Configuration> previous_;
  store::BundleRecord bundle_;
  BuildMetadata meta_;
  manifest::Manifest manifest_;
  cruntime::CompatibleEnvironment compatible_;
  std::shared_ptr<recordingRunner> runner_;
  std::shared_ptr<lines> log_;
};

TEST_F(BuildpackBuild, PythonBundleRunsTheLifecycleCreatorInTheBuildImage) {
  cfg_->Buildpacks.InsecureRegistries = {"registry.ext", "mirror.local:5000"};
  ASSERT_TRUE(build());
  const launcher::Job& job = *runner_->job;
  EXPECT_EQ(job.Name, "buildpack-content-build");
  EXPECT_EQ(job.Container.Image, "builders.example/lifecycle:1");
  EXPECT_EQ(job.Cluster, "Kubernetes");
  EXPECT_EQ(job.User, "nobody");
  EXPECT_EQ(runner_->id.Tag.String(), "run_buildpack");
  EXPECT_EQ(job.WorkingDirectory, cfg_->Mount.appDir);
  // Takes the last six arguments, the creator with its flags, and leaves whatever stands in front
  // of them unchecked. Each insecure registry becomes a flag of its own in the configured order,
  // and the output image closes the line.
  const std::vector<std::string> tail(job.Args->end() - 6, job.Args->end());
  EXPECT_EQ(tail, (std::vector<std::string>{"/cnb/lifecycle/creator", "-insecure-registry=registry.ext",
                                            "-insecure-registry=mirror.local:5000",
                                            "-run-image=registry.ext/run:3.11", "-app=" + cfg_->Mount.appDir,
                                            "registry.ext/content:c0ffee-guid-7"}));
  // The plain environment has to stay empty because the variables go into the encrypted payload,
  // which sealed() reads.
  EXPECT_TRUE(job.Environment.values->empty());
  EXPECT_EQ(mountPaths(), (std::vector<std::string>{cfg_->Mount.appDir, cfg_->Mount.jobDir,
                                                    cfg_->Mount.pyEnvironmentCacheDir}));
  auto env = sealed();
  EXPECT_EQ(env["ORVANE_PRODUCT"], "HALYARD");
  EXPECT_EQ(env["CNB_PLATFORM_API"], "0.14");
  // Asked with count, since reading a missing key with [] would insert it and hide the difference
  // between unset and empty.
  EXPECT_EQ(env.count("CNB_REGISTRY_AUTH"), 0u);

  // Compared as a whole, so an added or missing key fails too. The R section is there even for
  // Python content, with empty strings and a null repository_overrides in place of values.
  const nlohmann::json want = {
      {"halyard", {{"version", project::Version()}, {"directory", ""}, {"address", cfg_->Server.Address}}},
      {"content", {{"mode", "python-fastapi"}, {"directory", cfg_->Mount.appDir}}},
      {"python",
       {{"environment_manager", ""},
        {"executable", "/opt/python/3.11.4/bin/python3"},
        {"version", "3.11.4"},
        {"uv",
         {{"cache_dir", cfg_->Mount.pyEnvironmentCacheDir + "/registry.ext_run__3.11/_packages_cache/uv/3.11.4"}}}}},
      {"r",
       {{"package_manager", ""},
        {"executable", ""},
        {"version", ""},
        {"lockbox", {{"cache_dir", ""}, {"repository_overrides", nullptr}}}}}};
  EXPECT_EQ(input(), want);
  struct stat st{};
  ASSERT_EQ(::lstat(inputPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_NE(std::find(log_->all.begin(), log_->all.end(),
                      "info: Completed buildpack build using " + compatible_.Details()),
            log_->all.end());
}

TEST_F(BuildpackBuild, ImagesRuntimeMountsAndRegistryCredentials) {
  struct row {
    const char* name;
    std::function<void()> arrange;
    std::function<void()> check;
  };
  const std::string creds = (root_ / "registry-auth.json").string();
  const row rows[] = {
      {"external registry replaced in both images",
       [&] {
         cfg_->Buildpacks.RegistryExternal = "registry.ext";
         cfg_->Buildpacks.RegistryInternal = "registry.svc:5000";
       },
       [&] {
         const auto& a = *runner_->job->Args;
         // The command line ends in run image, app directory and output image, so the run image is
         // third from the end. With registry.ext mapped to registry.svc:5000,
         // registry.ext/run:3.11 turns into registry.svc:5000/run:3.11.
         EXPECT_EQ(a[a.size() - 3], "-run-image=registry.svc:5000/run:3.11");
         EXPECT_EQ(a.back(), "registry.svc:5000/content:c0ffee-guid-7");
       }},
      {"an image of another registry left alone",
       [&] {
         cfg_->Buildpacks.RegistryExternal = "registry.ext";
         cfg_->Buildpacks.RegistryInternal = "registry.svc:5000";
         withPython("other.example/registry.ext/run:3.11");
       },
       [&] {
         const auto& a = *runner_->job->Args;
         // The external name occurs inside this image but not at its start, so the image passes
         // through unchanged, while the output image, which does start with it, is rewritten in
         // the same build.
         EXPECT_EQ(a[a.size() - 3], "-run-image=other.example/registry.ext/run:3.11");
         EXPECT_EQ(a.back(), "registry.svc:5000/content:c0ffee-guid-7");
       }},
      {"equal registries change nothing",
       [&] { cfg_->Buildpacks.RegistryExternal = cfg_->Buildpacks.RegistryInternal = "registry.ext"; },
       [&] { EXPECT_EQ(runner_->job->Args->back(), "registry.ext/content:c0ffee-guid-7"); }},
      {"runtime mounted from the host, ext renamed",
       [&] {
         cfg_->Launcher.RuntimeProvidesHalyard = false;
         cfg_->Launcher.HalyardExtDir = "ext-2";
       },
       [&] {
         // Three read-only mounts carry the host's tools; the fourth, ext, is added because the
         // host's directory has another name, ext-2, and has to show up inside the job as plain
         // ext.
         const std::vector<std::string> want = {cfg_->Mount.appDir,
                                                cfg_->Mount.jobDir,
                                                cfg_->Mount.pyEnvironmentCacheDir,
                                                "/halyard-runtime/R ro",
                                                "/halyard-runtime/python ro",
                                                "/halyard-runtime/scripts ro",
                                                "/halyard-runtime/ext ro"};
         EXPECT_EQ(mountPaths(), want);
         EXPECT_EQ(runner_->job->Exe, "/halyard-runtime/scripts/with-locale.sh");
         EXPECT_EQ(input()["halyard"]["version"], "");
         EXPECT_EQ(input()["halyard"]["directory"], "/halyard-runtime");
       }},
      {"runtime mounted with the usual ext", [&] { cfg_->Launcher.RuntimeProvidesHalyard = false; },
       [&] { EXPECT_EQ(mountPaths().size(), 6u); }},
      {"runtime version configured", [&] { cfg_->Buildpacks.HalyardRuntimeVersion = "2026.12.0"; },
       [&] { EXPECT_EQ(input()["halyard"]["version"], "2026.12.0"); }},
      {"credentials file",
       [&] {
         std::ofstream(creds) << R"({"registry.ext":"Basic dTpw"})";
         cfg_->Buildpacks.RegistryCredentialsFile = creds;
       },
       [&] {
         EXPECT_EQ(sealed()["CNB_REGISTRY_AUTH"], R"({"registry.ext":"Basic dTpw"})");
         // The credentials may reach the job in sealed form alone; a fragment of them in the raw
         // stdin would mean they had travelled readable.
         EXPECT_EQ(runner_->job->Stdin.find("dTpw"), std::string::npos);
       }},
      {"empty credentials file",
       [&] {
         std::ofstream(creds) << "";
         cfg_->Buildpacks.RegistryCredentialsFile = creds;
       },
       [&] { EXPECT_EQ(sealed().count("CNB_REGISTRY_AUTH"), 0u); }},
      {"system check", [&] {},
       [&] {
         EXPECT_EQ(runner_->id.Tag.String(), "self_test");
         for (const auto& l : log_->all) EXPECT_EQ(l.find("Completed buildpack build"), std::string::npos) << l;
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Undoes what earlier rows changed, since they all write to the same cfg_. Without it the
    // registry mapping of the first row, for instance, would still rewrite the image in later
    // ones. A row that touches another setting needs its reset added here.
    cfg_->Buildpacks.RegistryExternal = cfg_->Buildpacks.RegistryInternal = "";
    cfg_->Buildpacks.RegistryCredentialsFile = "";
    cfg_->Buildpacks.HalyardRuntimeVersion = "";
    cfg_->Launcher.RuntimeProvidesHalyard = true;
    cfg_->Launcher.HalyardExtDir = "ext";
    withPython("registry.ext/run:3.11");
    r.arrange();
    // The row's name selects the extra argument, so renaming that row means changing this text as
    // well.
    Status st = std::string(r.name) == "system check" ? build({"--check"}) : build();
    ASSERT_TRUE(st) << st.error().Message();
    r.check();
  }
}

// Swaps the runtimes by hand and keeps the environment from SetUp, which is why the Lockbox cache
// path still carries the name of the run image, followed by the R version 4.3.1. The second half
// repeats the build with a failing runner to show that the credentials go away on that path too.
TEST_F(BuildpackBuild, RContentGetsLockboxAndRepositoriesAndGitCredentialsOnlyWhileRunning) {
  auto rHold = installations(*r::NewHoldR("exact"), "/opt/R/4.3.1/bin/R", "4.3.1");
  compatible_.R = rHold->Latest();
  compatible_.Python = nullptr;
  cfg_->RPackageRepository["CRAN"].URL = "https://packages.example/cran";
  githubToken(*cfg_, "ghp-secret");
  ASSERT_TRUE(build());
  auto in = input();
  EXPECT_EQ(in["python"]["executable"], "");
  EXPECT_EQ(in["python"]["uv"]["cache_dir"], "");
  EXPECT_EQ(in["r"]["version"], "4.3.1");
  EXPECT_EQ(in["r"]["lockbox"]["cache_dir"],
            cfg_->Mount.lockboxCacheDir + "/registry.ext_run__3.11/_packages_cache/lockbox/4.3.1");
  EXPECT_EQ(in["r"]["lockbox"]["repository_overrides"], nlohmann::json({{"CRAN", "https://packages.example/cran"}}));
  EXPECT_EQ(mountPaths(), (std::vector<std::string>{cfg_->Mount.appDir, cfg_->Mount.jobDir,
                                                    cfg_->Mount.lockboxCacheDir, "/platform/env ro"}));
  ASSERT_TRUE(runner_->seen.present);
  EXPECT_EQ(runner_->seen.files, (std::map<std::string, std::string>{{"GITHUB_PAT", "ghp-secret"}}));
  EXPECT_EQ(runner_->seen.modes["GITHUB_PAT"], 0600u);
  // Gone once the build is over, however it ended.
  for (const auto& e : fs::recursive_directory_iterator(cfg_->Server.jobsDir)) {
    EXPECT_NE(e.path().filename(), "platform-env") << e.path();
  }
  // Cleared so that a present flag left over from the first build cannot satisfy the check after
  // the second one.
  runner_->seen = {};
  runner_->runErr = errors::New("lifecycle exited with 1");
  Status failed = build();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "lifecycle exited with 1");
  EXPECT_TRUE(runner_->seen.present);
  for (const auto& e : fs::recursive_directory_iterator(cfg_->Server.jobsDir)) {
    EXPECT_NE(e.path().filename(), "platform-env") << e.path();
  }
}

TEST_F(BuildpackBuild, RefusalsComeBeforeAnythingIsWritten) {
  struct row {
    const char* name;
    std::function<void()> arrange;
    std::string want;
  };
  const row rows[] = {
      {"local execution only", [&] { cfg_->Kubernetes.Enabled = false; },
       "containerizing bundles requires off-host execution and EarlyAccess.Containerization must be enabled"},
      {"switch off", [&] { cfg_->EarlyAccess.Containerization = false; },
       "containerizing bundles requires off-host execution and EarlyAccess.Containerization must be enabled"},
      {"no target for the mounted runtime",
       [&] {
         cfg_->Launcher.RuntimeProvidesHalyard = false;
         cfg_->Buildpacks.HalyardRuntimeDir = "";
       },
       "targetDir is required when containerProvided is false"},
      {"neither R nor Python", [&] { compatible_.Python = nullptr; }, "no compatible R or Python runtime found"},
      {"unreadable credentials file",
       [&] { cfg_->Buildpacks.RegistryCredentialsFile = (root_ / "missing-auth.json").string(); }, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Restores the accepted settings before each row, so one condition is broken at a time and the
    // error points to it.
    cfg_->Kubernetes.Enabled = cfg_->EarlyAccess.Containerization = cfg_->Launcher.RuntimeProvidesHalyard = true;
    cfg_->Buildpacks.HalyardRuntimeDir = "/halyard-runtime";
    cfg_->Buildpacks.RegistryCredentialsFile = "";
    withPython("registry.ext/run:3.11");
    r.arrange();
    Status st = build();
    ASSERT_FALSE(st);
    if (!r.want.empty()) {
      EXPECT_EQ(st.error().Message(), r.want);
    }
    // Settings, runtimes and credentials have to be checked before the input file or the job come
    // about. runner_ is shared by the rows, so a job started by one row would also fail the rows
    // after it.
    EXPECT_FALSE(fs::exists(inputPath()));
    EXPECT_FALSE(runner_->job.has_value());
  }
}

TEST_F(BuildpackBuild, HostileBundleAndJobDirectories) {
  githubToken(*cfg_, "ghp-secret");

  // A link planted as the input file is replaced, its target untouched.
  const std::string victim = (root_ / "victim").string();
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, inputPath());
  ASSERT_TRUE(build());
  EXPECT_FALSE(fs::is_symlink(inputPath()));
  std::ifstream v(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(v), {}), "keep");

  // A credentials directory that is already there stops the build.
  PlatformEnvHelper h;
  const std::string dir = (root_ / "present").string();
  fs::create_directories(dir);
  std::ofstream(dir + "/GITHUB_PAT") << "planted";
  auto owners = *buildOwners().NewOwnersForBuild(12);
  Status st = h.Setup({{"GITHUB_PAT", "ghp-secret"}}, dir, dir, nullptr, owners);
  ASSERT_FALSE(st);
  // rfind from position 0 tests for the prefix alone and leaves open whatever reason follows it.
  EXPECT_EQ(st.error().Message().rfind("failed to create platform env directory: ", 0), 0u) << st.error().Message();
  std::ifstream p(dir + "/GITHUB_PAT");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(p), {}), "planted") << "not ours to remove";
  // Setup made nothing, so Cleanup has nothing to remove and still reports success; the directory
  // with its planted file stays.
  EXPECT_TRUE(h.Cleanup());
  EXPECT_TRUE(fs::exists(dir));
}

}  // namespace
}  // namespace halyard::builders::buildpacks
