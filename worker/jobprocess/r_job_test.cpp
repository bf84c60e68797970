// The R content job assembled with the real helpers for an R bundle, for
// both members of the family, up to the runner that would start it.
#include "worker/jobprocess/r_job.h"

#include <gtest/gtest.h>

#include "cerrors/cerrors.h"
#include "job/session/payload.h"
#include "util/nlohmann_json.h"
#include "worker/jobprocess/testing_r.h"

namespace halyard::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using apptypes::AppMode;

using testing::attr;
using testing::lastSpan;

class RJob : public testing::RContentTest {};

TEST_P(RJob, EachMemberOfTheFamilyGetsItsOwnJob) {
  struct row {
    const RJobFamily* family;
    AppMode mode;
    std::string jobName, tag, script, runtimeType;
    bool interactive;
  };
  const row rows[] = {
      {&kBriscaJob, AppMode::Brisca, "run-brisca-application", "run_app", "R/run_app.R", "r", true},
      {&kPipewrightJob, AppMode::API, "run-pipewright-api", "run_api", "R/run_api.R", "pipewright", false},
  };
  auto encrypter = job::session::NewEncrypter(std::string(32, 'k'));
  ASSERT_TRUE(encrypter);
  for (const row& r : rows) {
    SCOPED_TRACE(r.jobName);
    spec_.Mode = r.mode;
    recording_->job.reset();
    std::string seenBookmark = "<unset>", seenProtocols = "<unset>";
    auto scope = newScope();
    auto proc = create(*r.family, scope, [&](const RCommandContext& b) -> Result<std::string> {
      seenBookmark = b.Bookmark.ContainerDir();
      seenProtocols = b.Protocol.DisabledJSON();
      return std::string("Port: ") + std::to_string(b.Server.ListenPort()) + "\n";
    });
    ASSERT_TRUE(proc.has_value()) << proc.error().Message();
    ASSERT_TRUE(recording_->job.has_value());
    const launcher::Job& job = *recording_->job;
    EXPECT_EQ(job.Name, r.jobName);
    EXPECT_EQ(recording_->id.Tag.String(), r.tag);
    EXPECT_EQ(job.User, "nobody");
    EXPECT_EQ(job.RunningAsCurrentUser, r.interactive);
    EXPECT_EQ(seenBookmark.empty(), !r.interactive) << seenBookmark;
    EXPECT_EQ(seenProtocols.empty(), !r.interactive) << seenProtocols;

    // The program closes the command line: R, its switches, the script.
    ASSERT_TRUE(job.Args.has_value());
    ASSERT_GE(job.Args->size(), 5u);
    EXPECT_EQ(std::vector<std::string>(job.Args->end() - 5, job.Args->end()),
              (std::vector<std::string>{"/usr/bin/R", "--no-save", "-s", "-f", installRoot_ + "/" + r.script}));

    // The input record travels in the payload as the family wrote it.
    auto payload = nlohmann::json::parse(job.Stdin);
    const auto listen = (*proc)->GetServerHostPorter()->ListenHostPort();
    ASSERT_TRUE(listen.has_value());
    EXPECT_EQ(payload["Stdin"], "Port: " + std::to_string(listen->port) + "\n");

    // R's variables are sealed; the plain ones are the account, the two
    // directories and telemetry.
    std::map<std::string, std::string> sealed;
    for (const auto& e : payload["Environment"]) {
      sealed[e["name"]] = *(*encrypter)->Decrypt(e["value"].get<std::string>());
    }
    EXPECT_EQ(sealed.count("R_CONFIG_ACTIVE"), 1u);
    EXPECT_EQ(sealed["R_LIBS"].rfind(cfg_->Mount.rLibraryDir + "/" + rVersion_, 0), 0u) << sealed["R_LIBS"];
    ASSERT_EQ(sealed.count("HALYARD_API_KEY"), 1u);
    std::vector<std::string> names;
    for (const auto& v : *job.Environment.values) {
      names.push_back(v.Name);
      EXPECT_EQ(v.Value.find(sealed["HALYARD_API_KEY"]), std::string::npos) << v.Name;
    }
    ASSERT_GE(names.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 5),
              (std::vector<std::string>{"USER", "USERNAME", "LOGNAME", "HOME", "TMPDIR"}));
    // Only the interactive member asks for its traces, in its job dir.
    std::vector<std::string> telemetry(names.begin() + 5, names.end());
    if (r.interactive) {
      EXPECT_EQ(telemetry, (std::vector<std::string>{"OTEL_TRACES_EXPORTER", "OTEL_EXPORTER_OTLP_TRACES_FILE",
                                                     "OTEL_EXPORTER_OTLP_TRACES_FILE_FILE_SIZE",
                                                     "OTEL_EXPORTER_OTLP_TRACES_FILE_ROTATE_SIZE"}));
      const std::string traceFile = job.Environment.values->at(6).Value;
      EXPECT_EQ(traceFile, cfg_->Mount.BaseDir + "/job/trace-%N.jsonl");
    } else {
      EXPECT_TRUE(telemetry.empty());
    }

    // The bookmark dir is mounted for the interactive member only.
    bool bookmarkMounted = false;
    for (const auto& m : *job.Mounts) bookmarkMounted |= m.MountPath == config::BookmarksDir(cfg_->Mount);
    EXPECT_EQ(bookmarkMounted, r.interactive);

    // Four phases, the creation span around the other three.
    const auto create = lastSpan("worker.process.create");
    EXPECT_EQ(attr(create, "creator.type"), std::string(r.family->creatorType));
    EXPECT_EQ(attr(lastSpan("worker.process.startup"), "runtime.type"), r.runtimeType);
    EXPECT_EQ(attr(lastSpan("worker.process.context.setup"), "job.tag"), r.tag);
    EXPECT_GE(lastSpan("worker.process.job.define").end, lastSpan("worker.process.context.setup").end);
    EXPECT_LE(lastSpan("worker.process.startup").end, create.end);

    recording_->last->finish(std::nullopt, 0, std::chrono::system_clock::now());
    EXPECT_EQ((*proc)->CloseChannel()->ReceiveFor(Duration(5s)).status, util::RecvStatus::kClosed);
    scope->Release();
  }
}

