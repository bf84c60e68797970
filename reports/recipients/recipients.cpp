#include "reports/recipients/recipients.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "auth/authcontext/provider.h"
#include "auth/providers/ldap/local_group.h"
#include "config/configuration.h"
#include "notifications/notifications.h"
#include "store/app_roles.h"
#include "store/groups.h"
#include "store/store.h"
#include "store/subscriptions.h"
#include "store/users.h"
#include "users/enforcers.h"
#include "util/fmt.h"

namespace halyard::reports::recipients {
namespace {

using targeting::EmailTargeting;

// The audience switches a targeting stands for.
struct inclusions {
  bool owner = false;
  bool subscribers = false;
  bool collaborators = false;
  bool viewers = false;
  bool all = false;
};

// Users keyed by provider key while a list is built, so a user reached
// several ways is listed once. The records stay in the lists List read;
// only the final lists copy them, or move them where List owns them alone.
template <class U>
using userSetOf = std::unordered_map<std::string_view, U*>;
using userSet = userSetOf<const store::UserRecord>;

template <class U>
void add(userSetOf<U>& set, std::type_identity_t<U>& u) {
  set.insert_or_assign(u.ProviderKey.String(), &u);
}

template <class U, class List>
void addAll(userSetOf<U>& set, List& users) {
  for (auto& u : users) {
    if constexpr (requires { *u; }) {
      add(set, *u);
    } else {
      add(set, u);
    }
  }
}

template <class U>
void removeLocked(userSetOf<U>& set) {
  std::erase_if(set, [](const auto& kv) { return kv.second->Locked; });
}

std::vector<store::UserRecord> toList(const userSet& set) {
  std::vector<store::UserRecord> out;
  out.reserve(set.size());
  for (const auto& [key, user] : set) out.push_back(*user);
  return out;
}

// The records leave the lists they were read into, which no other set may
// still point at; the set's keys are left dangling.
std::vector<store::UserRecord> takeList(userSetOf<store::UserRecord>& set) {
  std::vector<store::UserRecord> out;
  out.reserve(set.size());
  for (auto& [key, user] : set) out.push_back(std::move(*user));
  set.clear();
  return out;
}

std::string addressesText(const std::vector<store::UserRecord>& users) {
  std::string out = "[";
  bool first = true;
  for (const auto& a : users::UsersToAddresses(users)) {
    if (!first) out += " ";
    first = false;
    out += Sprintf("{Name:%s Address:%s}", a.Name, a.Address);
  }
  return out + "]";
}

class service final : public Service {
 public:
  service(std::shared_ptr<zqlog::DebugLogger> debugLogger, std::shared_ptr<store::Store> store,
          std::shared_ptr<auth::authcontext::AuthProvider> provider, bool allowMailAll, bool notifyErrOwnerOnly,
          std::map<std::string, config::Notification> notifications)
      : store_(std::move(store)),
        provider_(std::move(provider)),
        allowMailAll_(allowMailAll),
        notifyErrOwnerOnly_(notifyErrOwnerOnly),
        notifications_(std::move(notifications)),
        debugLogger_(std::move(debugLogger)) {}

  Result<Recipients> List(const store::AppRecord& content, const store::Variant& variant,
                          EmailTargeting targeting) override {
    const inclusions inc = inclusionsFor(content, variant, targeting);
    HY_TRY_ASSIGN(store::UserRecord owner, store::GetUserRecordByPrincipalId(*store_, content.PrincipalId));
    const store::ListAppUsersCallback members = newListGroupMembers();
    HY_TRY_ASSIGN(auto collaborators, store::ListAppCollaborators(*store_, content.Id, members));

    auto notified = notifications::UsersToBeNotified(*store_, notifications_, "errors");
    // Its records are moved into the answer once the other list is copied.
    userSetOf<store::UserRecord> errTo;
    errTo.reserve(1 + collaborators.size() + notified.size());
    add(errTo, owner);
    if (!notifyErrOwnerOnly_) addAll(errTo, collaborators);
    addAll(errTo, notified);
    removeLocked(errTo);

    HY_TRY_ASSIGN(const auto viewers, store::ListAppACLViewers(*store_, content.Id, members));

    userSet to;
    std::vector<store::SubscriptionRecord> subscriptions;
    std::vector<std::shared_ptr<const store::UserRecord>> optedOut, subscribed;
    std::vector<store::UserRecord> everyone;
    if (inc.all || inc.owner || inc.collaborators || inc.viewers) {
      HY_TRY_ASSIGN(subscriptions, store::ListAppVariantSubscriptions(*store_, content.Id, variant.Id));
      optedOut = filterSubscriptions(subscriptions, false);
      subscribed = filterSubscriptions(subscriptions, true);
      if (inc.all) {
        HY_TRY_ASSIGN(everyone, store::ListAllUsers(*store_));
        addAll(to, everyone);
      } else {
        to.reserve(1 + (inc.collaborators ? collaborators.size() : 0) + (inc.viewers ? viewers.size() : 0) +
                   (inc.subscribers ? subscribed.size() : 0));
        if (inc.owner) add(to, owner);
        if (inc.collaborators) addAll(to, collaborators);
        if (inc.viewers) addAll(to, viewers);
        if (inc.subscribers) addAll(to, subscribed);
      }
      for (const auto& u : optedOut) to.erase(u->ProviderKey.String());
      if (content.AccessType == "acl") {
        userSet reach;
        reach.reserve(1 + collaborators.size() + viewers.size());
        add(reach, owner);
        addAll(reach, collaborators);
        addAll(reach, viewers);
        std::erase_if(to, [&](const auto& kv) { return !reach.contains(kv.first); });
      }
      removeLocked(to);
    }

    // A braced list runs in order: the copies are made before the moves
    // take records that list may point at.
    Recipients r{toList(to), takeList(errTo)};
    if (debugLogger_->Enabled()) {
      debugLogger_
          ->WithFields({{"content_id", Value(content.Id)},
                        {"content_guid", Value(content.Guid.String())},
                        {"variant_id", Value(variant.Id.Int64())},
                        {"variant_key", Value(variant.Key.String())}})
          ->Debugf("Recipient enumeration with %+v produced %+v",
                   Sprintf("{targeting:%d owner:%v subscribers:%v collaborators:%v viewers:%v all:%v}",
                           static_cast<int>(targeting), inc.owner, inc.subscribers, inc.collaborators, inc.viewers,
                           inc.all),
                   Sprintf("{To:%s ErrTo:%s}", inc.all ? std::string("(all)") : addressesText(r.To),
                           addressesText(r.ErrTo)));
    }
    return r;
  }

