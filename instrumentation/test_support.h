// What the package's tests share: the instrumentation store on both
// databases, record readers and a recording metrics sink.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "instrumentation/hub.h"
#include "store/instrumentation.h"
#include "store/testing/backend.h"

namespace halyard::instrumentation::testing {

// Fixed ids let tests spell out the expected records and calls. Being const at namespace scope,
// they are separate copies in each test file that includes this header.
const store::GUID kApp = store::GUIDFromStringOrNil("11111111-1111-4111-8111-111111111111");
const store::GUID kUser = store::GUIDFromStringOrNil("33333333-3333-4333-8333-333333333333");

class InstrumentationTest : public store::testing::BackendTest {
 protected:
  void SetUp() override {
    // Runs first because Provider() and options_, used next, come from the base fixture.
    BackendTest::SetUp();
    auto s = store::CreateInstrumentationStore(Provider(), options_);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so tests can use istore_
    // without a null check.
    ASSERT_TRUE(s) << s.error().Message();
    istore_ = *s;
  }
  std::vector<store::ResourceHitRecord> ResourceHits() {
    store::GetResourceHitsParams p;
    // One page is read, oldest first; a test that stores more than 10000 hits would see only the
    // first 10000.
    p.Limit = 10000;
    p.AscOrder = true;
    return store::testing::ValueOf(store::GetPageOfResourceHits(*istore_, p)).Records;
  }
  std::vector<store::ContentHitRecord> ContentHits() {
    return store::testing::ValueOf(store::GetContentHits(*istore_, {}, {}));
  }
  std::shared_ptr<store::InstrumentationStore> istore_;
};

// Each call as "<op> <guid> <user>".
class RecordingMetrics final : public Metrics {
 public:
  void AppSessionEnded(const std::string& g, const std::string& u) override { add("ended", g, u); }
  void AppSessionStarted(const std::string& g, const std::string& u) override { add("started", g, u); }
  void ContentHit(const std::string& g, const std::string& u) override { add("hit", g, u); }
  // Returns a copy made under the lock, so a test can inspect it while other threads still report.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void add(const char* op, const std::string& g, const std::string& u) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::string(op) + " " + g + " " + u);
  }
  // Guards calls_. It is not recursive, so add and Calls must not call each other.
  std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace halyard::instrumentation::testing
