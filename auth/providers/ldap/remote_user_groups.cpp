/*
 * Answers which groups a user has, and whether the user is in one of several groups, by asking the
 * configured clients in list order. Both questions walk the same list and differ in what ends the
 * walk: with mirrors the first server that answers, with partitions the end of the list or, for
 * the membership test, the first yes. A failed server never ends it. The helper's fields are const
 * and set at construction, so what a lookup gathers lives in locals of that call. The POSIX UID
 * parser at the end stands apart from the helper.
 */
#include "auth/providers/ldap/remote_user_groups.h"

#include <charconv>
#include <chrono>
#include <set>

#include "auth/providers/ldap/lookups.h"
#include "util/fmt.h"

namespace halyard::auth::providers::ldap {
namespace {

using Clock = std::chrono::steady_clock;

class remoteUserGroupsHelper final : public RemoteUserGroupsHelper {
 public:
  remoteUserGroupsHelper(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<zqlog::DebugLogger> debugLogger,
                         Duration delay, bool mirrored, std::vector<std::shared_ptr<Client>> clients)
      : logger_(std::move(logger)),
        debugLogger_(std::move(debugLogger)),
        networkWarningDelay_(delay),
        mirroredServers_(mirrored),
        clients_(std::move(clients)) {}

  bool ClientsAsMirrors() const override { return mirroredServers_; }

  UserGroups UserGroupsLookup(const store::UserRecord& user) const override {
    UserGroups out{{}, false, NewClientErrors(logger_)};
    // Shared by all servers of one lookup, so a group met on two of them is kept once. The key is
    // UniqueId, not name or DN, and the record of the first server wins.
    std::set<UniqueId> seen;
    for (const std::shared_ptr<Client>& client : clients_) {
      const auto start = Clock::now();
      // Passed because the call takes a user to fill; nothing here reads it afterwards.
      User fill;
      Result<std::vector<Group>> groups = client->ListUserGroups(user.ProviderKey.String(), &fill);
      if (!groups) {
        // An empty optional means the server does not know the user. That has been logged already
        // and must not show up among the errors.
        if (std::optional<Error> err = handleClientErr(user, *client, groups.error())) {
          out.errors.Add(client->Name(), *err);
        }
        // Skips the line that sets ok, so a lookup in which no server answers ends with ok false,
        // with or without gathered errors.
        continue;
      }
      // Reached only by lookups that succeeded; a slow failure gives no performance warning.
      warnNetworkPerformance(start, user, groups->size(), *client);
      for (const Group& g : *groups) {
        if (!seen.insert(g.UniqueId).second) continue;
        out.groups.push_back(g.AsStoreRecord());
        debugLogGroupForUser(user, g, client->Name());
      }
      out.ok = true;
      // An empty group list is an answer too: a mirror that knows the user but returns no groups
      // ends the lookup here.
      if (mirroredServers_) return out;
    }
    return out;
  }

  bool IsUserMemberOfAny(const UniqueId& user, const std::vector<DistinguishedName>& groupDNs) const override {
    for (const std::shared_ptr<Client>& client : clients_) {
      auto [matches, ok] = searchUserGroupsMatchInClient(*client, user, groupDNs);
      // With mirrors a no is as final as a yes. A failed server reports {false, false}, passes
      // both tests and leaves the question to the next one.
      if (mirroredServers_ && ok) return matches;
      // Decides only for partitions: with mirrors a match has already returned above, since a
      // match comes only with ok set.
      if (matches) return true;
    }
    return false;
  }

 private:
  // For messages only. A DN key is readable as it stands; other keys are stored in an encoded form
  // and are turned back first. Lookups must keep using the original key.
  std::string readableUserUniqueId(const Client& client, const std::string& key) const {
    if (client.Configuration()->UniqueIdAttribute == kDNAttribute) return key;
    return ToUnsafeUniqueId(*logger_, key);
  }

  std::optional<Error> handleClientErr(const store::UserRecord& user, const Client& client, const Error& err) const {
    const std::string readable = readableUserUniqueId(client, user.ProviderKey.String());
    if (errors::Is(err, ErrNoMatch)) {
      logger_->WithFields({{"user_id", user.Id}, {"user_guid", user.Guid.String()}})
          ->Warnf("User %s (%s) not found in LDAP client %s while looking for groups: %s", user.Username, readable,
                  client.Name(), err.Message());
      return std::nullopt;
    }
    // Kept apart from other failures so that the message tells an unreachable server from one that
    // refused the query. Both wrap err and are gathered alike.
    if (errors::Is(err, ErrNoConnection)) {
      return Errorf("Could not connect to LDAP client %s while searching groups for user %s (%s): %w", client.Name(),
                    user.Username, readable, err);
    }
    return Errorf("Error looking up groups for user %s (%s) with LDAP client %s: %w", user.Username, readable,
                  client.Name(), err);
  }

