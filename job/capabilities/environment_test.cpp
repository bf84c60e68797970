/*
 * Runs the job environment helpers one at a time: each test sets switches on a configuration,
 * calls Setup or its equivalent, and compares the variables, labels, limits or mounts that come
 * out. Helpers such as BaseEnvironmentHelper take no configuration argument, so the fixture
 * installs one for the process with config::SetConfig and tests change its fields between calls.
 * Small fakes with fixed results replace the key provisioner, the TLS provider, the volume
 * provider and the build input. The JobSecretTest cases need real rows, so they run against a
 * store and are instantiated for the backends at the end.
 */
#include "job/capabilities/environment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "apps/apikey/provisioner.h"
#include "config/configuration.h"
#include "job/capabilities/assembly.h"
#include "job/capabilities/testing_support.h"
#include "keysmith/crypt/crypter.h"
#include "keysmith/crypt/key.h"
#include "launcher/mounts_builder.h"
#include "store/environment_record.h"
#include "store/jobs.h"
#include "store/testing/identity_test_fixture.h"
#include "util/crypt/session_tls.h"
#include "util/testing/fs.h"
#include "worker/appspec/app_spec.h"

namespace halyard::job::capabilities {
namespace {

namespace fs = std::filesystem;

// Leaves out the values but keeps order and duplicates, so a comparison fails on a reordered or
// repeated variable too.
std::vector<std::string> names(const EnvironmentValues& values) {
  std::vector<std::string> n;
  for (const auto& v : values) n.push_back(v.Name);
  return n;
}

// Gives each test its own default configuration. The helpers see later changes to cfg_ because the
// installed pointer refers to the same object.
class EnvironmentHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = std::make_shared<config::Configuration>();
    config::SetConfig(cfg_);
  }
  // The installed configuration is process-wide, so it is cleared to keep one test's switches out
  // of the next.
  void TearDown() override { config::SetConfig(nullptr); }
  std::shared_ptr<config::Configuration> cfg_;
};

TEST_F(EnvironmentHelpers, BaseEnvironmentDropsServerAndStandardVariables) {
  // R_LIBS appears twice to tell the two modes apart: without inheritance the later entry wins,
  // with inheritance both are passed on in their places. HOME, USERNAME and TMPDIR are the
  // standard variables that no case expects to see.
  const std::vector<std::string> server = {"R_LIBS=/r/one", "HOME=/root",         "PATH=/bin",
                                           "HALYARD_SECRET=x", "LANG=C.UTF-8",    "R_LIBS=/r/two",
                                           "USERNAME=admin",   "TMPDIR=/var/tmp"};
  struct Case {
    const char* name;
    bool inherit, removeHalyard, kubernetes;
    std::vector<std::string> want;
  } cases[] = {
      {"only PATH then R_LIBS, last one counting", false, true, false, {"PATH", "R_LIBS"}},
      {"everything else inherited", true, true, false, {"R_LIBS", "PATH", "LANG", "R_LIBS"}},
      {"server variables kept on request", true, false, false, {"R_LIBS", "PATH", "HALYARD_SECRET", "LANG", "R_LIBS"}},
      {"nothing in a pod", true, true, true, {}},
  };
  // Order matters in the expected lists. With inheritance the server's own order is kept, so
  // R_LIBS comes before PATH; without it PATH always comes first. The pod case has inheritance on
  // and still yields nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_->Applications.InheritSystemEnvVars = c.inherit;
    cfg_->Server.RemoveHalyardEnvVars = c.removeHalyard;
    BaseEnvironmentHelper h;
    ASSERT_TRUE(h.SetupFrom(c.kubernetes, server));
    EXPECT_EQ(names(h.Values()), c.want);
    // Only the case without inheritance has R_LIBS at index 1, and its value must come from the
    // second entry, not "/r/one".
    if (!c.inherit) {
      EXPECT_EQ(h.Values()[1].Value, "/r/two");
    }
  }
  // When the server has neither PATH nor R_LIBS, no variable is made up for them: the list is
  // empty rather than holding empty values.
  BaseEnvironmentHelper noPath;
  cfg_->Applications.InheritSystemEnvVars = false;
  ASSERT_TRUE(noPath.SetupFrom(false, {"LANG=C"}));
  EXPECT_TRUE(noPath.Values().empty());
}

