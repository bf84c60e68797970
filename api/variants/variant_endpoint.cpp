#include "api/variants/variant_endpoint.h"

#include <utility>

#include "api/api_error.h"
#include "api/apps/v0/record_json.h"
#include "api/value_json.h"

namespace halyard::api::variants {

Result<store::Variant> LoadVariant(store::StatementRunner& db, apicontext::DemandsTargetIdOrKey& target) {
  if (!target.Key.empty()) {
    HY_TRY_ASSIGN(std::optional<store::Variant> found,
                  store::GetAppVariantByKey(db, store::storetypes::VariantKey(target.Key)));
    if (!found) return Unexpected(NewApiUserError(4));
    target.Id = found->Id.Int64();
    return std::move(*found);
  }
  HY_TRY_ASSIGN(store::Variant variant, store::GetVariant(db, store::storetypes::VariantId(target.Id)));
  target.Key = variant.Key.String();
  return variant;
}

VariantEndpoint::VariantEndpoint(VariantServices services) : services_(std::move(services)) {
  target_.AllowedIdType = services_.variantURIType;
}

Status VariantEndpoint::Setup(const Context& ctx) {
  HY_TRY(user_.Setup(ctx));
  HY_TRY(target_.Setup(ctx));
  HY_TRY_ASSIGN(variant_, LoadVariant(*services_.store, target_));
  return Ok();
}

Status VariantEndpoint::CheckRights(auth::AuthPrivilege override, auth::authroles::AppRole minRole,
                                    ApiErrorCode code) const {
  auto role =
      services_.pc->CheckAppPermissions(variant_.AppId, variant_.Id, user_.User, user_.Role, override, minRole, code);
  if (!role) return Unexpected(role.error());
  return Ok();
}

ApiResult Failed(Error err) {
  ApiResult r;
  r.Err = std::move(err);
  return r;
}

ApiResult VariantAnswer(const store::Variant& variant) {
  ApiResult r;
  r.Json = RawJSONValue(apps::v0::VariantJSON(variant));
  return r;
}

}  // namespace halyard::api::variants
