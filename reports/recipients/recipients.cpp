/*
 * Turns one render's targeting into two groups of users: those who get the report and those who
 * get error notices. List maps the targeting to switches, reads users from the store and the login
 * provider, gathers them in sets keyed by provider key, then strikes out opted-out users, those
 * without access and locked ones. The error set is built for every targeting, the report set only
 * when a switch is on. Both sets hold bare pointers into one shared block of lists, which the
 * returned entries keep alive.
 */
#include "reports/recipients/recipients.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>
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
  // Takes the place of the other switches: when it is set, List reads all users and does not look
  // at the separate audiences.
  bool all = false;
};

// What List read: the audiences' entries point into it and share it.
struct readLists {
  // A list must be complete before its users go into a userSet, because growing the vector later
  // could move the records the set points at.
  store::UserRecord owner;
  std::vector<store::UserRecord> collaborators;
  std::vector<store::UserRecord> notified;
  std::vector<store::UserRecord> viewers;
  std::vector<store::UserRecord> everyone;
  std::vector<store::SubscriptionRecord> subscriptions;
  std::vector<std::shared_ptr<const store::UserRecord>> optedOut;
  std::vector<std::shared_ptr<const store::UserRecord>> subscribed;
};

// Users keyed by provider key while a list is built, so a user reached
// several ways is listed once. The records stay in the lists List read.
using userSet = std::unordered_map<std::string_view, const store::UserRecord*>;

// When a provider key is added twice, the later record wins but the first key view stays in the
// map. Both records must therefore outlive the set, which holds because they sit in the same
// readLists.
void add(userSet& set, const store::UserRecord& u) { set.insert_or_assign(u.ProviderKey.String(), &u); }

template <class List>
void addAll(userSet& set, const List& users) {
  for (const auto& u : users) {
    // Tells lists of shared pointers, which can be dereferenced, from lists of plain records.
    if constexpr (requires { *u; }) {
      add(set, *u);
    } else {
      add(set, u);
    }
  }
}

void removeLocked(userSet& set) {
  std::erase_if(set, [](const auto& kv) { return kv.second->Locked; });
}

// Entries that share the records rather than copy them.
UserList shareList(const userSet& set, const std::shared_ptr<const readLists>& read) {
  UserList out;
  out.reserve(set.size());
  // The aliasing constructor makes each entry point at one user while owning the whole readLists
  // block. A caller who keeps a single entry thus keeps every list that was read.
  for (const auto& [key, user] : set) out.emplace_back(read, user);
  return out;
}

