/*
 * Serves POSIX accounts to a content host, as a list, by name or by uid. Each endpoint admits the
 * caller through nameservice::CheckUser, loads its parameter in a check method and reads it in
 * Handle. The accounts that the store returns all pass through posixUser, so the routes and
 * marshalPosixUser share one shape.
 */
#include "api/nameservice/users/v1/users.h"

#include <cstdint>
#include <tuple>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "api/apitypes/apitypes.h"
#include "api/nameservice/check_user.h"
#include "store/errors.h"
#include "util/json.h"
#include "util/nlohmann_json.h"
#include "util/record_fields.h"

namespace halyard::api::nameservice::users::v1 {

namespace {

// The ordered JSON type keeps the keys in the order written here. The ids go out as signed 32-bit
// numbers, so a uid of 4294967294 would be written as -2. user_id is a string, which keeps all its
// digits for readers that hold numbers as doubles, exact only up to 2^53.
nlohmann::ordered_json posixUser(const store::NSSPosixUser& a) {
  return {{"name", a.Username},
          {"uid", static_cast<int32_t>(a.Uid)},
          {"gid", static_cast<int32_t>(a.Gid)},
          {"user_id", std::to_string(a.UserID)}};
}

ApiResult answer(const nlohmann::ordered_json& j) {
  ApiResult r;
  r.JsonText = util::MarshalJSON(j);
  return r;
}

// Shared by the routes so that a missing account is 9 on each of them, while other store errors
// pass through unchanged.
ApiResult lookupFailure(const Error& err) {
  ApiResult r;
  r.Err = errors::Is(err, store::ErrorNotFound) ? NewApiUserError(9) : err;
  return r;
}

struct getPosixUserQueryParams {
  apitypes::NullString Username;
  static constexpr auto Fields() {
    return std::tuple{util::Field("Username", &getPosixUserQueryParams::Username).Tags(R"(param:"username")")};
  }
};

class getEndpoint final : public router::invoker::BasicLayeredEndpoint {
 public:
  explicit getEndpoint(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

  Status CheckUser(const Context& ctx) override { return nameservice::CheckUser(ctx); }
  Status CheckInputLoads(const Context& ctx) override { return apicontext::ExtractQueryParams(ctx, query_); }

  ApiResult Handle() override {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    // A given name still answers an array, holding one account, so clients parse a single shape. A
    // name without an account is error 9, not an empty list.
    if (query_.Username.Valid) {
      auto account = store::GetNSSPosixUserByName(*store_, query_.Username.String);
      if (!account) return lookupFailure(account.error());
      out.push_back(posixUser(*account));
      return answer(out);
    }
    auto all = store::GetAllNSSPosixUsers(*store_);
    if (!all) return lookupFailure(all.error());
    // With no accounts the loop adds nothing and the reply is [].
    for (const store::NSSPosixUser& a : *all) out.push_back(posixUser(a));
    return answer(out);
  }

 private:
  std::shared_ptr<store::Store> store_;
  getPosixUserQueryParams query_;
};

class getByUIDEndpoint final : public router::invoker::BasicLayeredEndpoint {
 public:
  explicit getByUIDEndpoint(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

  Status CheckUser(const Context& ctx) override { return nameservice::CheckUser(ctx); }
  Status CheckPath(const Context& ctx) override { return target_.Setup(ctx); }

  ApiResult Handle() override {
    // target_ is filled by CheckPath, which therefore has to succeed before this runs. Unlike the
    // lookup by name, the reply is the bare object.
    auto account = store::GetNSSPosixUserByUID(*store_, static_cast<uint32_t>(target_.Id));
    if (!account) return lookupFailure(account.error());
    return answer(posixUser(*account));
  }

 private:
  std::shared_ptr<store::Store> store_;
  apicontext::DemandsTargetId target_;
};

}  // namespace

// Defined outside the unnamed namespace so that other code can produce the same text as the
// endpoints.
std::string marshalPosixUser(const store::NSSPosixUser& account) { return util::MarshalJSON(posixUser(account)); }

router::invoker::LayeredEndpointFactory NewGetFactory(std::shared_ptr<store::Store> store) {
  return router::invoker::LayeredFactoryOf<getEndpoint>(std::move(store));
}

router::invoker::LayeredEndpointFactory NewGetByUIDFactory(std::shared_ptr<store::Store> store) {
  return router::invoker::LayeredFactoryOf<getByUIDEndpoint>(std::move(store));
}

}  // namespace halyard::api::nameservice::users::v1
