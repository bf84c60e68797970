#include "cmd/accountctl/uniqueid_rewrite.h"

#include <re2/re2.h>

#include <functional>
#include <vector>

#include "auth/providers/ldap/auth_provider.h"
#include "auth/providers/ldap/lookups.h"
#include "auth/providers/ldap/provider_key_lookups.h"
#include "auth/providers/providerkey/providerkey.h"
#include "config/configuration.h"
#include "logger/legacy_logger.h"
#include "store/groups.h"
#include "store/users.h"
#include "util/encoding.h"
#include "util/fmt.h"
#include "util/stdlog.h"

namespace halyard::accountctl {
namespace {

namespace ldap = auth::providers::ldap;
using SectionField = std::function<const std::string&(const config::LDAPConfig&)>;

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string generateFakeUniqueId(const std::string& previousUniqueIdAttribute, const std::string& uniqueId,
                                 const SectionField& uniqueIdAttr, const SectionField& baseDN) {
  auto cfg = config::Config();
  if (!cfg) return "";
  for (const auto& [name, section] : cfg->LDAP) {
    if (previousUniqueIdAttribute == ldap::kDNAttribute) {
      if (uniqueIdAttr(section) == ldap::kDNAttribute) continue;
      if (endsWith(uniqueId, baseDN(section))) return util::Base64Encode(uniqueId);
      continue;
    }
    auto lgr = logger::NewLegacyLogger();
    const std::string decoded = ldap::ToUnsafeUniqueId(*lgr, uniqueId);
    if (uniqueIdAttr(section) == ldap::kDNAttribute && endsWith(decoded, baseDN(section))) return decoded;
  }
  return "";
}

// What the rewrite needs of users and of groups.
struct userKind {
  using Record = store::UserRecord;
  static constexpr const char* kAttribute = "UniqueIdAttribute";
  static Result<std::vector<Record>> list(store::StatementRunner& db) { return store::ListAllUsers(db); }
  static const std::string& name(const Record& r) { return r.Username; }
  static Result<std::string> lookup(const ldap::Provider& p, const std::string& key, const std::string& attribute) {
    Result<ldap::User> u = ldap::LookupUserByProviderKey(p, key, attribute);
    if (!u) return Unexpected(u.error());
    return u->UniqueId;
  }
  static std::string fake(const std::string& previous, const std::string& key) {
    return generateFakeUserUniqueId(previous, key);
  }
  static Status write(const std::string& key, store::StatementRunner& db, const Record& r) {
    return alterUserUniqueIdCommand(store::ProviderKey(key), db, r);
  }
};

struct groupKind {
  using Record = store::GroupRecord;
  static constexpr const char* kAttribute = "GroupUniqueIdAttribute";
  static Result<std::vector<Record>> list(store::StatementRunner& db) { return store::ListAllGroups(db); }
  static const std::string& name(const Record& r) { return r.Name; }
  static Result<std::string> lookup(const ldap::Provider& p, const std::string& key, const std::string& attribute) {
    Result<ldap::Group> g = ldap::LookupGroupByProviderKey(p, key, attribute);
    if (!g) return Unexpected(g.error());
    return g->UniqueId;
  }
  static std::string fake(const std::string& previous, const std::string& key) {
    return generateFakeGroupUniqueId(previous, key);
  }
  static Status write(const std::string& key, store::StatementRunner& db, const Record& r) {
    return alterGroupUniqueIdCommand(store::ProviderKey(key), db, r);
  }
};

template <class Kind>
Result<updateUniqueIdResults> updateUniqueIds(const std::string& previous, const ldap::Provider& provider,
                                              store::StatementRunner& db) {
  HY_TRY_ASSIGN(std::vector<typename Kind::Record> records, Kind::list(db));
  updateUniqueIdResults results;
  for (const typename Kind::Record& r : records) {
    const std::string& stored = r.ProviderKey.String();
    Result<std::string> current = Kind::lookup(provider, stored, previous);
    if (current) {
      if (current->empty()) {
        return Unexpected(errors::New(
            Sprintf("invalid %s: empty value returned. Review your LDAP configuration", Kind::kAttribute)));
      }
      if (*current == stored) {
        results.Found(false);
        continue;
      }
      results.Found(true);
      HY_TRY(Kind::write(*current, db, r));
      continue;
    }
    const std::string fake = Kind::fake(previous, stored);
    if (!fake.empty()) {
      results.NotFound(fake, Kind::name(r), stored);
      HY_TRY(Kind::write(fake, db, r));
    } else if (Kind::lookup(provider, stored, "")) {
      results.Found(false);
    } else {
      results.NotFound(stored, Kind::name(r), stored);
    }
  }
  return results;
}

void reportRewrite(const updateUniqueIdResults& results, const std::string& objectType, const std::string& operation,
                   const std::string& switchText) {
  util::stdlog::Printf("%d total %s", results.Total(), objectType);
  if (results.TotalReachable() != 0) {
    util::stdlog::Printf("%d %s should %s. %d may not %s. %d %s have been updated.", results.TotalReachable(),
                         objectType, operation, results.TotalUnreachable(), operation, results.updated, objectType);
  } else {
    util::stdlog::Printf("%d %s may not %s. No %s have been updated. This may indicate a problem with the LDAP "
                         "configuration.",
                         results.TotalUnreachable(), objectType, operation, objectType);
  }
  if (results.TotalUnreachable() == 0) return;
  util::stdlog::Printf("Warning: the following %s may not %s:", objectType, operation);
  for (const auto& [key, info] : results.GetUnreachable()) {
    if (key != info.UniqueId) {
      util::stdlog::Printf("'%s' is not reachable in LDAP using '%s' and its new recovery identity is '%s'.", info.Name,
                           info.UniqueId, key);
    } else if (updateUniqueIdResults::IsPossiblyLdap(info.UniqueId)) {
      util::stdlog::Printf("'%s' is not reachable in LDAP using '%s' and its identity remains unchanged.", info.Name,
                           info.UniqueId);
    } else {
      util::stdlog::Printf("'%s' using '%s' is possibly not from LDAP and its identity remains unchanged.", info.Name,
                           info.UniqueId);
    }
  }
  if (results.TotalUnreachableChanged() > 0) {
    util::stdlog::Println("Warning: Recovery identities are being ignored and can be reverted if necessary.");
  }
  if (results.TotalUnreachableUnchanged() > 0) {
    util::stdlog::Println("Warning: the presence of unchanged identities may prevent Halyard to run.");
  }
  util::stdlog::Printf("You may need to update manually these %s with the command below in order to allow them to "
                       "login:",
                       objectType);
  util::stdlog::Printf("accountctl alter %s -new-unique-id <identifier>", switchText);
  util::stdlog::Println("Please see the Admin Guide for more information about the proper value for <identifier>.");
}

}  // namespace

Status alterUserUniqueIdCommand(const store::ProviderKey& uniqueId, store::StatementRunner& db,
                                const store::UserRecord& userToAlter) {
  HY_TRY(store::UpdateUserProviderKeyById(db, userToAlter.Id, uniqueId));
  util::stdlog::Printf("The user '%s' had its unique ID replaced with '%s' .", userToAlter.Username,
                       uniqueId.String());
  return Ok();
}

Status alterGroupUniqueIdCommand(const store::ProviderKey& uniqueId, store::StatementRunner& db,
                                 const store::GroupRecord& groupToAlter) {
  HY_TRY(store::UpdateGroupProviderKeyById(db, groupToAlter.Id, uniqueId));
  util::stdlog::Printf("The group '%s' had its unique ID replaced with '%s' .", groupToAlter.Name, uniqueId.String());
  return Ok();
}

void updateUniqueIdResults::Found(bool updatedUniqueId) {
  if (updatedUniqueId) {
    updated++;
  } else {
    found++;
  }
}

void updateUniqueIdResults::NotFound(const std::string& updatedUniqueId, const std::string& name,
                                     const std::string& uniqueId) {
  if (updatedUniqueId == uniqueId) unchanged++;
  unreachable_[updatedUniqueId] = updatePrincipalInfo{name, uniqueId};
}

bool updateUniqueIdResults::IsPossiblyLdap(std::string_view uniqueId) {
  // Compiled on first use, once for the process.
  static const RE2 reBase64("^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=|[A-Za-z0-9+/]{4})$");
  static const RE2 reLocal("^p[A-Za-z0-9]*$");
  static const RE2 reNumeric("^[0-9]*$");
  const re2::StringPiece text(uniqueId.data(), uniqueId.size());
  if (RE2::FullMatch(text, reBase64) && !RE2::FullMatch(text, reLocal) && !RE2::FullMatch(text, reNumeric)) {
    return true;
  }
  return uniqueId.find(',') != std::string_view::npos && uniqueId.find('=') != std::string_view::npos;
}

std::string generateFakeUserUniqueId(const std::string& previousUniqueIdAttribute, const std::string& uniqueId) {
  return generateFakeUniqueId(
      previousUniqueIdAttribute, uniqueId, [](const config::LDAPConfig& c) -> const std::string& { return c.UniqueIdAttribute; },
      [](const config::LDAPConfig& c) -> const std::string& { return c.UserSearchBaseDN; });
}

std::string generateFakeGroupUniqueId(const std::string& previousUniqueIdAttribute, const std::string& uniqueId) {
  return generateFakeUniqueId(
      previousUniqueIdAttribute, uniqueId,
      [](const config::LDAPConfig& c) -> const std::string& { return c.GroupUniqueIdAttribute; },
      [](const config::LDAPConfig& c) -> const std::string& { return c.GroupSearchBaseDN; });
}

Result<updateUniqueIdResults> updateUsersUniqueId(const std::string& previousUniqueIdAttribute,
                                                  const ldap::Provider& ldapProvider, store::StatementRunner& db) {
  return updateUniqueIds<userKind>(previousUniqueIdAttribute, ldapProvider, db);
}

Result<updateUniqueIdResults> updateGroupsUniqueId(const std::string& previousUniqueIdAttribute,
                                                   const ldap::Provider& ldapProvider, store::StatementRunner& db) {
  return updateUniqueIds<groupKind>(previousUniqueIdAttribute, ldapProvider, db);
}

Status normalizeGroupIds(bool groups, auth::authcontext::AuthProvider& provider, store::Store& db) {
  if (!groups) return Unexpected(errors::New("this command can only be executed for groups"));
  if (provider.Name() == auth::authcontext::authproviders::LDAP) {
    return Unexpected(
        errors::New(Sprintf("cannot update groups' Unique IDs because the authentication provider is '%s'", provider.Name())));
  }
  int64_t count = 0;
  Status st = store::InNewTransaction(db, [&](store::Store& tx) -> Status {
    HY_TRY_ASSIGN(std::vector<store::GroupRecord> all, store::ListAllGroups(tx));
    count = static_cast<int64_t>(all.size());
    for (const store::GroupRecord& g : all) {
      std::string key = g.Name;
      if (!provider.GroupAttributes().ExternalGroupId) {
        HY_TRY_ASSIGN(key, auth::providers::providerkey::GenerateRandomProviderKey());
      }
      util::stdlog::Printf("Group %s: %s => %s", g.Guid.String(), g.ProviderKey.String(), key);
      HY_TRY(store::UpdateGroupProviderKeyById(tx, g.Id, store::ProviderKey(key)));
    }
    return Ok();
  });
  HY_TRY(st);
  util::stdlog::Printf(provider.GroupAttributes().ExternalGroupId ? "%d groups have been updated. Unique IDs now match groups names"
                              : "%d groups have been updated. Unique IDs were assigned randomly",
                       count);
  return Ok();
}

Status updateLdapUniqueIds(bool groups, const std::string& previousUniqueIdAttribute,
                           auth::authcontext::AuthProvider& provider, store::Store& db) {
  auto* directory = dynamic_cast<ldap::AuthProvider*>(&provider);
  if (directory == nullptr) {
    return Unexpected(errors::New(Sprintf(
        "Cannot update LDAP Unique IDs because the authentication provider is '%s' and not 'ldap'.", provider.Name())));
  }
  updateUniqueIdResults results;
  Status st = store::InNewTransaction(db, [&](store::Store& tx) -> Status {
    Result<updateUniqueIdResults> r = groups ? updateGroupsUniqueId(previousUniqueIdAttribute, directory->Core(), tx)
                                             : updateUsersUniqueId(previousUniqueIdAttribute, directory->Core(), tx);
    if (!r) return Unexpected(r.error());
    results = std::move(*r);
    return Ok();
  });
  HY_TRY(st);
  if (groups) {
    reportRewrite(results, "groups", "give access to its members", "-group-guid <guid>");
  } else {
    reportRewrite(results, "users", "be able to login", "-user-guid <guid>");
  }
  return Ok();
}

}  // namespace halyard::accountctl
