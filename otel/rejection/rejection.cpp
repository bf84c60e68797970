/*
 * Counts refused requests on one process-wide counter, made on the first call to
 * IncrementRequestRejected and reused by later ones.
 */
#include "otel/rejection/rejection.h"

#include <memory>
#include <string>

#include "otel/api/metric.h"

namespace halyard::otel::rejection {
namespace {

// Stands in for a refused counter, so that callers can use the result of getCounter without a null
// check.
struct droppingCounter final : api::Int64Counter {
  void Add(const Context&, int64_t, std::span<const api::KeyValue>) override {}
};

// A function-local static is the once-guard; a counter the meter refuses is
// replaced by one that drops everything.
const std::shared_ptr<api::Int64Counter>& getCounter() {
  // The pointer is never deleted, so the counter is not destroyed with the other statics and
  // threads still running at exit can go on using it.
  static const auto* counter = new std::shared_ptr<api::Int64Counter>([] {
    auto made = api::GetMeter("halyard/otel/metrics/rejection")
                    ->NewInt64Counter("requests.rejected",
                                      {"Requests rejected due to capacity or other limits", "{request}", {}});
    return made ? *made : std::make_shared<droppingCounter>();
  }());
  return *counter;
}

}  // namespace

void IncrementRequestRejected(const Context& ctx, std::string_view reason, std::string_view rejectionType) {
  const api::KeyValue attrs[] = {api::StringAttr("rejection.reason", std::string(reason)),
                                 api::StringAttr("rejection.type", std::string(rejectionType))};
  getCounter()->Add(ctx, 1, attrs);
}

}  // namespace halyard::otel::rejection