// Gives text such as [{Name:a Address:b} {Name:c Address:d}], and [] for an empty list.
std::string addressesText(const UserList& users) {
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
    auto read = std::make_shared<readLists>();
    // The owner is needed for the error notices too, so a failure here ends the call even for a
    // targeting that mails nobody.
    HY_TRY_ASSIGN(read->owner, store::GetUserRecordByPrincipalId(*store_, content.PrincipalId));
    const store::ListAppUsersCallback members = newListGroupMembers();
    HY_TRY_ASSIGN(read->collaborators, store::ListAppCollaborators(*store_, content.Id, members));

    read->notified = notifications::UsersToBeNotified(*store_, notifications_, "errors");
    userSet errTo;
    errTo.reserve(1 + read->collaborators.size() + read->notified.size());
    add(errTo, read->owner);
    // The setting leaves out only the collaborators; users named by the "errors" notification are
    // still added below.
    if (!notifyErrOwnerOnly_) addAll(errTo, read->collaborators);
    addAll(errTo, read->notified);
    removeLocked(errTo);

    HY_TRY_ASSIGN(read->viewers, store::ListAppACLViewers(*store_, content.Id, members));

    userSet to;
    // Subscribers need no test of their own, since the one targeting that sets them also sets
    // owner. With no switch on, subscriptions are not read and To stays empty.
    if (inc.all || inc.owner || inc.collaborators || inc.viewers) {
      HY_TRY_ASSIGN(read->subscriptions, store::ListAppVariantSubscriptions(*store_, content.Id, variant.Id));
      read->optedOut = filterSubscriptions(read->subscriptions, false);
      read->subscribed = filterSubscriptions(read->subscriptions, true);
      if (inc.all) {
        HY_TRY_ASSIGN(read->everyone, store::ListAllUsers(*store_));
        addAll(to, read->everyone);
      } else {
        // An upper bound: a user reached in two ways is counted twice here but stored once.
        to.reserve(1 + (inc.collaborators ? read->collaborators.size() : 0) +
                   (inc.viewers ? read->viewers.size() : 0) + (inc.subscribers ? read->subscribed.size() : 0));
        if (inc.owner) add(to, read->owner);
        if (inc.collaborators) addAll(to, read->collaborators);
        if (inc.viewers) addAll(to, read->viewers);
        if (inc.subscribers) addAll(to, read->subscribed);
      }
      // Comes after the additions so that an opt-out wins over whichever route brought the user
      // in. An editor who opted out leaves To but stays in errTo.
      for (const auto& u : read->optedOut) to.erase(u->ProviderKey.String());
      if (content.AccessType == "acl") {
        // Built from the full lists whatever the switches say: a subscriber who is also a viewer
        // keeps the report even when viewers as a group are not mailed.
        userSet reach;
        reach.reserve(1 + read->collaborators.size() + read->viewers.size());
        add(reach, read->owner);
        addAll(reach, read->collaborators);
        addAll(reach, read->viewers);
        std::erase_if(to, [&](const auto& kv) { return !reach.contains(kv.first); });
      }
      removeLocked(to);
    }

    Recipients r{shareList(to, read), shareList(errTo, read)};
    // Checked first so that the address texts are not built when nobody will read them.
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
    // Mailing everyone needs the server setting, and content with an access list refuses it even
    // then.
    const bool allowed = allowMailAll_ && content.AccessType != "acl";
    switch (targeting) {
      case EmailTargeting::kCollaborators:
        return {.owner = true, .collaborators = true};
      case EmailTargeting::kCollaboratorsViewers:
        return {.owner = true, .collaborators = true, .viewers = true};
      case EmailTargeting::kAll:
        // When mailing everyone is not allowed this leaves every switch off, so not even the owner
        // gets the report. It does not fall back to a smaller audience.
        return {.all = allowed};
      case EmailTargeting::kSubscribers:
        // Here a refused EmailAll does fall back, to the owner, the subscribers and the groups the
        // variant's own flags name.
        return {.owner = true,
                .subscribers = true,
                .collaborators = variant.EmailCollaborators,
                .viewers = variant.EmailViewers,
                .all = variant.EmailAll && allowed};
      // Reached by kNone, kMe and any number outside the enumeration.
      default:
        return {};
    }
  }

  // The provider's members, except that a directory provider which leaves
  // groups to the server (incomplete group settings, or no way to bind)
  // answers from the memberships stored here.
  store::ListAppUsersCallback newListGroupMembers() const {
    // Read during each List call, unlike the settings copied by NewService, so a reload can change
    // where group members come from.
    const auto cfg = config::Config();
    const bool stored = provider_->Name() == auth::authcontext::authproviders::LDAP && cfg &&
                        auth::providers::ldap::IsLocalGroup(cfg->LDAP);
    if (stored) {
      // Captures its own share of the store, so the callback does not depend on the service object
      // staying alive.
      return [store = store_](const store::ProviderKey& group) -> Result<std::vector<store::UserRecord>> {
        HY_TRY_ASSIGN(store::GroupRecord g, store::GetGroupRecordByProviderKey(*store, group, true));
        // A group with no user list counts as empty, not as a failure.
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
      // Tested before the lookup, so that of the two passes List makes, only one looks up, and
      // logs, a given subscription.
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
  // Copies taken when the service was built; List works from these and not from the live
  // configuration.
  bool allowMailAll_;
  bool notifyErrOwnerOnly_;
  std::map<std::string, config::Notification> notifications_;
  std::shared_ptr<zqlog::DebugLogger> debugLogger_;
};

}  // namespace

// Dereferences the current configuration unchecked, so one must be set before this is called.
std::shared_ptr<Service> NewService(std::shared_ptr<zqlog::DebugLogger> debugLogger,
                                    std::shared_ptr<store::Store> store,
                                    std::shared_ptr<auth::authcontext::AuthProvider> provider) {
  const auto cfg = config::Config();
  return std::make_shared<service>(std::move(debugLogger), std::move(store), std::move(provider),
                                   cfg->Server.MailAll, cfg->Applications.NotificationsToOwnerOnly,
                                   cfg->Notifications);
}

}  // namespace halyard::reports::recipients