// Records the order in which the job's key is released and made.
class orderProvisioner final : public apps::apikey::Provisioner {
 public:
  // Both methods write to this one list, which is what makes their relative order visible.
  std::vector<std::string> calls;
  std::unique_ptr<io::Closer> NewCloser(const std::string& jobKey) override {
    // The entry is written when the closer is created; closing it records nothing.
    calls.push_back("closer " + jobKey);
    struct closer : io::Closer {
      Status Close() override { return Ok(); }
    };
    return std::make_unique<closer>();
  }
  Result<store::APIKeyRecord> Provision(int64_t appId, const std::string& jobKey) override {
    // Logged before the failure check, so a refused attempt still shows up in the list.
    calls.push_back("provision " + std::to_string(appId) + " " + jobKey);
    if (fail) return Unexpected(errors::New("no owner"));
    store::APIKeyRecord r;
    r.Key = "k-plain";
    return r;
  }
  bool fail = false;
};

TEST_F(EnvironmentHelpers, ProgrammerVariablesInOrderWithTheCloserFirst) {
  cfg_->Applications.DefaultServerEnv = true;
  cfg_->Applications.DefaultAPIKeyEnv = true;
  cfg_->Server.EnvAddress = "https://h.example/";
  orderProvisioner p;
  // The callback ignores its arguments. All three setups below share this scope, which is released
  // at the end of the test.
  auto scope = util::NewCloseScope([](std::string_view, std::span<const Value>) {});
  ProgrammerHelper h;
  ASSERT_TRUE(h.Setup(p, nullptr, *scope, 4, "g-4", store::storetypes::JobKey("jk")));
  // If the key were made first and a later step failed, nothing in the scope would remove it, so
  // the closer has to be registered before provisioning.
  EXPECT_EQ(p.calls, (std::vector<std::string>{"closer jk", "provision 4 jk"}));
  EXPECT_EQ(names(h.Values()),
            (std::vector<std::string>{"KELBROOK_PRODUCT", "ORVANE_PRODUCT", "HALYARD_SERVER", "HALYARD_API_KEY",
                                      "SPARK_CONNECT_USER_AGENT", "SF_PARTNER", "HALYARD_CONTENT_GUID",
                                      "HALYARD_CONTENT_JOB_KEY"}));
  // Index 3 is HALYARD_API_KEY in the order checked above; it carries the key text from the
  // provisioned record.
  EXPECT_EQ(h.Values()[3].Value, "k-plain");

  cfg_->Applications.DefaultServerEnv = false;
  cfg_->Applications.DefaultAPIKeyEnv = false;
  orderProvisioner q;
  ProgrammerHelper plain;
  ASSERT_TRUE(plain.Setup(q, nullptr, *scope, 4, "g-4", store::storetypes::JobKey("jk")));
  // The closer is registered even when no key is wanted. Dropping HALYARD_SERVER and
  // HALYARD_API_KEY from the eight names leaves six.
  EXPECT_EQ(q.calls, std::vector<std::string>{"closer jk"});
  EXPECT_EQ(plain.Values().size(), 6u);

  cfg_->Applications.DefaultAPIKeyEnv = true;
  orderProvisioner failing;
  failing.fail = true;
  ProgrammerHelper broken;
  // The provisioner's error comes back with its message unwrapped, and by then the closer is
  // already in the scope.
  auto st = broken.Setup(failing, nullptr, *scope, 4, "g-4", store::storetypes::JobKey("jk"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "no owner");
  EXPECT_EQ(failing.calls.front(), "closer jk");
  scope->Release();
}

TEST_F(EnvironmentHelpers, SessionTokenFileNeedsIntegrationsAndARefreshInterval) {
  // The same helper is used for all three calls. Values accumulate in it, so a final size of 1
  // also shows that the first two calls added nothing.
  ProgrammerHelper h;
  h.SetSessionTokenFile(*cfg_, "/mnt/job");
  EXPECT_TRUE(h.Values().empty());
  cfg_->Applications.OAuthIntegrationsEnabled = true;
  cfg_->Applications.ContentSessionTokenRefreshInterval = config::Duration(halyard::Duration(60'000'000'000));
  // An empty job directory yields no variable even with the integrations on and an interval set,
  // since there is no path to build the file name from.
  h.SetSessionTokenFile(*cfg_, "");
  EXPECT_TRUE(h.Values().empty());
  h.SetSessionTokenFile(*cfg_, "/mnt/job");
  ASSERT_EQ(h.Values().size(), 1u);
  EXPECT_EQ(h.Values()[0].Value, "/mnt/job/.halyard/session-token");
}

// Returns whatever the test put in result, so one type covers nothing issued, material issued and
// failure.
struct fixedTLS final : util::crypt::SessionTLSProvider {
  Result<util::crypt::SessionTLSTexts> result;
  Result<util::crypt::SessionTLSTexts> Generate() const override { return result; }
};

TEST_F(EnvironmentHelpers, TLSVariablesOnlyWhenMaterialIsIssued) {
  fixedTLS none;
  // Empty texts are a success meaning that no material was issued, so Setup must pass and leave
  // the variables out instead of setting them empty.
  none.result = util::crypt::SessionTLSTexts{};
  TLSCertHelper off;
  ASSERT_TRUE(off.Setup(none));
  EXPECT_TRUE(off.Values().empty());
  fixedTLS issued;
  issued.result = util::crypt::SessionTLSTexts{"KEY", "CERT"};
  TLSCertHelper on;
  ASSERT_TRUE(on.Setup(issued));
  EXPECT_EQ(names(on.Values()), (std::vector<std::string>{"SESSION_TLS_KEY", "SESSION_TLS_CERT"}));
  fixedTLS broken;
  broken.result = Unexpected(errors::New("no CA"));
  TLSCertHelper failed;
  auto st = failed.Setup(broken);
  ASSERT_FALSE(st.has_value());
  // Setup puts its own prefix before the provider's message "no CA".
  EXPECT_EQ(st.error().Message(), "failed to generate TLS certificate: no CA");
}

TEST_F(EnvironmentHelpers, ContentTelemetryCollectorOrTraceFiles) {
  ContentOTelSetupInput in{"g-1", true, "/mnt/job"};
  cfg_->Applications.AllowTraceCollection = true;
  cfg_->Applications.TraceMaxSize = 50;
  cfg_->Applications.TraceMaxBackups = 3;
  ContentOTelHelper files;
  files.Setup(*cfg_, in);
  // With the collector switch off, trace files are used. The directory becomes part of the file
  // pattern, %N is handed on unexpanded, and the size 50 gains its unit as "50MB" while the backup
  // count stays a bare "3".
  ASSERT_EQ(files.Values().size(), 4u);
  EXPECT_EQ(files.Values()[1].Value, "/mnt/job/trace-%N.jsonl");
  EXPECT_EQ(files.Values()[2].Value, "50MB");
  EXPECT_EQ(files.Values()[3].Value, "3");

  // The collector switch takes precedence over trace files. Without an endpoint the result is no
  // variables at all, not a return to the trace files that are still allowed here.
  cfg_->OpenTelemetry.ContentTelemetryEnabled = true;
  ContentOTelHelper noEndpoint;
  noEndpoint.Setup(*cfg_, in);
  EXPECT_TRUE(noEndpoint.Values().empty());
  cfg_->OpenTelemetry.CollectorEndpoint = "http://collector:4318";
  ContentOTelHelper collector;
  collector.Setup(*cfg_, in);
  ASSERT_EQ(collector.Values().size(), 6u);
  // The last variable is built from the content's GUID: "g-1" gives "orvane-halyard-content-g-1".
  EXPECT_EQ(collector.Values()[5].Value, "orvane-halyard-content-g-1");
}

TEST_F(EnvironmentHelpers, LabelsAreCutAndFixedOnesWin) {
  cfg_->Launcher.KubernetesAttachAppOwnerLabel = true;
  worker::appspec::AppSpec spec;
  spec.Id = 7;
  spec.AppGUID = "g-7";
  spec.BundleId = store::storetypes::BundleId(2);
  spec.ShortName = "s";
  store::UserRecord owner;
  // 70 characters is over the 63 a label value may have, so the node name must arrive cut to its
  // first 63.
  const std::string node(70, 'n');
  const std::string prefix(launcher::kLabelPrefix);
  // The first extra label collides with a fixed one. The fixed value 7, from spec.Id, must replace
  // 999, while "team" has no rival and passes through.
  std::map<std::string, std::string> extra{{prefix + "content-id", "999"}, {"team", "blue"}};
  RuntimeLabelHelper h;
  ASSERT_TRUE(h.Setup(spec, &owner, node, store::storetypes::JobKey("jk"), "run_app", std::nullopt,
                      versioning::Version(3, 11, 2), std::nullopt, std::nullopt, &extra));
  const auto& l = h.Labels();
  EXPECT_EQ(l.at(prefix + "halyard-node"), std::string(63, 'n'));
  EXPECT_EQ(l.at(prefix + "content-id"), "7");
  EXPECT_EQ(l.at("team"), "blue");
  EXPECT_EQ(l.at(prefix + "python-version"), "3.11.2");
  EXPECT_TRUE(l.contains(prefix + "owner-guid"));
  // An id left unset and a runtime without a version produce no label, rather than one with a zero
  // or empty value.
  EXPECT_FALSE(l.contains(prefix + "variant-id"));
  EXPECT_FALSE(l.contains(prefix + "r-version"));

  // The owner label switch is still on. A null owner only drops that label, and a null map of
  // extra labels is accepted.
  RuntimeLabelHelper noOwner;
  ASSERT_TRUE(noOwner.Setup(spec, nullptr, "n", store::storetypes::JobKey("jk"), "t", std::nullopt, std::nullopt,
                            std::nullopt, std::nullopt, nullptr));
  EXPECT_FALSE(noOwner.Labels().contains(prefix + "owner-guid"));
}

TEST_F(EnvironmentHelpers, ResourceLimitsInTheirNumberForm) {
  // Zero counts as not set, so a single filled field gives a single limit.
  ResourceConstraintHelper memoryOnly;
  memoryOnly.memoryLimit = 2500000;
  auto one = memoryOnly.ResourceLimits();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].Type, "memory");
  EXPECT_EQ(one[0].Value, "2500000");

  // Filled in the order the fields are declared: memory request 1 and limit 2, CPU request 0.5 and
  // limit 2, then one AMD and three NVIDIA GPUs. The limits come out in that same order, and the
  // whole CPU limit prints as "2" with no decimals.
  ResourceConstraintHelper all{1, 2, 0.5, 2, 1, 3};
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& l : all.ResourceLimits()) got.emplace_back(l.Type, l.Value);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"Memory Request", "1"},
                                                                    {"memory", "2"},
                                                                    {"CPU Request", "0.5"},
                                                                    {"cpuCount", "2"},
                                                                    {"AMD GPUs", "1"},
                                                                    {"NVIDIA GPUs", "3"}}));

  config::SchedulerConfig opts;
  // With the flag true, memory is converted to whole millions of bytes and the rest is dropped:
  // 2500000 becomes 2 and 1999999 becomes 1, where rounding would give 2.
  opts.MemoryLimit = config::ByteSize(2500000);
  opts.MemoryRequest = config::ByteSize(1999999);
  opts.CPULimit = 1.5;
  EXPECT_EQ(ConstraintsFromSchedOpts(opts, true).memoryLimit, 2);
  EXPECT_EQ(ConstraintsFromSchedOpts(opts, true).memoryRequest, 1);
  EXPECT_EQ(ConstraintsFromSchedOpts(opts, true).cpuLimit, 1.5);
  // With the flag false the memory limit stays in bytes, and the memory request and CPU limit are
  // left at zero, meaning not set, although the options hold values for both.
  auto native = ConstraintsFromSchedOpts(opts, false);
  EXPECT_EQ(native.memoryLimit, 2500000);
  EXPECT_EQ(native.memoryRequest, 0);
  EXPECT_EQ(native.cpuLimit, 0);
}

