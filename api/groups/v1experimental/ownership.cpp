/*
 * Answers an administrator's request for the content a group can reach. Setup resolves the caller
 * and the target GUID, Authorize checks the caller's role, and Handle reads flat permission rows
 * from the store and passes them to marshalOwnership, which folds them into one JSON object per
 * item.
 */
#include "api/groups/v1experimental/ownership.h"

#include <cstdint>
#include <map>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "store/groups.h"
#include "util/json.h"
#include "util/nlohmann_json.h"

namespace halyard::api::groups::v1experimental {

namespace {

nlohmann::ordered_json permission(const std::string& guid, const std::string& name, const char* role,
                                  const char* type) {
  return {{"principal_guid", guid}, {"principal_name", name}, {"principal_role", role}, {"principal_type", type}};
}

class getOwnershipEndpoint final : public router::invoker::Invoker {
 public:
  explicit getOwnershipEndpoint(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

  Status Setup(const Context& ctx) override {
    // The caller comes first, so a failure there is returned before the target GUID is looked at.
    HY_TRY(caller_.Setup(ctx));
    return target_.Setup(ctx);
  }

  Status Authorize() override {
    if (!caller_.Role.Equal(auth::authroles::AuthRoleAdministrator)) return Unexpected(NewApiUserError(22));
    return Ok();
  }

  ApiResult Handle() override {
    ApiResult r;
    auto rows = store::GetGroupOwnershipByGuid(*store_, target_.GUID);
    if (!rows) {
      r.Err = rows.error();
      return r;
    }
    // The read has two layers: a failed result was returned above, while a success holding no
    // value becomes an empty vector and so "[]".
    r.JsonText = marshalOwnership(rows->value_or(std::vector<store::GroupOwnershipRecord>{}));
    return r;
  }

 private:
  std::shared_ptr<store::Store> store_;
  apicontext::DemandsUser caller_;
  apicontext::DemandsTargetGUID target_;
};

}  // namespace

std::string marshalOwnership(const std::vector<store::GroupOwnershipRecord>& rows) {
  // Keyed by AppID, so the output runs in ascending id whatever the row order. Rows for ids 9, 4,
  // 9 give item 4, then item 9 with three permissions: its author and two holders.
  std::map<int64_t, nlohmann::ordered_json> items;
  for (const store::GroupOwnershipRecord& row : rows) {
    auto [it, first] = items.try_emplace(row.AppID);
    nlohmann::ordered_json& item = it->second;
    // Item fields and the author entry are taken from the first row of an id; later rows add only
    // their holder.
    if (first) {
      item = {{"content_guid", row.AppGUID.String()},
              {"content_name", row.AppName},
              {"content_title", row.AppTitle.Valid ? row.AppTitle.String : ""},
              {"access_type", row.AppACL},
              {"permissions", nlohmann::ordered_json::array()}};
      item["permissions"].push_back(permission(row.OwnerGUID.String(), row.OwnerUsername, "author", "user"));
    }
    const char* role = row.AppRole == "owner" ? "publisher" : "viewer";
    // A row describes either a group or a user; a valid GroupGUID decides which set of columns is
    // read.
    if (row.GroupGUID.Valid) {
      item["permissions"].push_back(permission(row.GroupGUID.GUID.String(), row.GroupName.String, role, "group"));
    } else {
      item["permissions"].push_back(permission(row.UserGUID.GUID.String(), row.Username.String, role, "user"));
    }
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (auto& [id, item] : items) out.push_back(std::move(item));
  return util::MarshalJSON(out);
}

router::invoker::InvokerFactory NewGetOwnershipFactory(std::shared_ptr<store::Store> store,
                                                       std::shared_ptr<auth::authcontext::AuthProvider>) {
  // Each call builds a new endpoint, because caller_ and target_ hold the state of one request.
  return [store]() -> std::unique_ptr<router::invoker::Invoker> {
    return std::make_unique<getOwnershipEndpoint>(store);
  };
}

}  // namespace halyard::api::groups::v1experimental
