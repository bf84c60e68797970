// The R web API creator: which content it claims, the input record its job
// carries, and that no viewer's password reaches it.
#include "worker/jobprocess/r_api_creator.h"

#include <gtest/gtest.h>

#include "auth/passcache/passcache.h"
#include "project/project.h"
#include "util/nlohmann_json.h"
#include "worker/jobprocess/testing_r.h"

namespace halyard::worker {
namespace {

using namespace std::chrono_literals;
using apptypes::AppMode;

// Checks the claim rule and the password getter without a store or a runner, so neither needs the
// fixture below.
TEST(PipewrightCreatorRules, ClaimsOnlyAPIsOutsideContainersAndGivesNoPassword) {
  // Runs past both ends of the modes in use: -1 and the high values are cast to AppMode as well
  // and must be refused like any other mode that is not 5.
  for (int n = -1; n <= 21; n++) {
    // Puts n in the failure message, since the assertions below would otherwise print only true or
    // false.
    SCOPED_TRACE(n);
    AppSpec spec;
    spec.Mode = AppMode(n);
    EXPECT_EQ(CanCreatePipewrightAPI(spec), n == 5);
    // The same spec again, now as a container: even n = 5 must be refused.
    spec.IsContainer = true;
    EXPECT_FALSE(CanCreatePipewrightAPI(spec));
  }
  auto got = NewNoPasswordGetter()->Get("viewer");
  // Stops the test here if there is no answer, since the next line dereferences it.
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");
}

// Adds nothing to the shared fixture; the separate name gives these tests their own suite to
// instantiate.
class PipewrightCreator : public testing::RContentTest {};

TEST_P(PipewrightCreator, JobCarriesTheEighteenLinesAndNoViewerAccount) {
  spec_.Mode = AppMode::API;
  // Set on purpose, so that the false expected of the job below shows that the creator dropped the
  // request.
  spec_.RunningAsCurrentUser = true;
  // The nulls are the CA, the debug logger and the metadata provider.
  auto creator = NewPipewrightAPIProcessCreator(store_, nullptr, std::make_shared<testing::FixedOwners>(),
                                                testing::NewRunnerContext(recording_, cfg_->Server.DataDir),
                                                apps::apikey::NewProvisioner(store_), environments_, nullptr, nullptr,
                                                util::crypt::NewNoOpSessionTLSProvider());
  auto scope = util::NewCloseScope([](std::string_view, std::span<const Value>) {});
  auto proc = creator->Create(Context::Background(), job::jogger::NewLogger(), spec_, "secret-77", "worker-3", scope,
                              nullptr);
  ASSERT_TRUE(proc.has_value()) << proc.error().Message();
  const launcher::Job& job = *recording_->job;
  EXPECT_EQ(job.Name, "run-pipewright-api");
  EXPECT_EQ(recording_->id.Tag.String(), "run_api");
  EXPECT_FALSE(job.RunningAsCurrentUser);
  EXPECT_EQ(job.Args->back(), installRoot_ + "/R/run_api.R");

  std::vector<std::string> keys;
  std::map<std::string, std::string> got;
  // The job's standard input is JSON whose "Stdin" member holds the DCF text, so it is unwrapped
  // once before the lines are split. Keys go into a vector as well because the map sorts them and
  // would lose their order.
  for (const auto& [k, v] : testing::dcfLines(nlohmann::json::parse(job.Stdin)["Stdin"].get<std::string>())) {
    keys.push_back(k);
    got[k] = v;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"HalyardDir", "Version", "InstalledRVersion", "RPackageManager", "Host",
                                            "Port", "SharedSecret", "WorkerId", "ForcePandocVersion",
                                            "MinimumPandoc2ProsedownVersion", "MinimumPandoc211ProsedownVersion",
                                            "Pandoc1Dir", "Pandoc2Dir", "Pandoc211Dir", "InstalledPythonVersion",
                                            "PythonExecutable", "PythonEnvironmentManager", "RLibraryDir"}));
  // Host and port are chosen while the job is made, so the expected values come from the process
  // and not from a constant.
  const auto listen = (*proc)->GetServerHostPorter()->ListenHostPort();
  ASSERT_TRUE(listen.has_value());
  // Covers eleven of the eighteen keys; the package manager and the six pandoc values are checked
  // for presence only, by the key list above.
  const std::map<std::string, std::string> want = {
      {"HalyardDir", installRoot_},     {"Version", project::Version()},     {"InstalledRVersion", rVersion_},
      {"Host", listen->host},           {"Port", std::to_string(listen->port)}, {"SharedSecret", "secret-77"},
      {"WorkerId", "worker-3"},         {"InstalledPythonVersion", ""},      {"PythonExecutable", ""},
      {"PythonEnvironmentManager", ""}, {"RLibraryDir", cfg_->Mount.rLibraryDir}};
  // Indexing the map gives an empty string for a missing key, so the entries that expect an empty
  // value rely on the key list above for proof that the line was sent.
  for (const auto& [k, v] : want) EXPECT_EQ(got[k], v) << k;

  // Plays the runner's part and ends the job with exit code 0. The process must then close its
  // channel, and the five second limit turns a hang into a failure.
  recording_->last->finish(std::nullopt, 0, std::chrono::system_clock::now());
  EXPECT_EQ((*proc)->CloseChannel()->ReceiveFor(Duration(5s)).status, util::RecvStatus::kClosed);
  scope->Release();
}

// Runs each parameterised test once on SQLite and once on Postgres, with the backend's name in the
// test name.
INSTANTIATE_TEST_SUITE_P(, PipewrightCreator,
                         ::testing::Values(store::testing::Backend::SQLite, store::testing::Backend::Postgres),
                         store::testing::BackendName);

}  // namespace
}  // namespace halyard::worker
