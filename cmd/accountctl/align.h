// The align-ldap-groups command: leads the operator through bringing the
// stored groups in line with the LDAP sections (every local group giving
// way to a remote one when the directory serves groups, every remote group
// to a local one otherwise): removing them, or transferring a group's
// permissions (and, towards a local group, its members) to a named group
// in one transaction before deleting it. The dialogue goes to the command's
// output; the answers are copied to the log file alone.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "auth/authcontext/provider.h"
#include "cmd/accountctl/command.h"
#include "cmd/accountctl/internal/deleters.h"
#include "cmd/accountctl/internal/membership.h"
#include "store/app_record.h"
#include "store/group_record.h"
#include "util/fmt.h"
#include "util/io.h"

namespace halyard::accountctl {

// The content entries with the first of each content GUID, order kept.
std::vector<store::AppGroupPrincipal> dedupAppGroupPrincipals(const std::vector<store::AppGroupPrincipal>& entries);
std::vector<store::GroupOwnershipRecord> dedupGroupOwnership(const std::vector<store::GroupOwnershipRecord>& rows);
// How many content items the groups reach together.
[[nodiscard]] Result<int64_t> numOwnedContent(store::StatementRunner& db, const std::vector<store::GroupRecord>& groups);

class AlignCmd final : public Command {
 public:
  // in answers the questions (standard input unless given); cmd.out takes
  // the dialogue, file (the log, named filename) a copy of each answer.
  AlignCmd(GenericCmd shared, std::shared_ptr<io::Reader> in = nullptr, std::shared_ptr<io::Writer> file = nullptr,
           std::string filename = "");
  [[nodiscard]] Status ParseFlags() override;
  [[nodiscard]] Status Run() override;

 private:
  // One pass: true when the dialogue goes on with a new pass.
  [[nodiscard]] Result<bool> pass();
  // The question on the output with "\n# " after it, and the answer without
  // its line feed; the end of input is a failure.
  template <class... Args>
  [[nodiscard]] Result<std::string> promptf(std::string_view format, const Args&... args) {
    print(Sprintf(format, args...) + "\n# ");
    return readAnswer();
  }
  [[nodiscard]] Result<std::string> readAnswer();
  [[nodiscard]] Result<bool> promptForConfirmation();
  void print(std::string_view text);

  [[nodiscard]] Status removeGroups(const std::vector<store::GroupRecord>& groups);
  [[nodiscard]] Status interactiveHandle(const std::vector<store::GroupRecord>& groups);
  // Whether the group was merged into its target and removed.
  [[nodiscard]] Result<bool> transferGroups(const store::GroupRecord& source);
  // The target named by the operator: a stored group by its name, or a
  // remote group by its unique id, provisioned from the directory.
  [[nodiscard]] Result<store::GroupRecord> findLocalGroup();
  [[nodiscard]] Result<store::GroupRecord> findRemoteLDAPGroup();
  [[nodiscard]] Result<bool> confirmChanges(const store::GroupRecord& source, const store::GroupRecord& target);
  [[nodiscard]] Status mergeRemoteToLocalGroup(store::Store& tx, const store::GroupRecord& source,
                                               const store::GroupRecord& target);
  [[nodiscard]] Status mergeLocalToRemoteGroup(store::Store& tx, const store::GroupRecord& source,
                                               const store::GroupRecord& target);
  [[nodiscard]] Status printContentRelationship(const std::vector<store::GroupRecord>& groups);
  [[nodiscard]] Status displayGroupRecord(const store::GroupRecord& group);
  void displayAppGroupPrincipal(const store::AppGroupPrincipal& entry);

  std::shared_ptr<io::Reader> in_;
  std::shared_ptr<io::Writer> file_;
  std::string filename_;
  std::shared_ptr<auth::authcontext::AuthProvider> provider_;
  internal::simpleMembershipTransferrer transferrer_;
  internal::simpleGroupDeleter groupDeleter_;
  std::string origin_;
  std::string target_;
};

}  // namespace halyard::accountctl