TEST_P(RJob, RefusalsEndCreateOnTheirPhaseBeforeAnyJob) {
  struct row {
    const char* name;
    const RJobFamily* family;
    std::function<void()> arrange;
    std::string message;
    std::string span;
    std::string status;
  };
  const row rows[] = {
      {"R off", &kBriscaJob, [&] { cfg_->R.Enabled = false; },
       "R is not available or not configured on this Orvane Halyard server.", "worker.process.create", ""},
      {"mode without a tag", &kBriscaJob, [&] { spec_.Mode = AppMode::XdmStatic; },
       "Unsupported interactive worker app mode: xdm-static (3)", "worker.process.context.setup", ""},
      {"python without environment management", &kPipewrightJob,
       [&] {
         spec_.Mode = AppMode::API;
         spec_.PyVersion = pyVersion_;
         spec_.PyEnvironmentManagement = {};
       },
       "", "worker.process.context.setup", ""},
      {"input that cannot be written", &kBriscaJob, [] {}, "can't encode field HTMLInclude",
       "worker.process.context.setup", ""},
      {"start fails", &kBriscaJob, [&] { recording_->startErr = errors::New("no room on the back end"); },
       "no room on the back end", "worker.process.startup", "error starting process"},
  };
  const AppSpec original = spec_;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    spec_ = original;
    cfg_->R.Enabled = true;
    recording_->startErr.reset();
    recording_->job.reset();
    r.arrange();
    auto scope = newScope();
    auto proc = create(*r.family, scope, [&](const RCommandContext&) -> Result<std::string> {
      if (std::string(r.name) == "input that cannot be written") {
        return Unexpected(errors::New("can't encode field HTMLInclude"));
      }
      return std::string();
    });
    ASSERT_FALSE(proc.has_value());
    if (r.message.empty()) {
      EXPECT_TRUE(cerrors::IsRebuildError(proc.error())) << proc.error().Message();
    } else {
      EXPECT_EQ(proc.error().Message(), r.message);
    }
    if (r.span != "worker.process.startup") {
      EXPECT_FALSE(recording_->job.has_value());
    }
    const auto failed = lastSpan(r.span);
    EXPECT_EQ(failed.status, otel::api::StatusCode::Error);
    EXPECT_EQ(failed.statusDescription, r.status.empty() ? proc.error().Message() : r.status);
    if (r.message == "R is not available or not configured on this Orvane Halyard server.") {
      auto* d = errors::As<cerrors::DescriptiveError>(proc.error());
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->Code(), 403);
    }
    scope->Release();
  }
}

INSTANTIATE_TEST_SUITE_P(, RJob, ::testing::Values(store::testing::Backend::SQLite, store::testing::Backend::Postgres),
                         store::testing::BackendName);

}  // namespace
}  // namespace halyard::worker