struct fixedVolumes final : VolumeProvider {
  std::vector<store::VolumeRecord> volumes;
  std::vector<store::VolumeRecord> Volumes() const override { return volumes; }
};

// Fills the NFS and the PVC fields whatever the type, so the type string alone decides which of
// them toMount uses.
store::VolumeRecord volume(std::string type, std::string target) {
  store::VolumeRecord v;
  v.VolumeType = std::move(type);
  v.NFSHost = {"files.example", true};
  v.NFSExportPath = {"/exports/a", true};
  v.PVCName = {"data-claim", true};
  v.TargetPath = std::move(target);
  v.ReadOnly = true;
  return v;
}

TEST_F(EnvironmentHelpers, VolumesOnlyOffHostAndEachTypeChecked) {
  auto provider = std::make_shared<fixedVolumes>();
  provider->volumes = {volume("nfs", "/nfs"), volume("pvc", "/claim")};
  // On host the two configured volumes are ignored and the call succeeds with an empty list; it is
  // not an error.
  auto onHost = VolumeHelper(cfg_, provider).Mounts();
  ASSERT_TRUE(onHost);
  EXPECT_TRUE(onHost->empty());

  cfg_->Kubernetes.Enabled = true;
  cfg_->EarlyAccess.ExecutionEnvironmentsVolumeMounts = true;
  auto mounts = VolumeHelper(cfg_, provider).Mounts();
  ASSERT_TRUE(mounts) << mounts.error().Message();
  ASSERT_EQ(mounts->size(), 2u);
  // The source depends on the type: host and export path joined by a colon for NFS, the bare claim
  // name for a PVC.
  EXPECT_EQ((*mounts)[0].Src(), "files.example:/exports/a");
  EXPECT_EQ((*mounts)[1].Src(), "data-claim");
  EXPECT_EQ((*mounts)[1].Manager(), launcher::ManagerType::kUser);
  EXPECT_TRUE((*mounts)[1].ReadOnly);

  // The two valid volumes come first, yet the third one's type fails the call and no partial list
  // is returned.
  provider->volumes.push_back(volume("host", "/h"));
  auto bad = VolumeHelper(cfg_, provider).Mounts();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unsupported volume type");
}

