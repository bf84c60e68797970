#include "worker/render/prerender.h"

#include <gtest/gtest.h>

#include "cerrors/cerrors.h"
#include "job/runners/errors.h"
#include "job/session/payload.h"
#include "project/project.h"
#include "util/nlohmann_json.h"
#include "worker/jobprocess/r_job.h"
#include "worker/jobprocess/testing_r.h"
#include "zqlog/capturing_logger.h"

namespace halyard::worker::render {
namespace {

namespace fs = std::filesystem;
using testing::dcfLines;

// Keeps the job it is asked to run, prints the given lines on its standard
// output and ends with the given result.
class recordingSyncRunner final : public job::runners::ProcessRunner {
 public:
  std::vector<std::string> output;
  Status result = Ok();
  std::optional<launcher::Job> job;
  job::runners::JobIdentity id;
  int runs = 0;

  Status Run(std::shared_ptr<job::jogger::Logger> logger, std::shared_ptr<job::hostport::HostPorter>,
             const job::runners::JobIdentity& i, const launcher::Job& j) override {
    runs++;
    job = j;
    id = i;
    for (const std::string& line : output) logger->Output(job::jogger::SourceStdout, line);
    return result;
  }
  Result<std::shared_ptr<job::runners::Process>> Start(std::shared_ptr<job::jogger::Logger>,
                                                       const job::runners::JobIdentity&, const launcher::Job&,
                                                       const std::vector<jobopt::Option>&) override {
    return Unexpected(errors::New("a pre-render runs to its end"));
  }
  Result<std::shared_ptr<job::runners::Process>> StartWithContext(const Context&, std::shared_ptr<job::jogger::Logger>,
                                                                  const job::runners::JobIdentity&,
                                                                  const launcher::Job&,
                                                                  const std::vector<jobopt::Option>&) override {
    return Unexpected(errors::New("a pre-render runs to its end"));
  }
};

constexpr const char* kScrivel = "/opt/scrivel/bin/scrivel";

class Prerender : public testing::RContentTest {
 protected:
  void SetUp() override {
    RContentTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    spec_.Mode = AppMode::XdmBrisca;
    spec_.RunningAsCurrentUser = false;
    writeBundle("xdm-brisca", "brisca_prerendered");
    // The environment of RContentTest, with a Scrivel installation too.
    auto local = (*environments_->All())[0];
    auto sc = *scrivel::NewHoldScrivel("exact");
    sc->Add({versioning::NewInstallation(kScrivel, *versioning::ParseVersion("1.4.557"))});
    auto env = cruntime::NewEnvironment("Local", "Local", "Local", "", local->R(), local->Python(), sc,
                                        tensorflow::DisabledHoldTensorFlow(), "", {},
                                        cruntime::EnvMatchingType{"exact"});
    environments_ = cruntime::NewEnvironments(cruntime::NewMemoryEnvironmentProvider({env}));
    runner_ = std::make_shared<recordingSyncRunner>();
    log_ = job::jogger::NewLogger();
    lines_ = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
    log_->AddListener(job::jogger::NewListener(job::jogger::NewWrappedLogger(lines_), {"system", "stdout"}));
  }

  void writeBundle(const std::string& mode, const std::string& runtime) {
    nlohmann::json manifest = {{"metadata", {{"appmode", mode}, {"primary_xdm", "doc.Xdm"}}},
                               {"platform", rVersion_}};
    std::ofstream(bundleDir_ + "/manifest.json") << manifest.dump();
    std::ofstream(bundleDir_ + "/doc.Xdm") << "---\ntitle: A document\nruntime: " << runtime << "\n---\n\nHello.\n";
  }

  PrerenderDeps deps() {
    PrerenderDeps d;
    d.environments = environments_;
    d.store = store_;
    d.ownersService = std::make_shared<testing::FixedOwners>();
    d.keyProvisioner = apps::apikey::NewProvisioner(store_);
    d.runnerCtx = testing::NewRunnerContext(runner_, cfg_->Server.DataDir);
    return d;
  }

  // The program's words of the job's command line, from the named program on.
  std::vector<std::string> programWords(const std::string& first) const {
    const std::vector<std::string>& args = *runner_->job->Args;
    for (size_t i = 0; i < args.size(); i++) {
      if (args[i].ends_with(first)) return std::vector<std::string>(args.begin() + i, args.end());
    }
    return {};
  }

  // The payload's variables, opened with the installation's key.
  std::map<std::string, std::string> sealedEnvironment() const {
    auto payload = nlohmann::json::parse(runner_->job->Stdin);
    auto opener = *job::session::NewEncrypter(cfg_->SessionPayloadKey());
    std::map<std::string, std::string> out;
    for (const auto& v : payload["Environment"]) {
      auto opened = opener->Decrypt(v["value"].get<std::string>());
      out[v["name"].get<std::string>()] = opened ? *opened : "<not sealed>";
    }
    return out;
  }

