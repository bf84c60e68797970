/*
 * Lists the server groups of one named account for a content host. CheckPath reads the account
 * name from the path into username_, and Handle passes it to the store and turns the groups into
 * name and gid pairs in the order the store returns them, without sorting here.
 */
#include "api/nameservice/supplementary-groups/v1/supplementary_groups.h"

#include <cstdint>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/nameservice/check_user.h"
#include "store/errors.h"
#include "store/nameservice.h"
#include "util/json.h"
#include "util/nlohmann_json.h"

namespace halyard::api::nameservice::supplementary_groups::v1 {

namespace {

class getEndpoint final : public router::invoker::BasicLayeredEndpoint {
 public:
  explicit getEndpoint(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

  Status CheckUser(const Context& ctx) override { return nameservice::CheckUser(ctx); }
  Status CheckPath(const Context& ctx) override { return username_.Setup(ctx); }

  ApiResult Handle() override {
    ApiResult r;
    auto groups = store::GetNSSSupplementaryGroups(*store_, username_.Key);
    if (!groups) {
      // Only an unknown account becomes error 9; other store errors pass through as they are.
      r.Err = errors::Is(groups.error(), store::ErrorNotFound) ? NewApiUserError(9) : groups.error();
      return r;
    }
    // Starting from an explicit array makes an account without groups answer [], where a default
    // JSON value would be written as null.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const store::NSSSupplementaryGroup& g : *groups) {
      out.push_back({{"name", g.Name}, {"gid", static_cast<int32_t>(g.Gid)}});
    }
    r.JsonText = util::MarshalJSON(out);
    return r;
  }

 private:
  std::shared_ptr<store::Store> store_;
  apicontext::DemandsUsername username_;
};

}  // namespace

router::invoker::LayeredEndpointFactory NewGetFactory(std::shared_ptr<store::Store> store) {
  return router::invoker::LayeredFactoryOf<getEndpoint>(std::move(store));
}

}  // namespace halyard::api::nameservice::supplementary_groups::v1
