// The frame the unversioned content endpoints share: the services they are
// built over, the content a path names, and the checks of a content record
// a create or update request carries.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/apicontext/apicontext.h"
#include "api/apitypes/apitypes.h"
#include "auth/authroles/app_role.h"
#include "config/configuration.h"
#include "store/app_record.h"
#include "store/app_roles.h"
#include "store/null_types.h"
#include "store/store.h"
#include "util/context.h"
#include "util/errors.h"
#include "zqlog/debug_logger.h"

namespace halyard::job {
class Manager;
}
namespace halyard::worker {
class Registry;
}
namespace halyard::worker::appspec {
class Factory;
}
namespace halyard::api::permissions {
class PermissionChecker;
}
namespace halyard::auth::authcontext {
class AuthProvider;
}
namespace halyard::launcher {
class ServiceAccountManager;
}

namespace halyard::api::apps::v0 {

// Made once with the route table and only read afterwards.
struct AppsApi {
  std::shared_ptr<job::Manager> jobman;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<permissions::PermissionChecker> pc;
  std::shared_ptr<worker::Registry> registry;
  std::shared_ptr<worker::appspec::Factory> asFactory;
};

// The path value "id" in the forms Server.AppURIType admits (API errors 12,
// 25 and 3 as DemandsTargetIdOrGUID gives them).
[[nodiscard]] Status TargetFromPath(const Context& ctx, apicontext::DemandsTargetIdOrGUID& target);

// The content the target names, by id when it has one, else by GUID; both
// identifiers of target are filled afterwards. No record is API error 4.
[[nodiscard]] Result<store::AppRecord> ResolveToApp(store::StatementRunner& db,
                                                    apicontext::DemandsTargetIdOrGUID& target);

// Name, title, description and default image of a record a create or an
// update carries, in that order: API errors 5, 122, 123 and 193.
[[nodiscard]] Status EnforceCommonCUAppFieldConstraints(const store::AppRecord& record);
// The process settings the record gives against the scheduler entry of its
// mode; the requests and the GPU limits only where content runs on
// Kubernetes.
[[nodiscard]] Status EnforceProcessConstraints(const store::AppRecord& record, const config::Configuration& cfg);

bool IsAdministrator(const auth::authroles::AuthRole& role);
// Choosing an environment or an image is open to everybody unless
// Applications.DefaultEnvironmentSelectionEnabled is off; then only to
// administrators (API error 22).
[[nodiscard]] Status ValidateDefaultSelectionForRole(const config::Configuration& cfg,
                                                     const auth::authroles::AuthRole& role);
// The role rule above, then, with environment access control on, whether
// the caller may use the environment: a refusal is API error 22 with its
// text.
[[nodiscard]] Status ValidateDefaultEnvironmentChoice(store::Store& db, const config::Configuration& cfg,
                                                      const apicontext::DemandsUser& caller,
                                                      const store::NullGUID& environment);
// A valid name (API error 176) that the manager knows (API error 178).
[[nodiscard]] Status ValidateK8sServiceAccount(const std::string& name, const launcher::ServiceAccountManager* manager);

// Sets the keys of where and how the item runs to null, as viewers see it.
void HideRuntimeKeys(store::AppRecord& app);
// The owner's address null and every user's, group owner's and member's
// address empty, for callers who may not see addresses.
void HideEmailAddresses(store::FullAppRecord& record);

// A signed-in caller, with the request's context and the shared services.
struct AppDemandsCredentials {
  apicontext::DemandsUser DemandsUser;
  Context ctx = Context::Background();
  const AppsApi* Api = nullptr;
  // Any failure of DemandsUser is API error 24.
  [[nodiscard]] Status Setup(const Context& c);
};

// The principal a request body gives a role on content, and whether the
// caller may give it: an empty role is "viewer"; an unknown one API error
// 25; a role stronger than the caller's own on the content API error 23,
// unless the caller's user role may change any content's permissions.
[[nodiscard]] Result<apitypes::AppPrincipal> NewPrincipalFromCtx(const Context& ctx,
                                                                 const auth::authroles::AuthRole& creatorUserRole,
                                                                 auth::authroles::AppRole creatorAppRole);

// Membership questions of a listing.
class GroupMembership {
 public:
  virtual ~GroupMembership() = default;
  [[nodiscard]] virtual Result<bool> IsMemberOf(const store::ProviderKey& user,
                                                const std::vector<store::ProviderKey>& groups) = 0;
};
std::shared_ptr<GroupMembership> MembershipOf(std::shared_ptr<auth::authcontext::AuthProvider> provider);

struct IndirectlyVisible {
  std::vector<int64_t> ids;  // in candidate order
  size_t examined = 0;       // candidates decided, from the front
};

// Which of the candidates the user sees only through a group holding at
// least minRole on them, examined in chunks of max until max are known;
// each group is asked about at most once per call.
[[nodiscard]] Result<IndirectlyVisible> AppsIndirectlyVisibleBy(zqlog::DebugLogger& visibilityLogger,
                                                                store::StatementRunner& db, GroupMembership& provider,
                                                                const store::ProviderKey& userProviderKey,
                                                                auth::authroles::AppRole minRole,
                                                                const std::vector<int64_t>& apps, size_t max);

}  // namespace halyard::api::apps::v0
