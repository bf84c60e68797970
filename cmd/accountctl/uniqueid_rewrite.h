// The writers of stored provider keys behind the alter command: one user's
// or group's new key, the normalisation of every group's key to the
// provider's way of naming groups, and the rewrite of every user's or
// group's key after the LDAP unique-id attribute changed. Each bulk repair
// commits only when every principal was handled, so that a failure never
// leaves half of them with keys the other half's provider no longer reads.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "auth/authcontext/provider.h"
#include "auth/providers/ldap/provider.h"
#include "store/group_record.h"
#include "store/store.h"
#include "store/user_record.h"
#include "util/errors.h"

namespace halyard::accountctl {

// Store the key and say so: "The user '%s' had its unique ID replaced with
// '%s' ." (the group's likewise). The store's error (API error 18 for a
// missing row) comes back unchanged. No audit entry.
[[nodiscard]] Status alterUserUniqueIdCommand(const store::ProviderKey& uniqueId, store::StatementRunner& db,
                                              const store::UserRecord& userToAlter);
[[nodiscard]] Status alterGroupUniqueIdCommand(const store::ProviderKey& uniqueId, store::StatementRunner& db,
                                               const store::GroupRecord& groupToAlter);

struct updatePrincipalInfo {
  std::string Name;
  std::string UniqueId;  // the stored key before the rewrite
};

// The tally of one LDAP rewrite.
class updateUniqueIdResults {
 public:
  // A principal found in the directory; updatedUniqueId: its key changed.
  void Found(bool updatedUniqueId);
  // A principal the directory did not find, kept under the key it has after
  // the rewrite (its recovery identity or its old key).
  void NotFound(const std::string& updatedUniqueId, const std::string& name, const std::string& uniqueId);
  // Whether a key looks like it came from a directory: base64 that is
  // neither a generated random key nor all digits, or a DN-like text.
  static bool IsPossiblyLdap(std::string_view uniqueId);

  int Total() const { return TotalReachable() + TotalUnreachable(); }
  int TotalReachable() const { return updated + found; }
  int TotalUnreachable() const { return static_cast<int>(unreachable_.size()); }
  int TotalUnreachableChanged() const { return TotalUnreachable() - unchanged; }
  int TotalUnreachableUnchanged() const { return unchanged; }
  const std::map<std::string, updatePrincipalInfo>& GetUnreachable() const { return unreachable_; }

  int updated = 0;
  int found = 0;
  int unchanged = 0;

 private:
  std::map<std::string, updatePrincipalInfo> unreachable_;
};

// The recovery identity of a key that the directory no longer finds: a DN
// (previous attribute exactly "DN") under the user (group) search base of a
// named LDAP section that now uses another attribute becomes its base64; a
// base64 key whose text is a DN under the base of a section that now uses
// DN becomes that DN. "" when no section matches.
std::string generateFakeUserUniqueId(const std::string& previousUniqueIdAttribute, const std::string& uniqueId);
std::string generateFakeGroupUniqueId(const std::string& previousUniqueIdAttribute, const std::string& uniqueId);

// Rewrite every stored user's (group's) key: each is looked up by its key
// read with the previous attribute and takes the key the directory gives
// now; the unreachable ones take their recovery identity or keep their key.
// Writes on db, which the caller commits. An empty key from the directory
// is "invalid UniqueIdAttribute: empty value returned. Review your LDAP
// configuration" ("GroupUniqueIdAttribute" for groups).
[[nodiscard]] Result<updateUniqueIdResults> updateUsersUniqueId(const std::string& previousUniqueIdAttribute,
                                                                const auth::providers::ldap::Provider& ldapProvider,
                                                                store::StatementRunner& db);
[[nodiscard]] Result<updateUniqueIdResults> updateGroupsUniqueId(const std::string& previousUniqueIdAttribute,
                                                                 const auth::providers::ldap::Provider& ldapProvider,
                                                                 store::StatementRunner& db);

// -normalize-ids: every group's key becomes its name (the provider names
// groups from outside) or a fresh random key, in one transaction. Needs
// groups ("this command can only be executed for groups") and a provider
// other than LDAP.
[[nodiscard]] Status normalizeGroupIds(bool groups, auth::authcontext::AuthProvider& provider, store::Store& db);

// -update-ids-using: the LDAP rewrite of every user's key, or every
// group's with groups, in one transaction, then its report. Needs the LDAP
// provider.
[[nodiscard]] Status updateLdapUniqueIds(bool groups, const std::string& previousUniqueIdAttribute,
                                         auth::authcontext::AuthProvider& provider, store::Store& db);

}  // namespace halyard::accountctl
