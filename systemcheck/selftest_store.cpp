/*
 * Adapts the store's free self-test functions to the SelfTestStore interface. Each method passes
 * its arguments on together with the held store and returns the outcome unchanged, adding no lock,
 * retry or state of its own.
 */
#include "systemcheck/selftest_store.h"

#include "store/store.h"

namespace halyard::systemcheck {
namespace {

class dbSelfTestStore final : public SelfTestStore {
 public:
  explicit dbSelfTestStore(std::shared_ptr<store::Store> s) : s_(std::move(s)) {}
  Result<std::optional<store::SelfTestRunRecord>> CheckForRequestedTestRun(std::string_view hostname) override {
    // The store:: prefix is needed: unqualified, the name would find this member function and not
    // the free one.
    return store::CheckForRequestedTestRun(*s_, hostname);
  }
  Status CreateSelfTestResult(store::SelfTestResultRecord& result) override {
    return store::CreateSelfTestResult(*s_, result);
  }
  Status CreateSelfTestRun(store::SelfTestRunRecord& run) override { return store::CreateSelfTestRun(*s_, run); }
  Result<store::SelfTestRunRecord> GetSelfTestRun(int64_t id) override { return store::GetSelfTestRun(*s_, id); }
  Status UpdateSelfTestRun(const store::SelfTestRunRecord& run) override {
    return store::UpdateSelfTestRun(*s_, run);
  }

 private:
  std::shared_ptr<store::Store> s_;
};

}  // namespace

std::shared_ptr<SelfTestStore> NewSelfTestStore(std::shared_ptr<store::Store> s) {
  return std::make_shared<dbSelfTestStore>(std::move(s));
}

}  // namespace halyard::systemcheck