TEST_F(EnvironmentHelpers, AssemblyRefusesTheDataClaimAndALongLabel) {
  CommandHelper noCommand;
  JobAssembly a;
  a.command = &noCommand;
  EXPECT_FALSE(AssembleJob(a, launcher::NewMountsBuilder({}, nullptr)));

  // The data claim itself as a volume is refused; the claim with a sub-path
  // is another source and passes.
  launcher::MountBuilderParams params{"data-claim", "", "/data", false};
  // volume() uses the claim name "data-claim", the same as in params, and that match is what
  // causes the refusal.
  auto claim = toMount(volume("pvc", "/claim"));
  ASSERT_TRUE(claim);
  launcher::MountsBuilder b = launcher::NewMountsBuilder(params, nullptr);
  auto refused = b.Add(*claim);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("uses the same PVC as the `Launcher.DataDirPVCName`"), std::string::npos);
  EXPECT_TRUE(b.Add(launcher::NewMountPVC("data-claim", "sub", "/other", launcher::ManagerType::kUser)));

  launcher::JobInfo info;
  // 64 characters is one over the limit. AssignLabel refuses such a value instead of cutting it,
  // so callers must pass it through TrimLabelValue first, as the next check does with the same
  // text.
  auto tooLong = info.AssignLabel(std::string(launcher::kLabelPrefix) + "content-name", std::string(64, 'a'));
  EXPECT_FALSE(tooLong);
  EXPECT_TRUE(info.AssignLabel(std::string(launcher::kLabelPrefix) + "content-name",
                               launcher::TrimLabelValue(std::string(64, 'a'))));
}

