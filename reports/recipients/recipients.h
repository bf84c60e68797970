// Who gets the mail of a finished render: the audience a targeting selects
// and the audience of error notices. Only chooses users; dropping those
// without an address is the mail builder's work.
#pragma once

#include <memory>
#include <vector>

#include "reports/targeting/targeting.h"
#include "store/app_record.h"
#include "store/user_record.h"
#include "store/variants.h"
#include "util/errors.h"
#include "zqlog/debug_logger.h"

namespace halyard::store {
class Store;
}
namespace halyard::auth::authcontext {
class AuthProvider;
}

namespace halyard::reports::recipients {

// Users of an audience. The entries share the records List read, kept
// alive together while any entry is, so a long list copies no user.
using UserList = std::vector<std::shared_ptr<const store::UserRecord>>;

// Each list holds a user at most once (by provider key), in no fixed order.
struct Recipients {
  UserList To;
  UserList ErrTo;
};

class Service {
 public:
  virtual ~Service() = default;
  // The recipients of one render of the variant. Locked users are in
  // neither list; opted-out users get no report but may get error notices.
  // A failure to read the owner, the collaborators (a group's member
  // listing included), the viewers, the subscriptions or all users is
  // returned with no lists.
  [[nodiscard]] virtual Result<Recipients> List(const store::AppRecord& content, const store::Variant& variant,
                                                targeting::EmailTargeting targeting) = 0;
};

// Reads Server.MailAll, Applications.NotificationsToOwnerOnly and the
// Notifications section now; a later reload does not reach the service.
std::shared_ptr<Service> NewService(std::shared_ptr<zqlog::DebugLogger> debugLogger,
                                    std::shared_ptr<store::Store> store,
                                    std::shared_ptr<auth::authcontext::AuthProvider> provider);

}  // namespace halyard::reports::recipients
