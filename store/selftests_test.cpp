/*
 * Tests the self-test store functions against a real store, once for each backend the suite is
 * instantiated with. The fixture opens a store per test and offers two helpers that insert a run
 * and a result. The tests cover counting and read-back, the API errors for missing runs, the
 * pick-up of requested runs, and cancelling by host.
 */
#include "store/selftests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/testing/backend.h"
#include "store/testing/identity_test_fixture.h"

namespace halyard::store {
namespace {

using testing::ApiCode;

class SelfTestsTest : public testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    store_ = OpenStore();
    // A fatal failure in SetUp makes googletest skip the test body, so the tests can dereference
    // store_ unchecked.
    ASSERT_NE(store_, nullptr);
  }
  // Uses EXPECT because ASSERT macros cannot be used in a function that returns a value.
  SelfTestRunRecord Run(std::string_view host, std::string_view state) {
    SelfTestRunRecord r;
    r.Hostname = std::string(host);
    r.State = std::string(state);
    EXPECT_TRUE(CreateSelfTestRun(*store_, r));
    return r;
  }
  // Inside the fixture and its tests this name hides the store's Result template, which would need
  // qualifying there.
  Status Result(int64_t run, std::string name, bool passed) {
    SelfTestResultRecord r;
    r.RunId = run;
    r.TestName = std::move(name);
    r.Passed = passed;
    r.Output = "out";
    return CreateSelfTestResult(*store_, r);
  }
  std::shared_ptr<Store> store_;
};

TEST_P(SelfTestsTest, RunsReadBackWithDatabaseFilledFieldsAndCountTheirResults) {
  SelfTestRunRecord run = Run("alpha", SelfTestRunStateRunning);
  EXPECT_GT(run.Id, 0);
  // A StartTime left at its epoch default would fail this, so it shows that the database's time
  // was read back.
  EXPECT_LT(std::chrono::system_clock::now() - run.StartTime, std::chrono::minutes(1));
  ASSERT_TRUE(Result(run.Id, "python", true));
  ASSERT_TRUE(Result(run.Id, "r", false));
  ASSERT_TRUE(Result(run.Id, "scrivel", true));

  // The local run still has counts of 0, since results are counted in the database; they must be
  // read from there.
  auto got = GetSelfTestRun(*store_, run.Id);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Passed, 2);
  EXPECT_EQ(got->Failed, 1);
  EXPECT_EQ(got->StartTime, run.StartTime);

  auto results = ListSelfTestResults(*store_, run.Id);
  ASSERT_TRUE(results);
  std::vector<std::string> names;
  // Joins name and verdict, so one comparison checks both along with the order by id.
  for (const auto& r : *results) names.push_back(r.TestName + (r.Passed ? "+" : "-"));
  EXPECT_THAT(names, ::testing::ElementsAre("python+", "r-", "scrivel+"));

  // Updating from got keeps the counts 2 and 1; updating from run would write its zeros over them.
  got->State = std::string(SelfTestRunStateDone);
  ASSERT_TRUE(UpdateSelfTestRun(*store_, *got));
  EXPECT_EQ(testing::ValueOf(GetSelfTestRun(*store_, run.Id)).State, "done");
}

TEST_P(SelfTestsTest, MissingRunsGiveTheirApiErrors) {
  SelfTestRunRecord run = Run("alpha", SelfTestRunStateDone);
  ASSERT_TRUE(Result(run.Id, "python", true));
  ASSERT_TRUE(DeleteSelfTestRun(*store_, run.Id));
  EXPECT_TRUE(testing::ValueOf(ListSelfTestResults(*store_, run.Id)).empty());
  EXPECT_TRUE(testing::ValueOf(ListSelfTestRuns(*store_)).empty());

  // The id did exist and was deleted, so all three calls meet a missing row.
  EXPECT_EQ(ApiCode(GetSelfTestRun(*store_, run.Id).error()), 4);
  EXPECT_EQ(ApiCode(UpdateSelfTestRun(*store_, run).error()), 18);
  EXPECT_EQ(ApiCode(DeleteSelfTestRun(*store_, run.Id).error()), 17);
}

TEST_P(SelfTestsTest, OnlyRequestedRunsOfTheHostArePickedUp) {
  Run("alpha", SelfTestRunStateRunning);
  Run("alpha", SelfTestRunStateDone);
  Run("beta", SelfTestRunStateRequested);
  // Each stored run misses on one point: alpha's have the wrong state, and the requested one
  // belongs to beta.
  auto none = CheckForRequestedTestRun(*store_, "alpha");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->has_value());
  SelfTestRunRecord wanted = Run("alpha", SelfTestRunStateRequested);
  auto found = CheckForRequestedTestRun(*store_, "alpha");
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->Id, wanted.Id);
}

TEST_P(SelfTestsTest, ClearingCancelsUnfinishedRunsOfTheHostOnly) {
  struct Case {
    const char* host;
    std::string_view state;
    std::string_view want;
  } cases[] = {
      {"alpha", SelfTestRunStateRequested, SelfTestRunStateCanceled},
      {"alpha", SelfTestRunStateRunning, SelfTestRunStateCanceled},
      {"alpha", SelfTestRunStateCanceled, SelfTestRunStateCanceled},
      {"alpha", SelfTestRunStateDone, SelfTestRunStateDone},
      {"beta", SelfTestRunStateRunning, SelfTestRunStateRunning},
  };
  std::vector<int64_t> ids;
  // All the runs exist before the single clearing call, so it has to tell them apart by host and
  // state.
  for (const auto& c : cases) ids.push_back(Run(c.host, c.state).Id);
  ASSERT_TRUE(ClearIncompleteTestRuns(*store_, "alpha"));
  for (size_t i = 0; i < ids.size(); i++) {
    SCOPED_TRACE(std::string(cases[i].host) + " " + std::string(cases[i].state));
    EXPECT_EQ(testing::ValueOf(GetSelfTestRun(*store_, ids[i])).State, cases[i].want);
  }
}

// TEST_P only defines the tests; without an instantiation they would not run on any backend.
HALYARD_INSTANTIATE_BACKENDS(SelfTestsTest);

}  // namespace
}  // namespace halyard::store
