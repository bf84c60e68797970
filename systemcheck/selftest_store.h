// The store's system-check operations as the checker and the poller use
// them: an interface, so that a run can be driven over a store that fails
// on cue.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "store/selftests.h"
#include "util/errors.h"

namespace halyard::store {
class Store;
}

namespace halyard::systemcheck {

class SelfTestStore {
 public:
  virtual ~SelfTestStore() = default;
  [[nodiscard]] virtual Result<std::optional<store::SelfTestRunRecord>> CheckForRequestedTestRun(
      std::string_view hostname) = 0;
  [[nodiscard]] virtual Status CreateSelfTestResult(store::SelfTestResultRecord& result) = 0;
  [[nodiscard]] virtual Status CreateSelfTestRun(store::SelfTestRunRecord& run) = 0;
  [[nodiscard]] virtual Result<store::SelfTestRunRecord> GetSelfTestRun(int64_t id) = 0;
  [[nodiscard]] virtual Status UpdateSelfTestRun(const store::SelfTestRunRecord& run) = 0;
};

// The operations of store/selftests.h over s.
std::shared_ptr<SelfTestStore> NewSelfTestStore(std::shared_ptr<store::Store> s);

}  // namespace halyard::systemcheck
