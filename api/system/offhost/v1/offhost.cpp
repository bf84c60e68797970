/*
 * Answers a read of the service accounts with a JSON object built by hand. The factory captures
 * the account manager and gives it to each endpoint it makes. CheckUser fills the caller and
 * refuses roles below publisher with code 22, and Handle then queries the manager and writes the
 * answer.
 */
#include "api/system/offhost/v1/offhost.h"

#include "api/api_error.h"
#include "api/api_result.h"
#include "api/apicontext/apicontext.h"
#include "launcher/service_accounts.h"
#include "util/json.h"

namespace halyard::api::system::offhost::v1 {
namespace {

class listServiceAccountsEndpoint final : public router::invoker::BasicLayeredEndpoint {
 public:
  explicit listServiceAccountsEndpoint(std::shared_ptr<const launcher::ServiceAccountManager> accounts)
      : accounts_(std::move(accounts)) {}

  Status CheckUser(const Context& ctx) override {
    HY_TRY(caller_.Setup(ctx));
    if (!caller_.Role.MoreThanOrEqual(auth::authroles::AuthRolePublisher)) return Unexpected(NewApiUserError(22));
    return Ok();
  }

  ApiResult Handle() override {
    // Must come first, since the calls below dereference the manager. The answer has the same
    // three members as the full one, so clients parse a single shape.
    if (!accounts_) return JSONTextResult(R"({"enabled":false,"default":null,"accounts":[]})");
    const bool enabled = accounts_->ContentServiceAccountsEnabled();
    const std::optional<std::string> fallback = accounts_->DefaultAccount();
    auto names = accounts_->ServiceAccounts();
    if (!names) return ErrorResult(names.error(), 400);
    std::string out = std::string("{\"enabled\":") + (enabled ? "true" : "false") +
                      ",\"default\":" + (fallback ? util::JSONQuote(*fallback) : std::string("null")) + ",\"accounts\":[";
    // The comma goes before each entry except the first: a and b give "a","b", and an empty list
    // leaves [].
    for (size_t i = 0; i < names->size(); ++i) {
      if (i > 0) out += ',';
      out += util::JSONQuote((*names)[i]);
    }
    return JSONTextResult(out + "]}");
  }

 private:
  std::shared_ptr<const launcher::ServiceAccountManager> accounts_;
  apicontext::DemandsUser caller_;
};

}  // namespace

router::invoker::LayeredEndpointFactory NewListServiceAccountsFactory(
    std::shared_ptr<const launcher::ServiceAccountManager> accounts) {
  return [accounts]() -> std::unique_ptr<router::invoker::LayeredEndpoint> {
    return std::make_unique<listServiceAccountsEndpoint>(accounts);
  };
}

}  // namespace halyard::api::system::offhost::v1
