#include "schedule/single_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/api_error.h"
#include "reports/execution.h"
#include "reports/runner_factory.h"
#include "store/bundles.h"
#include "store/schedules.h"
#include "store/testing/report_test_fixture.h"
#include "zqlog/test_support.h"

namespace halyard::schedule {
namespace {

using namespace std::chrono_literals;
using store::ScheduleRecord;

// Keeps what it was asked to render and answers with result.
class recordingFactory final : public reports::RunnerFactory {
 public:
  class runner final : public reports::RebuildingReportRunner {
   public:
    explicit runner(recordingFactory& f) : f_(f) {}
    Status Run(const Context&, const std::vector<jobopt::Option>& options) override {
      f_.options = options.size();
      return f_.result;
    }

   private:
    recordingFactory& f_;
  };
  std::shared_ptr<reports::RebuildingReportRunner> NewRebuildingReportRunner(
      std::shared_ptr<job::jogger::Logger>, const reports::ExecutionControl& control) override {
    controls.push_back(control);
    return std::make_shared<runner>(*this);
  }
  Result<std::shared_ptr<reports::ReportRunner>> NewReportRunner(const worker::AppSpec&,
                                                                 std::shared_ptr<job::jogger::Logger>,
                                                                 const reports::ExecutionControl&) override {
    return Unexpected(errors::New("not used by the single run"));
  }

  std::vector<reports::ExecutionControl> controls;
  size_t options = 0;
  Status result = Ok();
};

class SingleRunnerTest : public store::testing::ReportTest {
 protected:
  void SetUp() override {
    ReportTest::SetUp();
    out_ = std::make_shared<zqlog::testing::MemoryWriter>();
    logger_ = zqlog::testing::NewTestLogger(out_);
    factory_ = std::make_shared<recordingFactory>();
    bundle_.AppId = app_.Id;
    bundle_.CreatedTime = bundle_.UpdatedTime = std::chrono::system_clock::now();
    ASSERT_TRUE(store::CreateBundleRecord(*store_, bundle_));
    Exec("UPDATE apps SET app_mode = ? WHERE id = ?", 3, app_.Id);
  }

  template <class... A>
  void Exec(const std::string& query, const A&... args) {
    auto r = store_->Exec(store_->Rebind(query), args...);
    ASSERT_TRUE(r) << r.error().Message();
  }

  // A schedule of a variant (of the given visibility) rendering bundle_.
  ScheduleRecord Scheduled(store::Visibility visibility = store::VisibilityPublic, bool withBundle = true) {
    store::Variant v = MakeVariant(app_.Id, "v" + std::to_string(variants_++), false, visibility);
    if (withBundle) Exec("UPDATE variants SET bundle_id = ? WHERE id = ?", bundle_.Id.Int64(), v.Id.Int64());
    return MakeSchedule(v, std::chrono::system_clock::now() - 1min);
  }

  Status Run(store::storetypes::ScheduleRecordId id) {
    auto runner = NewDefaultSingleRunner(logger_, store_, nullptr, factory_);
    std::vector<jobopt::Option> options(2, [](jobopt::Options&) {});
    return runner->Run(Context::Background(), id, options);
  }

  bool Logged(const std::string& line) { return out_->Text().find(line) != std::string::npos; }

  std::shared_ptr<zqlog::testing::MemoryWriter> out_;
  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<recordingFactory> factory_;
  store::BundleRecord bundle_;
  int variants_ = 0;
};

TEST_P(SingleRunnerTest, RendersOnceWithTheScheduleSettings) {
  ScheduleRecord s = Scheduled();
  Exec("UPDATE schedule SET activate = ?, email = ? WHERE id = ?", true, true, s.Id.Int64());
  factory_->result = Unexpected(errors::New("render failed"));
  Status st = Run(s.Id);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "render failed");
  ASSERT_EQ(factory_->controls.size(), 1u);
  const reports::ExecutionControl& c = factory_->controls[0];
  EXPECT_EQ(c.Reason, "scheduled");
  EXPECT_TRUE(c.Activate);
  EXPECT_TRUE(c.Email);
  EXPECT_EQ(c.Source.AppId, app_.Id);
  EXPECT_EQ(c.Source.VariantId, s.VariantId);
  EXPECT_EQ(c.Source.BundleId, bundle_.Id);
  EXPECT_EQ(factory_->options, 2u);
  EXPECT_TRUE(Logged("Beginning scheduled document execution")) << out_->Text();
  EXPECT_TRUE(Logged("Completed scheduled document execution"));
  EXPECT_TRUE(Logged("schedule_id=" + std::to_string(s.Id.Int64())));
  EXPECT_TRUE(Logged("mode=xdm-static")) << out_->Text();
}

// What each check refuses, and whether the execution had begun.
TEST_P(SingleRunnerTest, ChecksRefuseWhatCannotRender) {
  store::UserRecord locked = MakeUser("lockedowner");
  Exec("UPDATE users SET locked = ? WHERE id = ?", true, locked.Id);
  struct Case {
    std::string name;
    std::function<store::storetypes::ScheduleRecordId()> setUp;
    std::string wantError;  // empty: no error
    bool begun;
    bool renders;
  } cases[] = {
      {"missing schedule", [] { return store::storetypes::ScheduleRecordId(99999); },
       "The requested object does not exist.", false, false},
      {"no next run",
       [&] {
         ScheduleRecord s = Scheduled();
         Exec("UPDATE schedule SET next_run = NULL WHERE id = ?", s.Id.Int64());
         return s.Id;
       },
       "", false, false},
      {"locked content",
       [&] {
         Exec("UPDATE apps SET locked = ? WHERE id = ?", true, app_.Id);
         return Scheduled().Id;
       },
       "", false, false},
      {"static content",
       [&] {
         Exec("UPDATE apps SET app_mode = ? WHERE id = ?", 4, app_.Id);
         return Scheduled().Id;
       },
       "Discarding scheduled execution of a non-document.", true, false},
      {"private variant of a locked owner",
       [&] {
         ScheduleRecord s = Scheduled(store::VisibilityPrivate);
         Exec("UPDATE variants SET owner_id = ? WHERE id = ?", locked.Id, s.VariantId.Int64());
         return s.Id;
       },
       "Unable to run: Owner (lockedowner) is locked", true, false},
      {"public variant of a locked owner",
       [&] {
         ScheduleRecord s = Scheduled();
         Exec("UPDATE variants SET owner_id = ? WHERE id = ?", locked.Id, s.VariantId.Int64());
         return s.Id;
       },
       "", true, true},
      {"no bundle", [&] { return Scheduled(store::VisibilityPublic, false).Id; },
       "app does not have an active bundle", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("UPDATE apps SET locked = ?, app_mode = ? WHERE id = ?", false, 3, app_.Id);
    out_->Reset();
    factory_->controls.clear();
    Status st = Run(c.setUp());
    if (c.wantError.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.wantError);
    }
    EXPECT_EQ(Logged("Beginning scheduled document execution"), c.begun) << out_->Text();
    EXPECT_EQ(Logged("Completed scheduled document execution"), c.begun);
    EXPECT_EQ(factory_->controls.size(), c.renders ? 1u : 0u);
    EXPECT_EQ(Logged("Discarding scheduled execution for locked document"), c.name == "locked content");
  }
}

HALYARD_INSTANTIATE_BACKENDS(SingleRunnerTest);

}  // namespace
}  // namespace halyard::schedule