 private:
  inclusions inclusionsFor(const store::AppRecord& content, const store::Variant& variant,
                           EmailTargeting targeting) const {
    const bool allowed = allowMailAll_ && content.AccessType != "acl";
    switch (targeting) {
      case EmailTargeting::kCollaborators:
        return {.owner = true, .collaborators = true};
      case EmailTargeting::kCollaboratorsViewers:
        return {.owner = true, .collaborators = true, .viewers = true};
      case EmailTargeting::kAll:
        return {.all = allowed};
      case EmailTargeting::kSubscribers:
        return {.owner = true,
                .subscribers = true,
                .collaborators = variant.EmailCollaborators,
                .viewers = variant.EmailViewers,
                .all = variant.EmailAll && allowed};
      default:
        return {};
    }
  }

  // The provider's members, except that a directory provider which leaves
  // groups to the server (incomplete group settings, or no way to bind)
  // answers from the memberships stored here.
  store::ListAppUsersCallback newListGroupMembers() const {
    const auto cfg = config::Config();
    const bool stored = provider_->Name() == auth::authcontext::authproviders::LDAP && cfg &&
                        auth::providers::ldap::IsLocalGroup(cfg->LDAP);
    if (stored) {
      return [store = store_](const store::ProviderKey& group) -> Result<std::vector<store::UserRecord>> {
        HY_TRY_ASSIGN(store::GroupRecord g, store::GetGroupRecordByProviderKey(*store, group, true));
        return g.Users.value_or(std::vector<store::UserRecord>{});
      };
    }
    return [provider = provider_](const store::ProviderKey& group) { return provider->ListMembers(group, -1); };
  }

  // Subscriptions carry their user when the principal is one; any other
  // principal is looked up so that its failure is logged and skipped.
  std::vector<std::shared_ptr<const store::UserRecord>> filterSubscriptions(
      const std::vector<store::SubscriptionRecord>& subscriptions, bool include) const {
    std::vector<std::shared_ptr<const store::UserRecord>> out;
    for (const auto& s : subscriptions) {
      if (s.Include != include) continue;
      if (s.Principal) {
        out.push_back(s.Principal);
        continue;
      }
      auto user = store::GetUserRecordByPrincipalId(*store_, s.PrincipalId);
      if (!user) {
        debugLogger_->Errorf("Error finding user record %d: %s", s.PrincipalId.Int64(), user.error());
        continue;
      }
      out.push_back(std::make_shared<const store::UserRecord>(std::move(*user)));
    }
    return out;
  }

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<auth::authcontext::AuthProvider> provider_;
  bool allowMailAll_;
  bool notifyErrOwnerOnly_;
  std::map<std::string, config::Notification> notifications_;
  std::shared_ptr<zqlog::DebugLogger> debugLogger_;
};

}  // namespace

std::shared_ptr<Service> NewService(std::shared_ptr<zqlog::DebugLogger> debugLogger,
                                    std::shared_ptr<store::Store> store,
                                    std::shared_ptr<auth::authcontext::AuthProvider> provider) {
  const auto cfg = config::Config();
  return std::make_shared<service>(std::move(debugLogger), std::move(store), std::move(provider),
                                   cfg->Server.MailAll, cfg->Applications.NotificationsToOwnerOnly,
                                   cfg->Notifications);
}

}  // namespace halyard::reports::recipients
