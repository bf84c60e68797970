// The delete command: removes one user who owns nothing, or one group,
// with everything that refers to it, in one transaction committed only
// after the operator confirmed. The closing line is printed once the
// commit succeeded.
#pragma once

#include <memory>

#include "cmd/accountctl/command.h"
#include "cmd/accountctl/internal/deleters.h"
#include "cmd/accountctl/internal/membership.h"
#include "cmd/accountctl/internal/ownership.h"
#include "cmd/accountctl/selectors.h"
#include "util/io.h"

namespace halyard::accountctl {

class DeleteCmd final : public Command {
 public:
  // in answers the prompt: standard input unless given.
  explicit DeleteCmd(GenericCmd shared, std::shared_ptr<io::Reader> in = nullptr);
  [[nodiscard]] Status ParseFlags() override;
  [[nodiscard]] Status Run() override;

 private:
  // Stages the deletion in tx and asks; false when the operator declined.
  [[nodiscard]] Result<bool> stage(store::Store& tx, bool user);

  std::shared_ptr<io::Reader> in_;
  UserFromCLI user_;
  GroupFromCLI group_;
  bool users_ = false, groups_ = false, verbose_ = false, yes_ = false;
  store::UserRecord userRecord_;
  store::GroupRecord groupRecord_;
  internal::simpleMembershipTransferrer members_;
  std::unique_ptr<internal::simpleOwnershipTransferrer> owners_;
  internal::simpleUserDeleter userDeleter_;
  internal::simpleGroupDeleter groupDeleter_;
};

}  // namespace halyard::accountctl