  std::vector<std::string> plainNames() const {
    std::vector<std::string> out;
    for (const auto& v : *runner_->job->Environment.values) out.push_back(v.Name);
    return out;
  }

  std::shared_ptr<recordingSyncRunner> runner_;
  std::shared_ptr<job::jogger::Logger> log_;
  std::shared_ptr<zqlog::CapturingLogger> lines_;
};

TEST_P(Prerender, TheDocumentJobKeepsTheProgrammerValuesSealedAndFeedsThePrerenderScript) {
  ASSERT_TRUE(NewBriscaXdmRunner(deps())->Run(log_, spec_).has_value());
  ASSERT_TRUE(runner_->job.has_value());
  const launcher::Job& job = *runner_->job;
  EXPECT_EQ(job.Name, "render-brisca-prose-down-content");
  EXPECT_EQ(runner_->id.Tag.String(), "render_brisca");
  EXPECT_EQ(runner_->id.SharedGroup, "nogroup");
  EXPECT_EQ(programWords("/usr/bin/R"),
            (std::vector<std::string>{"/usr/bin/R", "--no-save", "-s", "-f", installRoot_ + "/R/prerender.R"}));

  // The job description travels in clear: only the account's variables.
  EXPECT_EQ(plainNames(), (std::vector<std::string>{"USER", "USERNAME", "LOGNAME", "HOME", "TMPDIR"}));
  const auto sealed = sealedEnvironment();
  EXPECT_EQ(sealed.at("HALYARD_CONTENT_GUID"), spec_.AppGUID);
  EXPECT_EQ(sealed.at("HALYARD_CONTENT_JOB_KEY"), runner_->id.JobKey.String());
  EXPECT_EQ(sealed.at("ORVANE_PRODUCT"), "HALYARD");

  const auto record = dcfLines(nlohmann::json::parse(job.Stdin)["Stdin"].get<std::string>());
  std::vector<std::string> keys;
  std::map<std::string, std::string> got;
  for (const auto& [k, v] : record) {
    keys.push_back(k);
    got[k] = v;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"HalyardDir", "Version", "InstalledRVersion", "RPackageManager", "XdmFile",
                                            "ForcePandocVersion", "MinimumPandoc2ProsedownVersion",
                                            "MinimumPandoc211ProsedownVersion", "Pandoc1Dir", "Pandoc2Dir",
                                            "Pandoc211Dir", "InstalledPythonVersion", "PythonExecutable",
                                            "PythonEnvironmentManager", "RLibraryDir"}));
  EXPECT_EQ(got["HalyardDir"], installRoot_);
  EXPECT_EQ(got["XdmFile"], "doc.Xdm");
  EXPECT_EQ(got["InstalledRVersion"], rVersion_);
  EXPECT_EQ(got["PythonExecutable"], "");
  EXPECT_EQ(got["RLibraryDir"], cfg_->Mount.rLibraryDir);
  EXPECT_EQ(lines_->Messages().back(), "Completed Brisca Prosedown interactive document render.");
}

TEST_P(Prerender, OnlyAServerRuntimeOfTheInteractiveDocumentModeIsPrerendered) {
  struct row {
    std::string name;
    AppMode mode;
    std::string runtime;
    std::string primary;
    bool rendered;
  } rows[] = {
      {"prerendered runtime", AppMode::XdmBrisca, "brisca_prerendered", "doc.Xdm", true},
      {"session runtime", AppMode::XdmBrisca, "brisca", "doc.Xdm", false},
      {"no primary document", AppMode::XdmBrisca, "brisca_prerendered", "", false},
      {"missing primary document", AppMode::XdmBrisca, "brisca_prerendered", "gone.Xdm", false},
      {"primary document outside", AppMode::XdmBrisca, "brisca_prerendered", "../4/doc.Xdm", false},
      {"primary document a link", AppMode::XdmBrisca, "brisca_prerendered", "link.Xdm", false},
      {"another mode", AppMode::XdmStatic, "brisca_prerendered", "doc.Xdm", false},
  };
  fs::create_symlink(bundleDir_ + "/doc.Xdm", bundleDir_ + "/link.Xdm");
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    writeBundle("xdm-brisca", r.runtime);
    manifest::Manifest m;
    m.Metadata.PrimaryXdm = r.primary;
    ProsedownPrerenderingHelper helper;
    ASSERT_TRUE(helper.Setup(r.mode, bundleDir_, m).has_value());
    EXPECT_EQ(helper.Active(), r.rendered);

    runner_->runs = 0;
    spec_.Mode = r.mode;
    nlohmann::json manifest = {{"metadata", {{"appmode", "xdm-brisca"}, {"primary_xdm", r.primary}}},
                               {"platform", rVersion_}};
    std::ofstream(bundleDir_ + "/manifest.json") << manifest.dump();
    ASSERT_TRUE(NewBriscaXdmRunner(deps())->Run(log_, spec_).has_value());
    EXPECT_EQ(runner_->runs, r.rendered ? 1 : 0);
  }
}

