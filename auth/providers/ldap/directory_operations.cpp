// The provider's questions to the directory outside a login: user and group
// searches, membership, member lists and the lookups by provider key. Each
// asks every section in turn and takes one failing server as a gap in the
// answer.
#include <climits>
#include <set>

#include "api/api_error.h"
#include "auth/providers/ldap/auth_provider.h"
#include "auth/providers/ldap/errors.h"
#include "auth/providers/ldap/provider_key_lookups.h"
#include "caches/identity.h"
#include "store/errors.h"
#include "store/groups.h"
#include "store/user_search.h"
#include "store/users.h"
#include "util/fmt.h"
#include "util/text_helpers.h"

namespace halyard::auth::providers::ldap {
namespace {

// A missing record can come back as API error 4 or as the store's own not-found error. Callers
// take either as a user or group not stored yet and return anything else as a failure of the whole
// request.
bool notFound(const Error& err) { return api::IsApiErrorCode(err, 4) || errors::Is(err, store::ErrorNotFound); }

// A section's failure in a multi-server answer: debug only when the
// identifier belongs to another section, else at error level after prefix.
void logClientFailure(const zqlog::DebugLogger& debugLogger, const char* prefix, const char* what, const Client& client,
                      const Error& err) {
  // Sections are asked without knowing which one holds the identifier, so a mismatch is an
  // ordinary answer and must not fill the error log.
  if (IsClientMismatchError(err)) {
    debugLogger.Debugf("Error %s on '%s': %s", what, client.Name(), err.Message());
    return;
  }
  // prefix names the consequence and ends in its own space, as the format puts nothing between it
  // and the word Error.
  zqlog::DefaultLogger()->Errorf("%sError %s on '%s': %s", prefix, what, client.Name(), err.Message());
}

}  // namespace

Result<std::vector<authcontext::ScoredUser>> AuthProvider::SearchUsers(int64_t, std::string_view query, int limit) {
  // Splitting the query is left to SplitSearchTerms, which calls searchPrefix back for a term; the
  // records and scores are passed on in the order it returns them.
  HY_TRY_ASSIGN(store::ScoredUserRecords found,
                store::SplitSearchTerms(
                    query, [this](const std::string& term) { return searchPrefix(term); }, limit));
  std::vector<authcontext::ScoredUser> out;
  out.reserve(found.size());
  for (store::ScoredUserRecord& u : found) {
    const auto score = static_cast<double>(u.Score);
    out.push_back(authcontext::ScoredUser{std::move(static_cast<store::UserRecord&>(u)), score});
  }
  return out;
}

// Collects the matches of one term section by section. A server that cannot answer is logged and
// skipped, but a store lookup that fails for another reason than not found ends the search.
Result<std::vector<store::UserRecord>> AuthProvider::searchPrefix(const std::string& term) {
  std::vector<store::UserRecord> out;
  std::set<std::string> taken;
  for (const std::shared_ptr<Client>& client : core_->Clients) {
    Result<std::vector<User>> users = client->SearchUsers(term);
    if (!users) {
      zqlog::DefaultLogger()->Errorf("Search results may be incomplete. Error searching for users on '%s': %s",
                                     client->Name(), users.error().Message());
      continue;
    }
    for (const User& user : *users) {
      store::UserRecord entry = userAsStoreUser(*core_->debugLogger, user);
      // taken spans all sections, so the first section to return a key decides the entry: carol on
      // two servers under one DN appears once, with the first server's address.
      if (!taken.insert(entry.ProviderKey.String()).second) continue;
      if (client->Configuration()->UpdateOnSearch) {
        Result<store::UserRecord> stored = caches::GetUserByProviderKey(*core_->Store, entry.ProviderKey);
        if (stored) {
          // The merge works on a copy and replaces entry only after the update succeeded. With
          // nothing changed or a failed update the answer stays the directory's record, without
          // the stored Id.
          store::UserRecord merged = *stored;
          if (updateUserProfile(merged, entry)) {
            if (Status st = store::UpdateUserRecord(*core_->Store, merged); st) {
              entry = std::move(merged);
            } else {
              zqlog::DefaultLogger()->Warnf("Warning: Failed to update user '%s' with LDAP changes: %s",
                                            stored->Guid.String(), st.error().Message());
            }
          }
        } else if (!notFound(stored.error())) {
          return Unexpected(stored.error());
        }
      }
      // The role is resolved for the answer only; a search never stores it.
      ResolveRole(entry);
      out.push_back(std::move(entry));
    }
  }
  return out;
}

// Directory groups are gathered first, then the store's own, and only the merged list is sorted
// and cut to limit.
Result<std::vector<store::GroupRecord>> AuthProvider::RemoteSearchGroups(std::string_view prefix, int limit) {
  std::vector<store::GroupRecord> out;
  std::set<std::string> taken;
  for (const std::shared_ptr<Client>& client : core_->Clients) {
    Result<std::vector<Group>> groups = client->SearchGroups(std::string(prefix));
    if (!groups) {
      zqlog::DefaultLogger()->Errorf("Search results may be incomplete. Error searching for groups on '%s': %s",
                                     client->Name(), groups.error().Message());
      continue;
    }
    for (const Group& group : *groups) {
      store::GroupRecord found = group.AsStoreRecord();
      if (taken.contains(found.ProviderKey.String())) continue;
      // The store is asked whatever UpdateOnSearch says, because a stored group stands in for its
      // directory entry and brings its Id along; the option only decides whether a changed name or
      // DN is copied over.
      Result<store::GroupRecord> stored = store::GetGroupRecordByProviderKey(*core_->Store, found.ProviderKey, false);
      if (!stored && !notFound(stored.error())) return Unexpected(stored.error());
      taken.insert(found.ProviderKey.String());
      if (!stored) {
        out.push_back(std::move(found));
        continue;
      }
      if (client->Configuration()->UpdateOnSearch) {
        bool changed = false;
        // An empty name or DN from the directory leaves the stored value alone.
        if (!group.Name.empty() && group.Name != stored->Name) {
          stored->Name = group.Name;
          changed = true;
        }
        if (!group.DN.empty() && group.DN != stored->DN.String) {
          stored->DN = store::NewNullString(group.DN, true);
          changed = true;
        }
        if (changed) {
          // A failed write is only logged; the answer keeps the new name and DN.
          if (Status st = store::UpdateGroupRecord(*core_->Store, *stored); !st) {
            zqlog::DefaultLogger()->Warnf("Warning: Failed to update group '%s' with LDAP changes: %s",
                                          stored->Guid.String(), st.error().Message());
          }
        }
      }
      out.push_back(std::move(*stored));
    }
  }
  store::NullString filter;
  filter.String = std::string(prefix);
  // A blank prefix makes the filter null; otherwise the prefix goes in untrimmed.
  filter.Valid = !util::TrimSpace(prefix).empty();
  store::paging::OffsetParams page;
  // PostgreSQL refuses a negative LIMIT: "all" is asked as the largest page.
  page.PageSize = limit < 0 ? INT32_MAX : limit;
  HY_TRY_ASSIGN(store::PagedGroupRecords local, store::ListGroups(*core_->Store, filter, 0, page));
  for (store::GroupRecord& g : local.Groups) {
    // Groups already in the answer are dropped here, which leaves those that no section returned.
    if (taken.insert(g.ProviderKey.String()).second) out.push_back(std::move(g));
  }
  // Sorting comes before the cut, or the first section's groups could use up the limit. A limit of
  // 0 empties the list and a negative one keeps it whole.
  store::GroupOrderedBy({store::GroupSortByGroupNamePrefix(std::string(prefix))}).Sort(out);
  if (limit >= 0 && static_cast<size_t>(limit) < out.size()) out.resize(static_cast<size_t>(limit));
  return out;
}

Result<bool> AuthProvider::IsMemberOf(const store::ProviderKey& user, const std::vector<store::ProviderKey>& groups) {
  if (!baseprovider::Settings()->Authorization.UserGroups) return false;
  // The directory is asked only when remote groups are enabled and auto lookup is off; otherwise
  // the base class answers.
  if (!core_->remoteGroupsEnabled || core_->GroupsAutoLookup) return ProviderBase::IsMemberOf(user, groups);
  std::vector<UniqueId> ids;
  ids.reserve(groups.size());
  for (const store::ProviderKey& g : groups) ids.push_back(g.String());
  // A yes ends the loop at once. Failing that, a single no is enough for false, and an error is
  // returned only when no section answered: two failing sections give the second one's error, one
  // failing and one no give false.
  bool answered = false;
  std::optional<Error> last;
  for (const std::shared_ptr<Client>& client : core_->Clients) {
    Result<bool> member = client->IsMemberOf(user.String(), ids);
    if (member) {
      if (*member) return true;
      answered = true;
      continue;
    }
    logClientFailure(*core_->debugLogger, "Access granted via groups may not work. ", "getting user membership",
                     *client, member.error());
    last = member.error();
  }
  if (!answered && last) return Unexpected(*last);
  return false;
}

Result<std::vector<store::UserRecord>> AuthProvider::ListMembers(const store::ProviderKey& group, int limit) {
  std::vector<store::UserRecord> out;
  if (limit == 0) return out;
  std::set<std::string> taken;
  for (const std::shared_ptr<Client>& client : core_->Clients) {
    // The caller's -1 for all members becomes 0 for the client.
    Result<std::vector<User>> members = client->ListMembers(group.String(), limit == -1 ? 0 : limit);
    if (!members) {
      logClientFailure(*core_->debugLogger, "Not all group members could be retrieved. ", "listing members", *client,
                       members.error());
      continue;
    }
    for (const User& user : *members) {
      store::UserRecord entry = userAsStoreUser(*core_->debugLogger, user);
      if (taken.contains(entry.ProviderKey.String())) continue;
      Result<store::UserRecord> stored = caches::GetUserByProviderKey(*core_->Store, entry.ProviderKey);
      if (!stored && !notFound(stored.error())) return Unexpected(stored.error());
      taken.insert(entry.ProviderKey.String());
      if (stored) {
        // Merged for the answer only, whatever UpdateOnSearch says.
        updateUserProfile(*stored, entry);
        // The stored record, now with the directory's profile, takes the entry's place, so the
        // answer carries the stored Id.
        entry = std::move(*stored);
      }
      out.push_back(std::move(entry));
    }
  }
  // Until here the list runs section by section; sorting mixes them.
  store::SortUserRecords(out);
  return out;
}

Result<store::UserRecord> AuthProvider::LookupUserByProviderKey(const store::ProviderKey& key,
                                                                const std::string& attribute) {
  // The qualified name reaches the free function; unqualified, the member of the same name would
  // be found first.
  HY_TRY_ASSIGN(User user, ldap::LookupUserByProviderKey(*core_, key.String(), attribute));
  store::UserRecord record = userAsStoreUser(*core_->debugLogger, user);
  ResolveRole(record);
  return record;
}

Result<store::GroupRecord> AuthProvider::LookupGroupByProviderKey(const store::ProviderKey& key,
                                                                  const std::string& attribute) {
  HY_TRY_ASSIGN(Group group, ldap::LookupGroupByProviderKey(*core_, key.String(), attribute));
  return group.AsStoreRecord();
}

}  // namespace halyard::auth::providers::ldap