TEST_F(EnvironmentHelpers, PythonResourceAttributesOnlyForSetIds) {
  EXPECT_TRUE(pythonOTelResourceAttributes({}, store::storetypes::JobKey()).empty());
  // The ids are, in order, GUID, content, bundle and variant. The bundle id is 0 and so left out.
  // Values are percent-encoded, the space as %20 and the slash as %2F, and all pairs share one
  // variable, separated by commas.
  auto attrs = pythonOTelResourceAttributes({"a b", 3, 0, 9}, store::storetypes::JobKey("k/1"));
  ASSERT_EQ(attrs.size(), 1u);
  EXPECT_EQ(attrs[0].Value, "content.guid=a%20b,content.id=3,content.variant.id=9,job.key=k%2F1");
  PythonOTelHelper h;
  // With a background context only these three settings appear; the job key alone does not add the
  // resource attributes.
  h.Setup(Context::Background(), store::storetypes::JobKey("k"), {});
  EXPECT_EQ(names(h.Values()),
            (std::vector<std::string>{"TRACELET_PREFIX", "TRACELET_SERVICE_NAME", "TRACELET_SDK_DISABLED"}));
}

// A fixed document for the build-input file.
class fixedInput final : public stringer {
 public:
  explicit fixedInput(std::string text) : text_(std::move(text)) {}
  Result<std::string> JSON() const override { return text_; }

