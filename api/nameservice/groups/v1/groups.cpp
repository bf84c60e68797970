/*
 * Answers group lookups for a content host from two sources: the shared run-as group, built from
 * the configuration and the account list, and the server groups in the store. Both endpoints admit
 * the caller through nameservice::CheckUser and load their input in a check method, which Handle
 * then reads, so the checks must run first. sharedGroup builds the shared entry for both, so the
 * list and the lookup by gid agree on its members.
 */
#include "api/nameservice/groups/v1/groups.h"

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "api/apitypes/apitypes.h"
#include "api/nameservice/check_user.h"
#include "config/accessors.h"
#include "config/configuration.h"
#include "store/errors.h"
#include "store/nameservice.h"
#include "util/json.h"
#include "util/nlohmann_json.h"
#include "util/record_fields.h"

namespace halyard::api::nameservice::groups::v1 {

namespace {

ApiResult answer(const nlohmann::ordered_json& j) {
  ApiResult r;
  r.JsonText = util::MarshalJSON(j);
  return r;
}

ApiResult failure(Error err) {
  ApiResult r;
  r.Err = std::move(err);
  return r;
}

// The shared run-as group, members left out when there are none.
Result<nlohmann::ordered_json> sharedGroup(store::StatementRunner& db, const config::Configuration& cfg) {
  const int32_t gid = config::GetSharedRunAsUnixGroupId(cfg.Applications);
  auto accounts = store::GetAllNSSPosixUsers(db);
  if (!accounts) return Unexpected(Errorf("unable to get nameservice users: %w", accounts.error()));
  nlohmann::ordered_json members = nlohmann::ordered_json::array();
  for (const store::NSSPosixUser& a : *accounts) {
    // Membership rests on the gid the store reports, not on a separate list. The test fixture
    // stores its accounts with gids 5 and 6 and sets 997 as the shared id, and both still come out
    // as members of 997.
    if (static_cast<int32_t>(a.Gid) == gid) members.push_back(a.Username);
  }
  nlohmann::ordered_json g = {{"name", cfg.Applications.SharedRunAsUnixGroup}, {"gid", gid}};
  if (!members.empty()) g["members"] = std::move(members);
  return g;
}

// Fields ties the "groupname" parameter to the member that ExtractQueryParams fills.
struct getSharedRunAsGroupQueryParams {
  apitypes::NullString GroupName;
  static constexpr auto Fields() {
    return std::tuple{
        util::Field("GroupName", &getSharedRunAsGroupQueryParams::GroupName).Tags(R"(param:"groupname")")};
  }
};

class getEndpoint final : public router::invoker::BasicLayeredEndpoint {
 public:
  // The configuration is fetched once and held, so the name check and the group built after it use
  // the same object.
  explicit getEndpoint(std::shared_ptr<store::Store> store) : store_(std::move(store)), cfg_(config::Config()) {}

  // The qualified name is needed: a bare CheckUser would find this member and call itself.
  Status CheckUser(const Context& ctx) override { return nameservice::CheckUser(ctx); }
  Status CheckInputLoads(const Context& ctx) override { return apicontext::ExtractQueryParams(ctx, query_); }

  ApiResult Handle() override {
    if (!cfg_) return failure(errors::New("no configuration"));
    // Without a name the shared group is listed. With "runners" configured, "analysts" is answered
    // 153 here, before the store is read, even if a server group has that name.
    if (query_.GroupName.Valid && query_.GroupName.String != cfg_->Applications.SharedRunAsUnixGroup) {
      return failure(NewApiUserError(153));
    }
    auto g = sharedGroup(*store_, *cfg_);
    if (!g) return failure(g.error());
    // The list form wraps the group in an array of one, while the lookup by gid answers the bare
    // object.
    return answer(nlohmann::ordered_json::array({std::move(*g)}));
  }

 private:
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<const config::Configuration> cfg_;
  getSharedRunAsGroupQueryParams query_;
};

class getByGIDEndpoint final : public router::invoker::BasicLayeredEndpoint {
 public:
  explicit getByGIDEndpoint(std::shared_ptr<store::Store> store) : store_(std::move(store)), cfg_(config::Config()) {}

  Status CheckUser(const Context& ctx) override { return nameservice::CheckUser(ctx); }
  Status CheckPath(const Context& ctx) override { return target_.Setup(ctx); }

  ApiResult Handle() override {
    if (!cfg_) return failure(errors::New("no configuration"));
    // The shared gid is tested before the store is asked, so a server group with the same gid
    // can't take its place: in the tests 997 gives "runners", not "shadow".
    if (static_cast<int32_t>(target_.Id) == config::GetSharedRunAsUnixGroupId(cfg_->Applications)) {
      auto g = sharedGroup(*store_, *cfg_);
      if (!g) return failure(g.error());
      return answer(*g);
    }
    auto group = store::GetNSSGroupByGid(*store_, static_cast<uint32_t>(target_.Id));
    if (!group) {
      // Only a missing group becomes 153; other store errors keep their cause, so an outage isn't
      // reported as an unknown group.
      if (errors::Is(group.error(), store::ErrorNotFound)) return failure(NewApiUserError(153));
      return failure(Errorf("unable to get group by gid: %w", group.error()));
    }
    return answer({{"name", group->Name}, {"gid", static_cast<int32_t>(group->Gid)}});
  }

 private:
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<const config::Configuration> cfg_;
  apicontext::DemandsTargetId target_;
};

}  // namespace

router::invoker::LayeredEndpointFactory NewGetFactory(std::shared_ptr<store::Store> store) {
  return router::invoker::LayeredFactoryOf<getEndpoint>(std::move(store));
}

router::invoker::LayeredEndpointFactory NewGetByGIDFactory(std::shared_ptr<store::Store> store) {
  return router::invoker::LayeredFactoryOf<getByGIDEndpoint>(std::move(store));
}

}  // namespace halyard::api::nameservice::groups::v1
