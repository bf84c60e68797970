// The alter command: changes one user's profile, role, lock or unique id,
// or one group's name, owner or unique id, within what the authentication
// provider leaves to administrators, and starts the two bulk rewrites of
// unique ids. A single change is staged in one transaction (lock, key,
// record and audit entry together) that commits only after the operator
// pressed ENTER; an abort, the end of input or any failure leaves the
// principal as it was.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "auth/authcontext/provider.h"
#include "cmd/accountctl/command.h"
#include "cmd/accountctl/selectors.h"
#include "store/group_record.h"
#include "store/user_record.h"
#include "util/io.h"

namespace halyard::accountctl {

// One staged change as the table shows it.
struct fieldChange {
  std::string fieldName;
  std::string newValue;
  std::string oldValue;
  friend bool operator==(const fieldChange&, const fieldChange&) = default;
};

// The fields that differ, in declaration order, ProviderKey named
// "UniqueID". Only fields with a text form of their own take part (texts,
// numbers, flags, keys); the command sets no other.
std::vector<fieldChange> confirmAlterUser(const store::UserRecord& oldValue, const store::UserRecord& newValue);
std::vector<fieldChange> confirmAlterGroup(const store::GroupRecord& oldValue, const store::GroupRecord& newValue);

struct alterFlagVars {
  bool groups = false;
  GroupFromCLI group;
  std::string groupname;
  bool groupowner = false;
  bool groupdropowner = false;
  std::string username;
  std::string firstname;
  std::string lastname;
  bool users = false;
  UserFromCLI user;
  std::string email;
  std::string role;
  std::string uniqueid;
  std::string attribute;
  bool normalizeIds = false;
  bool lock = false;
  bool unlock = false;
  bool force = false;
  bool yes = false;
  bool base64 = false;
  bool forceHex = false;
  bool forceMs = false;
};

class AlterCmd final : public Command {
 public:
  // in answers the prompt: standard input unless given.
  explicit AlterCmd(GenericCmd shared, std::shared_ptr<io::Reader> in = nullptr);
  [[nodiscard]] Status ParseFlags() override;
  [[nodiscard]] Status Run() override;

 private:
  // Selects, applies and stages the change on tx; whether tx is to commit.
  [[nodiscard]] Result<bool> change(store::Store& tx);
  [[nodiscard]] Status select(store::Store& tx);
  [[nodiscard]] Status apply(store::Store& tx);
  [[nodiscard]] Status applyRole(store::Store& tx);
  [[nodiscard]] Status write(store::Store& tx);

  std::shared_ptr<io::Reader> in_;
  alterFlagVars flags_;
  bool skipPrompt_ = false;
  std::shared_ptr<auth::authcontext::AuthProvider> provider_;
  std::string providerName_;
  bool haveUser_ = false, haveGroup_ = false;
  store::UserRecord user_, oldUser_;
  store::GroupRecord group_, oldGroup_;
  bool somethingChanged_ = false;
};

}  // namespace halyard::accountctl