TEST_P(Prerender, AFailedRenderIsExplainedByItsOutput) {
  runner_->output = {"processing file: doc.Xdm", "Error in f() : boom"};
  runner_->result = Unexpected(job::runners::NewProcessResultError(1, std::nullopt));
  Status st = NewBriscaXdmRunner(deps())->Run(log_, spec_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message().find("(Error code: render-r-code-error)") != std::string::npos, true)
      << st.error().Message();
  EXPECT_EQ(lines_->Messages().back(),
            "Unable to render the Brisca Prosedown interactive document: " + st.error().Message());
}

TEST_P(Prerender, TheScrivelDriverRendersInPlaceWithTheChosenRuntimes) {
  spec_.Mode = AppMode::ScrivelBrisca;
  spec_.ScrivelVersion = "1.4.557";
  const std::string driver = installRoot_ + "/ext/halyard-scrivel";
  const std::vector<std::string> head = {driver, "-cv", project::Version(), "-i", "-q", kScrivel};
  struct row {
    std::string name;
    std::string rVersion;
    bool python;
    store::NullBool pyManaged;
    std::vector<std::string> tail;
    std::string error;
  } rows[] = {
      {"Scrivel alone", "", false, {}, {}, ""},
      {"with R", rVersion_, false, {},
       {"-r", "/usr/bin/R", "-rv", rVersion_, "--r-package-manager", "stowaway"}, ""},
      {"with Python", "", true, {true, true},
       {"-p", "/usr/bin/python3", "-pv", pyVersion_, "--py-env-manager", "venv"}, ""},
      {"unmanaged Python", "", true, {false, true},
       {"-p", "/usr/bin/python3", "-pv", pyVersion_, "--py-env-manager", "none"}, ""},
      {"Python management unknown", "", true, {}, {}, cerrors::NewRebuildError(cerrors::RuntimeKind::Python).Message()},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.python && pyVersion_.empty()) continue;
    spec_.RVersion = r.rVersion;
    spec_.PyVersion = r.python ? pyVersion_ : "";
    spec_.PyEnvironmentManagement = r.pyManaged;
    runner_->job.reset();
    Status st = NewScrivelRunner(deps())->Run(log_, spec_);
    if (!r.error.empty()) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), r.error);
      EXPECT_FALSE(runner_->job.has_value());
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    std::vector<std::string> want = head;
    want.insert(want.end(), r.tail.begin(), r.tail.end());
    EXPECT_EQ(programWords("/ext/halyard-scrivel"), want);
    EXPECT_EQ(runner_->job->Name, "render-scrivel-project");
    EXPECT_EQ(plainNames(), (std::vector<std::string>{"USER", "USERNAME", "LOGNAME", "HOME", "TMPDIR"}));
    EXPECT_EQ(sealedEnvironment().at("HALYARD_CONTENT_GUID"), spec_.AppGUID);
    EXPECT_EQ(lines_->Messages().back(), "Completed Scrivel interactive document render");
  }
}

TEST(PrerenderErrors, ExitStatusesOfTheDriverAndTheLogExplainAFailure) {
  const logparser::LoggedError logged = logparser::NewLoggedError("render-r-code-error", "An R error");
  using cerrors::RuntimeKind;
  struct row {
    std::string name;
    Error executionErr;
    bool withLogged;
    std::string want;
  } rows[] = {
      {"13", job::runners::NewProcessResultError(13, std::nullopt), true,
       cerrors::NewRebuildError(RuntimeKind::R).Message()},
      {"14", job::runners::NewProcessResultError(14, std::nullopt), true,
       cerrors::NewInconsistentVersionError(RuntimeKind::R).Message()},
      {"15", job::runners::NewProcessResultError(15, std::nullopt), false,
       cerrors::NewRebuildError(RuntimeKind::Python).Message()},
      {"16 wrapped", Errorf("render: %w", job::runners::NewProcessResultError(16, std::nullopt)), false,
       cerrors::NewInconsistentVersionError(RuntimeKind::Python).Message()},
      {"1 explained", job::runners::NewProcessResultError(1, std::nullopt), true, logged.Error()},
      {"1 unexplained", job::runners::NewProcessResultError(1, std::nullopt), false,
       "Rendering exited abnormally: error while running process: exited with code 1"},
      {"not started", errors::New("no launcher"), false, "Rendering exited abnormally: no launcher"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(transformError(r.executionErr, r.withLogged ? std::optional(logged) : std::nullopt).Message(), r.want);
  }
}

INSTANTIATE_TEST_SUITE_P(, Prerender,
                         ::testing::Values(store::testing::Backend::SQLite, store::testing::Backend::Postgres),
                         store::testing::BackendName);

}  // namespace
}  // namespace halyard::worker::render
