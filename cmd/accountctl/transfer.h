// The transfer command: moves everything one user owns (and on request its
// memberships, permissions, subscriptions and API keys) to another user,
// or a group's permissions and members to another group, in one
// transaction that commits only after the operator confirmed; -delete then
// removes the source in the same transaction after a second confirmation.
// Completion lines are printed only once the commit succeeded.
#pragma once

#include <memory>

#include "cmd/accountctl/command.h"
#include "cmd/accountctl/internal/deleters.h"
#include "cmd/accountctl/internal/membership.h"
#include "cmd/accountctl/internal/ownership.h"
#include "cmd/accountctl/selectors.h"
#include "util/io.h"

namespace halyard::accountctl {

class TransferCmd final : public Command {
 public:
  // in answers the prompts: standard input unless given.
  explicit TransferCmd(GenericCmd shared, std::shared_ptr<io::Reader> in = nullptr);
  [[nodiscard]] Status ParseFlags() override;
  [[nodiscard]] Status Run() override;

 private:
  enum class Outcome { kConfirmed, kDeclined };
  // Both stage everything in tx and ask; kDeclined has logged its line.
  [[nodiscard]] Result<Outcome> stageUsers(const std::shared_ptr<store::Store>& tx, bool ldap);
  [[nodiscard]] Result<Outcome> stageGroups(store::Store& tx, bool ldap);
  // Asks unless -yes; a no logs declined.
  [[nodiscard]] Result<bool> confirm(const std::string& prompt, std::string_view declined);
  [[nodiscard]] Status selectRecords(bool& userMode);

  std::shared_ptr<io::Reader> in_;
  UserFromCLI sourceUser_, targetUser_;
  GroupFromCLI sourceGroup_, targetGroup_;
  bool memberships_ = false, permissions_ = false, apiKeys_ = false, delete_ = false, verbose_ = false,
       yes_ = false, users_ = false, groups_ = false;
  bool skipPrompt_ = false;
  store::UserRecord source_, target_;
  store::GroupRecord sourceGroupRecord_, targetGroupRecord_;
  internal::simpleMembershipTransferrer members_;
  std::unique_ptr<internal::simpleOwnershipTransferrer> owners_;
  internal::simpleUserDeleter userDeleter_;
  internal::simpleGroupDeleter groupDeleter_;
};

}  // namespace halyard::accountctl
