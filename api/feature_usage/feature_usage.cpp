/*
 * Reports which tracked features have been used and marks single ones as used, with both endpoints
 * working directly on the store. Listing demands at least the publisher role, marking only a
 * signed-in user. The checks run in the layered hooks and leave the caller, and for marking the
 * feature name, in members that Handle can rely on.
 */
#include "api/feature_usage/feature_usage.h"

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/value_json.h"
#include "store/feature_usage.h"
#include "util/json.h"
#include "util/nlohmann_json.h"

namespace halyard::api::feature_usage {

namespace {

class listEndpoint final : public router::invoker::BasicLayeredEndpoint {
 public:
  explicit listEndpoint(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

  // Setup has to come first because it fills in the role compared below; without a user its own
  // error is returned. A viewer is then refused with 22.
  Status CheckUser(const Context& ctx) override {
    HY_TRY(caller_.Setup(ctx));
    if (!caller_.Role.MoreThanOrEqual(auth::authroles::AuthRolePublisher)) {
      return std::unexpected(NewApiUserError(22));
    }
    return {};
  }

  ApiResult Handle() override {
    ApiResult r;
    auto rows = store::ListFeatureUsage(*store_);
    if (!rows) {
      r.Err = rows.error();
      return r;
    }
    // An array from the start, so that a table without rows answers [] and not null.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const store::FeatureUsageRecord& row : *rows) {
      // The zero time stands for "never used". The time itself is not sent, only whether there is
      // one.
      list.push_back({{"name", row.Name}, {"used", row.LastUsedTime != store::TimePoint{}}});
    }
    r.Json = RawJSONValue(util::MarshalJSON(list));
    return r;
  }

 private:
  std::shared_ptr<store::Store> store_;
  apicontext::DemandsUser caller_;
};

class markEndpoint final : public router::invoker::BasicLayeredEndpoint {
 public:
  explicit markEndpoint(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

  Status CheckUser(const Context& ctx) override { return caller_.Setup(ctx); }
  // The name is taken from the path as it stands; whether such a feature exists is not checked
  // here or in Handle.
  Status CheckPath(const Context& ctx) override { return feature_.Setup(ctx); }

  ApiResult Handle() override {
    // The store logs a failed update; the client learns nothing of it.
    store::MarkFeatureUsed(*store_, feature_.Key);
    ApiResult r;
    // The reply is the same whatever became of the update. No JSON is set, so the body stays
    // empty, and the content type is given explicitly.
    r.Response = 204;
    r.AddHeader("Content-Type", "text/plain; charset=utf-8");
    return r;
  }

 private:
  std::shared_ptr<store::Store> store_;
  apicontext::DemandsUser caller_;
  apicontext::DemandsKey feature_;
};

}  // namespace

// Both factories share the store but build a new endpoint per call, which keeps one request's
// caller away from the next.
router::invoker::LayeredEndpointFactory NewListFactory(std::shared_ptr<store::Store> store) {
  return
      [store]() -> std::unique_ptr<router::invoker::LayeredEndpoint> { return std::make_unique<listEndpoint>(store); };
}

router::invoker::LayeredEndpointFactory NewMarkFactory(std::shared_ptr<store::Store> store) {
  return
      [store]() -> std::unique_ptr<router::invoker::LayeredEndpoint> { return std::make_unique<markEndpoint>(store); };
}

}  // namespace halyard::api::feature_usage
