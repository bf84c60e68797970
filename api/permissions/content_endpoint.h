// The first two checks of an endpoint on one content item: the caller (a
// publisher at least, when the endpoint says so) and the path's content,
// checked against the endpoint's privilege, least content role and error.
#pragma once

#include <memory>

#include "api/apicontext/apicontext.h"
#include "api/permissions/permission_checker.h"
#include "api/router/invoker/invoker.h"
#include "store/app_record.h"
#include "store/store.h"

namespace halyard::api::permissions {

class ContentEndpoint : public router::invoker::BasicLayeredEndpoint {
 public:
  ContentEndpoint(std::shared_ptr<store::Store> cstore, std::shared_ptr<PermissionChecker> pc,
                  auth::AuthPrivilege privilege, auth::authroles::AppRole minRole, ApiErrorCode denied,
                  bool publisherOnly)
      : store_(std::move(cstore)),
        pc_(std::move(pc)),
        privilege_(privilege),
        minRole_(minRole),
        denied_(denied),
        publisherOnly_(publisherOnly) {}

  // 22 below publisher when publisherOnly, after DemandsUser's own errors.
  [[nodiscard]] Status CheckUser(const Context& ctx) override;
  // The GUID's errors, 4 for unknown content, then denied when refused.
  [[nodiscard]] Status CheckPath(const Context& ctx) override;

 protected:
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<PermissionChecker> pc_;
  auth::AuthPrivilege privilege_;
  auth::authroles::AppRole minRole_;
  ApiErrorCode denied_;
  bool publisherOnly_;
  apicontext::DemandsUser user_;
  apicontext::DemandsTargetGUID guid_;
  store::AppRecord app_;
};

}  // namespace halyard::api::permissions
