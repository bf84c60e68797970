/*
 * Answers with the permission catalogue, built from the registry anew for each request. Setup
 * demands a user and stores it in caller_; nothing further is asked of the role.
 */
#include "api/rbacpermissions/v1/permissions.h"

#include "api/apicontext/apicontext.h"
#include "auth/rbac/policies.h"
#include "util/json.h"
#include "util/nlohmann_json.h"

namespace halyard::api::rbacpermissions::v1 {

namespace {

class listEndpoint final : public router::invoker::Invoker {
 public:
  Status Setup(const Context& ctx) override { return caller_.Setup(ctx); }
  // Setup has already turned away callers that are not users, so there is nothing left to check.
  Status Authorize() override { return Ok(); }

  ApiResult Handle() override {
    // The ordered variant keeps members as inserted; plain nlohmann::json would sort them by name.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auth::rbac::Permission& p : auth::rbac::Registry()) {
      list.push_back(
          {{"resource", p.Resource}, {"action", p.Action}, {"permission", p.String()}, {"description", p.Description}});
    }
    ApiResult r;
    r.JsonText = util::MarshalJSON(nlohmann::ordered_json{{"permissions", std::move(list)}});
    return r;
  }

 private:
  apicontext::DemandsUser caller_;
};

}  // namespace

router::invoker::InvokerFactory NewListFactory() {
  return []() -> std::unique_ptr<router::invoker::Invoker> { return std::make_unique<listEndpoint>(); };
}

}  // namespace halyard::api::rbacpermissions::v1