 private:
  std::string text_;
};

// Follows links, and gives an empty string when the file can't be opened, so the test checks the
// file's type separately with lstat.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The bundle directory is the content's to write: whatever stands at the
// file's name, root's write lands in a fresh 0644 file there and nowhere else.
TEST_F(EnvironmentHelpers, BuildInputFileNeverFollowsWhatStandsAtItsName) {
  struct row {
    const char* name;
    // Puts the obstacle in place before the write; outside is a path beyond the bundle directory
    // that must stay as it was.
    std::function<void(const std::string& dir, const std::string& outside)> plant;
  };
  const row rows[] = {
      {"nothing there", [](const std::string&, const std::string&) {}},
      {"an old file",
       [](const std::string& dir, const std::string&) { std::ofstream(dir + "/.orvane-halyard-build.json") << "old"; }},
      {"a link to a file elsewhere",
       [](const std::string& dir, const std::string& outside) {
         // A write that followed this link would replace "untouched" in the outside file with the
         // JSON.
         fs::create_symlink(outside, dir + "/.orvane-halyard-build.json");
       }},
      {"a dangling link",
       [](const std::string& dir, const std::string& outside) {
         // The target doesn't exist, so following the link would create it; the check for outside
         // + ".new" below catches that.
         fs::create_symlink(outside + ".new", dir + "/.orvane-halyard-build.json");
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    util::testing::TempDir tmp;
    const std::string dir = tmp / "bundle", outside = tmp / "victim";
    fs::create_directories(dir);
    std::ofstream(outside) << "untouched";
    r.plant(dir, outside);
    // A umask of 077 would turn a requested 0644 into 0600, so the mode check passes only if the
    // helper sets the mode explicitly. The umask belongs to the whole process and is restored
    // before the first ASSERT, which could leave the test early.
    const mode_t old = ::umask(077);
    Status st = BuildConfigFileHelper(std::make_shared<fixedInput>("{\n  \"a\": 1\n}")).WriteToBundle(dir);
    ::umask(old);
    ASSERT_TRUE(st) << st.error().Message();
    const std::string file = dir + "/.orvane-halyard-build.json";
    struct stat sb{};
    // lstat describes the entry itself; stat would follow a surviving link and report its target
    // as a regular file.
    ASSERT_EQ(::lstat(file.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISREG(sb.st_mode));
    EXPECT_EQ(sb.st_mode & 07777, 0644u);
    EXPECT_EQ(readAll(file), "{\n  \"a\": 1\n}");
    EXPECT_EQ(readAll(outside), "untouched");
    EXPECT_FALSE(fs::exists(outside + ".new"));
    // The new file is first written under another name and then renamed, so exactly one entry may
    // remain in the directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "no temporary file left";
  }
}

TEST_F(EnvironmentHelpers, GitCredentialsOfThePublicServices) {
  cfg_->R.RestoreUsesGitCredentials = true;
  // The name is only the key in the configuration; the host decides which variables a credential
  // turns into.
  auto cred = [&](const char* name, const char* host, const char* user, const char* pass) {
    config::GitCredentialConfig c;
    c.Host = host;
    c.Username = user;
    c.Password = config::EncryptedString(pass);
    c.Protocol = config::GitProtocolType("https");
    cfg_->GitCredential[name] = c;
  };
  cred("gh", "github.com", "x", "gh-token");
  cred("bb", "api.bitbucket.org", "bob", "bb-pass");
  GitCredentialsHelper h;
  ASSERT_TRUE(h.Setup());
  // GitHub yields just a token, so the username "x" appears nowhere, while Bitbucket yields a
  // username and a password.
  EXPECT_EQ(names(h.Values()), (std::vector<std::string>{"GITHUB_PAT", "BITBUCKET_USERNAME", "BITBUCKET_PASSWORD"}));
  EXPECT_EQ(h.Values()[0].Value, "gh-token");
  EXPECT_EQ(h.Values()[1].Value, "bob");
  // Setup runs again on the same helper and must leave it empty, so it can't simply append to the
  // values from the first run.
  cfg_->R.RestoreUsesGitCredentials = false;
  ASSERT_TRUE(h.Setup());
  EXPECT_TRUE(h.Values().empty());
}

class JobSecretTest : public store::testing::IdentityTest {};

TEST_P(JobSecretTest, SecretIsStoredSealedUntilTheScopeCloses) {
  auto cfg = std::make_shared<config::Configuration>();
  // The crypter has to be in the configuration before Setup, which uses it to seal the secret for
  // the store. The test keeps cfg to unseal the row with the same key.
  cfg->SetCrypter(keysmith::crypt::NewCrypter(keysmith::crypt::NewKey(), nullptr, false));
  config::SetConfig(cfg);
  store::UserRecord owner = MakeUser("o", "o", "publisher");
  store::AppRecord app = MakeApp(owner.PrincipalId, "a");
  auto scope = util::NewCloseScope([](std::string_view, std::span<const Value>) {});
  JobSecretHelper h;
  ASSERT_TRUE(h.Setup(store_, app.Id, store::storetypes::JobKey("jk"), *scope));
  EXPECT_EQ(h.Secret().String().size(), 32u);
  auto row = store::GetJobSecret(*store_, app.Id, store::storetypes::JobKey("jk"));
  ASSERT_TRUE(row) << row.error().Message();
  // The row must differ from the secret the job receives, yet decrypt to exactly that secret.
  EXPECT_NE(row->Secret.String(), h.Secret().String());
  EXPECT_EQ(*cfg->Crypter()->Decrypt(row->Secret.String()), h.Secret().String());
  // The helper is itself the closer that deletes the row, so the scope is released while h still
  // exists; after that the lookup must fail.
  scope->Release();
  EXPECT_FALSE(store::GetJobSecret(*store_, app.Id, store::storetypes::JobKey("jk")));
  config::SetConfig(nullptr);
}

TEST_P(JobSecretTest, EnvironmentAccessOnlyCheckedOffHostWithTheSwitch) {
  auto cfg = std::make_shared<config::Configuration>();
  config::SetConfig(cfg);
  testing::LinesLogger log;
  EnvironmentPermissionsHelper h;
  // With the default configuration nothing is checked, so even a null owner passes.
  EXPECT_TRUE(h.Setup(*store_, log, "Local", nullptr, false));
  cfg->Kubernetes.Enabled = true;
  cfg->EarlyAccess.ExecutionEnvironmentsAccessControl = true;
  // Both switches are on now, but a system check skips the test of the owner. The next call
  // differs only in that flag and is refused.
  EXPECT_TRUE(h.Setup(*store_, log, "Local", nullptr, true));
  auto noOwner = h.Setup(*store_, log, "Local", nullptr, false);
  ASSERT_FALSE(noOwner);
  EXPECT_EQ(noOwner.error().Message(), "failed to validate execution environment permissions: content owner is nil");
  store::UserRecord odd = MakeUser("odd", "odd", "publisher");
  // Changes the role on the record in hand to one that isn't recognized. That error comes back
  // without the prefix the missing owner gets.
  odd.UserRole = "superuser";
  auto badRole = h.Setup(*store_, log, "Local", &odd, false);
  ASSERT_FALSE(badRole);
  EXPECT_EQ(badRole.error().Message(), "Unrecognized auth role.");
  store::UserRecord admin = MakeUser("admin", "admin", "administrator");
  // An administrator is let through for an environment id that this test never creates a record
  // for.
  EXPECT_TRUE(h.Setup(*store_, log, "0b1c2d3e-4f50-4617-8a9b-0c1d2e3f4a5b", &admin, false));
  config::SetConfig(nullptr);
}

// TEST_P bodies run only through an instantiation, so both JobSecretTest cases depend on this
// line.
HALYARD_INSTANTIATE_BACKENDS(JobSecretTest);

}  // namespace
}  // namespace halyard::job::capabilities