  void warnNetworkPerformance(Clock::time_point start, const store::UserRecord& user, size_t totalGroups,
                              const Client& client) const {
    const Duration took(Clock::now() - start);
    if (took <= networkWarningDelay_) return;
    // Rounded for the message only, after the exact time has been compared: 12.4 s is reported as
    // 12 s, and a few milliseconds as 0 s.
    const Duration rounded(std::chrono::round<std::chrono::seconds>(took.chrono()));
    const std::string readable = readableUserUniqueId(client, user.ProviderKey.String());
    logger_->WithFields({{"user_provider_key", readable}, {"ldap_client", client.Name()}})
        ->Warnf(
            "Obtaining group memberships for user %s (%s) took longer than expected (%s in total), %d groups were "
            "returned by LDAP server %s. This may be indication of network/performance issues with LDAP or that "
            "Orvane Halyard needs to be configured to have a narrower view of the LDAP hierarchy. Please see the "
            "'Performance Considerations' section from the LDAP chapter of the Admin Guide for more information.",
            user.Username, readable, DurationString(rounded), totalGroups, client.Name());
  }

  void debugLogGroupForUser(const store::UserRecord& user, const Group& group, const std::string& clientName) const {
    // Leaves before the fields are built, because this runs once for each group kept.
    if (!debugLogger_->Enabled()) return;
    debugLogger_
        ->WithFields({{"user_id", user.Id},
                      {"user_dn", user.DN.String},
                      {"user_guid", user.Guid.String()},
                      {"user_provider_key", user.ProviderKey.String()},
                      {"group_dn", group.DN},
                      {"group_name", group.Name},
                      {"group_unique_id", group.UniqueId}})
        ->Debugf("LDAP group %s for user %s found by LDAP client %s", group.Name, user.Username, clientName);
  }

  // Returns {matches, ok}. With ok false the server could not decide, and matches is then false as
  // well, which IsUserMemberOfAny relies on.
  std::pair<bool, bool> searchUserGroupsMatchInClient(const Client& client, const UniqueId& user,
                                                      const std::vector<DistinguishedName>& groupDNs) const {
    std::vector<UniqueId> ids;
    if (client.Configuration()->GroupUniqueIdAttribute == kDNAttribute) {
      // Groups are identified by DN here, so the given DNs already are the ids and no lookup is
      // needed.
      ids = groupDNs;
    } else {
      for (const DistinguishedName& dn : groupDNs) {
        Result<Group> g = client.LookupGroupByDN(dn);
        if (g) {
          ids.push_back(g->UniqueId);
        } else if (g.error().SameAs(ErrNoMatch)) {
          // A group this server lacks is left out and the rest still count. With partitions this
          // is expected for groups held by another server.
          logger_->Warnf(
              "Could not find group '%s' in LDAP server %s. It could be that the configured LDAP.GroupFilterBase is "
              "excluding it.",
              dn, client.Name());
        } else {
          debugLogger_->Debugf("Error looking for group '%s' in LDAP client %s: %s", dn, client.Name(),
                               g.error().Message());
          // One failed lookup gives up the whole server: testing against a shortened list could
          // report a firm no for a user who is in the group that could not be read.
          return {false, false};
        }
      }
    }
    Result<bool> member = client.IsMemberOf(user, ids);
    if (!member) {
      debugLogger_->Debugf("Error looking up group matches for user %s in LDAP client %s: %s",
                           readableUserUniqueId(client, user), client.Name(), member.error().Message());
      return {false, false};
    }
    return {*member, true};
  }

  const std::shared_ptr<zqlog::Logger> logger_;
  const std::shared_ptr<zqlog::DebugLogger> debugLogger_;
  const Duration networkWarningDelay_;
  const bool mirroredServers_;
  // The order matters: it is the order of preference among mirrors and sets the order of the
  // joined groups.
  const std::vector<std::shared_ptr<Client>> clients_;
};

}  // namespace

std::shared_ptr<RemoteUserGroupsHelper> NewRemoteUserGroupsHelper(std::shared_ptr<zqlog::Logger> logger,
                                                                  std::shared_ptr<zqlog::DebugLogger> debugLogger,
                                                                  Duration networkWarningDelay, bool mirroredServers,
                                                                  std::vector<std::shared_ptr<Client>> clients) {
  return std::make_shared<remoteUserGroupsHelper>(std::move(logger), std::move(debugLogger), networkWarningDelay,
                                                  mirroredServers, std::move(clients));
}

uint32_t getPosixUidAttribute(const User& ldapUser) {
  const std::string& text = ldapUser.PosixUID;
  if (text.empty()) return 0;
  uint32_t uid = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, uid);
  const bool digitsOnly = text.find_first_not_of("0123456789") == std::string::npos;
  // The test on ptr refuses trailing text: "12ab" parses as 12 but stops at the "a". "4294967296"
  // is one past the largest 32-bit value and takes the out of range reason below.
  if (ec == std::errc() && ptr == end && digitsOnly) return uid;
  const std::string reason = ec == std::errc::result_out_of_range
                                 ? Sprintf("parsing %q: value out of range", text)
                                 : Sprintf("parsing %q: invalid syntax", text);
  zqlog::DefaultLogger()->Warnf("Could not parse LDAP.PosixUIDAttribute value '%s': %s", text, reason);
  zqlog::DefaultLogger()->Warnf("%s",
                                "For new users, a new UID will be generated. For users with an existing UID, their "
                                "existing UID will be used.");
  return 0;
}

}  // namespace halyard::auth::providers::ldap
