#include "cmd/accountctl/alter.h"

#include <unistd.h>

#include <optional>
#include <string_view>
#include <type_traits>

#include "api/groups/v1/name_check.h"
#include "auditing/audit.h"
#include "auth/authroles/auth_role.h"
#include "auth/providers/providers.h"
#include "cmd/accountctl/internal/membership.h"
#include "cmd/accountctl/uniqueid.h"
#include "cmd/accountctl/uniqueid_rewrite.h"
#include "config/configuration.h"
#include "store/groups.h"
#include "store/username_availability.h"
#include "store/users.h"
#include "users/usernames/usernames.h"
#include "util/fd_reader.h"
#include "util/fmt.h"
#include "util/stdlog.h"

namespace halyard::accountctl {
namespace {

using internal::kUserManager;

template <class T>
struct isTypedText : std::false_type {};
template <class Tag>
struct isTypedText<store::storetypes::TypedText<Tag>> : std::true_type {};
template <class T>
struct isTypedInt : std::false_type {};
template <class Tag>
struct isTypedInt<store::storetypes::TypedInt<Tag>> : std::true_type {};

// The default text form of a field, or none for the kinds that have no
// text of their own (times, GUIDs, members, preferences).
template <class T>
std::optional<std::string> textOf(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    return std::string(v ? "true" : "false");
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(v);
  } else if constexpr (isTypedText<T>::value) {
    return v.String();
  } else if constexpr (isTypedInt<T>::value) {
    return std::to_string(v.Underlying());
  } else {
    return std::nullopt;
  }
}

template <class Rec>
std::vector<fieldChange> confirmAlter(const Rec& oldValue, const Rec& newValue) {
  std::vector<fieldChange> changes;
  util::ForEachField<Rec>([&](const auto& spec) {
    std::optional<std::string> before = textOf(spec.Get(oldValue));
    std::optional<std::string> after = textOf(spec.Get(newValue));
    if (before && after && *before != *after) {
      const std::string name = spec.name == "ProviderKey" ? "UniqueID" : std::string(spec.name);
      changes.push_back(fieldChange{name, *after, *before});
    }
    return true;
  });
  return changes;
}

bool apiEditableProviderFields() {
  auto cfg = config::Config();
  return cfg && cfg->Authorization.APIEditableProviderFields;
}

// A field the provider manages may be altered here only when the settings
// let administrators edit provider fields.
Status editable(const auth::authcontext::UserInfoEditableBy& by, std::string_view what, const std::string& provider) {
  if (by.Type() != "Provider" || apiEditableProviderFields()) return Ok();
  return Unexpected(errors::New(
      Sprintf("%s are managed by the '%s' authentication provider and cannot be altered.", what, provider)));
}

}  // namespace

std::vector<fieldChange> confirmAlterUser(const store::UserRecord& oldValue, const store::UserRecord& newValue) {
  return confirmAlter(oldValue, newValue);
}

std::vector<fieldChange> confirmAlterGroup(const store::GroupRecord& oldValue, const store::GroupRecord& newValue) {
  return confirmAlter(oldValue, newValue);
}

AlterCmd::AlterCmd(GenericCmd shared, std::shared_ptr<io::Reader> in) : Command(std::move(shared)), in_(std::move(in)) {
  if (!in_) in_ = util::NewFdReader(STDIN_FILENO, "/dev/stdin");
}

Status AlterCmd::ParseFlags() {
  auto flags = NewCommandFlags("alter");
  alterFlagVars& f = flags_;
  f.group.ParseFlags(*flags, "group", "group", "modify");
  flags->StringVar(&f.groupname, "new-groupname", "", "New name for the group. [Only user-managed groups]");
  flags->BoolVar(&f.groupowner, "new-owner", false,
                 "New owner for the group. Requires user identification of the new owner. [Only user-managed groups]");
  flags->BoolVar(&f.groupdropowner, "drop-owner", false, "Remove owner for the group. [Only provider-managed groups]");
  f.user.ParseFlags(*flags, "user", "user", "modify");
  flags->StringVar(&f.firstname, "new-first-name", "", "New first name for the user.");
  flags->StringVar(&f.lastname, "new-last-name", "", "New last name for the user.");
  flags->StringVar(&f.email, "new-email", "", "New email for the user.");
  flags->StringVar(&f.username, "new-username", "", "New username for the user.");
  flags->StringVar(&f.role, "new-role", "", "New user role for the user.");
  flags->StringVar(&f.uniqueid, "new-unique-id", "", "New Unique ID (or DN) for the user or groups.");
  flags->StringVar(&f.attribute, "update-ids-using", "",
                   "\"DN\" or the old value of UniqueIdAttribute (users) or GroupUniqueIdAttribute (groups). [LDAP "
                   "Only]");
  flags->BoolVar(&f.users, "users", false, "Indicate an operation on users (default).");
  flags->BoolVar(&f.groups, "groups", false, "Indicate an operation on groups.");
  flags->BoolVar(&f.lock, "lock", false, "Lock the user. Fails if \"-unlock\" is also present.");
  flags->BoolVar(&f.unlock, "unlock", false, "Unlock the user. Fails if \"-lock\" is also present.");
  flags->BoolVar(&f.force, "force-demoting", false, "Force demoting the last administrator.");
  flags->BoolVar(&f.yes, "yes", false, "Alter without asking for confirmation. Use with caution!");
  flags->BoolVar(&f.base64, "base64-unique-id", false, "Encode UniqueID values as base64.");
  flags->BoolVar(&f.forceHex, "force-hex", false, "Interpret values as hex before encoding to base64.");
  flags->BoolVar(&f.forceMs, "force-ms-guid", false, "Force GUIDs/UUIDs in the Microsoft binary format.");
  flags->BoolVar(&f.normalizeIds, "normalize-ids", false,
                 "Normalizes groups' unique IDs to match the current 'GroupByUniqueId' setting.");
  return flags->Parse(cmd_.args);
}

Status AlterCmd::Run() {
  if (!skipPrompt_) skipPrompt_ = flags_.yes;
  providerName_ = config::Config()->Authentication.Provider.String();
  if (providerName_.empty()) return Unexpected(errors::New("Authentication.Provider must be configured"));
  auto made = auth::providers::NewProvider(providerName_, cmd_.cstore, nullptr, nullptr);
  if (!made) {
    return Unexpected(Errorf("Unable to initialize authentication provider %s: %w", providerName_, made.error()));
  }
  provider_ = *made;

  if (flags_.normalizeIds) return normalizeGroupIds(flags_.groups, *provider_, *cmd_.cstore);
  if (!flags_.attribute.empty()) return updateLdapUniqueIds(flags_.groups, flags_.attribute, *provider_, *cmd_.cstore);

  HY_TRY_ASSIGN(std::shared_ptr<store::Store> tx, cmd_.cstore->BeginTransaction());
  Result<bool> keep = change(*tx);
  Status err = Ok();
  if (!keep) {
    err = Unexpected(keep.error());
  } else if (!*keep) {
    err = Unexpected(errors::New("nothing to commit"));
  }
  // The lock, the key, the record and its audit entry commit together or
  // not at all.
  tx->CompleteTransaction(&err);
  if (keep && !*keep) return Ok();
  HY_TRY(err);
  if (somethingChanged_) {
    util::stdlog::Printf("Modified %s '%s'", haveGroup_ ? "group" : "user", haveGroup_ ? group_.Name : user_.Username);
  }
  return Ok();
}

Result<bool> AlterCmd::change(store::Store& tx) {
  HY_TRY(select(tx));
  HY_TRY(apply(tx));

  const std::vector<fieldChange> changes =
      haveGroup_ ? confirmAlterGroup(oldGroup_, group_) : confirmAlterUser(oldUser_, user_);
  constexpr std::string_view kRow = "%32s\t%32s\t%32s\n";
  for (size_t i = 0; i < changes.size(); i++) {
    if (i == 0) util::stdlog::Printf(kRow, "Field", "Old", "New");
    util::stdlog::Printf(kRow, changes[i].fieldName, changes[i].oldValue, changes[i].newValue);
  }
  somethingChanged_ = !changes.empty();

  if (!skipPrompt_) {
    util::stdlog::Printf("--- Staged Changes: %s '%s' ---\n", haveGroup_ ? "group" : "user",
                         haveGroup_ ? group_.Name : user_.Username);
    if (somethingChanged_) {
      util::stdlog::Println("To commit these changes, press ENTER. To abort, use CTRL-C...");
      HY_TRY(readAnswerLine(*in_));
    } else {
      util::stdlog::Println("--- No Changes ---");
    }
  }
  if (somethingChanged_) HY_TRY(write(tx));
  // A user's lock beside a staged group is kept even when the group did not
  // change, as the lock was asked for on its own.
  const bool lockAsked = flags_.lock || flags_.unlock;
  return somethingChanged_ || (lockAsked && user_.Locked != oldUser_.Locked);
}

Status AlterCmd::select(store::Store& tx) {
  alterFlagVars& f = flags_;
  bool groupCmd = f.groups, userCmd = f.users;
  std::optional<Error> groupBlank, userBlank;
  if (!f.users) {
    if (Status st = f.group.Lookup(tx, group_); st) {
      haveGroup_ = true;
      groupCmd = true;
    } else if (errors::As<PrincipalBlankError>(st.error()) != nullptr) {
      groupBlank = st.error();
    } else {
      return st;
    }
  }
  if (Status st = f.user.Lookup(tx, user_); st) {
    haveUser_ = true;
    if (!groupCmd) userCmd = true;
  } else if (errors::As<PrincipalBlankError>(st.error()) != nullptr) {
    userBlank = st.error();
  } else {
    return st;
  }
  if (groupCmd && groupBlank) return Unexpected(*groupBlank);
  if (userCmd && userBlank) return Unexpected(*userBlank);
  if (!haveUser_ && !haveGroup_) {
    return Unexpected(errors::New(Sprintf("\n%s\n%s", userBlank ? userBlank->Message() : "",
                                          groupBlank ? groupBlank->Message() : "")));
  }
  if (haveUser_ && haveGroup_ && !f.groupowner) {
    return Unexpected(
        errors::New("Unless -new-owner is specified a group and a user cannot be specified at the same time."));
  }
  if (f.groupowner && !(haveUser_ && haveGroup_)) {
    return Unexpected(
        errors::New("When -new-owner is specified both a group and a user must be specified at the same time."));
  }
  const bool externalOwner = provider_->GroupAttributes().ExternalGroupOwner;
  if (f.groupowner && externalOwner) {
    return Unexpected(errors::New(Sprintf(
        "Group owners are managed by the '%s' authentication provider and cannot be altered.", providerName_)));
  }
  if (f.groupdropowner && !externalOwner) {
    return Unexpected(errors::New("Group owners cannot be removed when groups are managed by users."));
  }
  oldUser_ = user_;
  oldGroup_ = group_;
  return Ok();
}

Status AlterCmd::apply(store::Store& tx) {
  alterFlagVars& f = flags_;
  const auth::authcontext::ProviderAttributes attrs = provider_->Attributes();
  if (!f.uniqueid.empty()) {
    // Only the staged record takes the key: with -new-owner that is the
    // group, whose key the table shows.
    store::ProviderKey key(encodeUniqueId(f.uniqueid, f.base64, f.forceHex, f.forceMs));
    if (haveGroup_) {
      group_.ProviderKey = key;
    } else {
      user_.ProviderKey = key;
    }
  }
  if (!f.firstname.empty()) {
    HY_TRY(editable(attrs.Profile.NameEditableBy, "First names", providerName_));
    user_.FirstName = f.firstname;
  }
  if (!f.lastname.empty()) {
    HY_TRY(editable(attrs.Profile.NameEditableBy, "Last names", providerName_));
    user_.LastName = f.lastname;
  }
  if (!f.email.empty()) {
    HY_TRY(editable(attrs.Profile.EmailEditableBy, "Email addresses", providerName_));
    user_.Email = f.email;
  }
  if (!f.username.empty()) {
    HY_TRY(editable(attrs.Profile.UsernameEditableBy, "Usernames", providerName_));
    HY_TRY_ASSIGN(const users::usernames::UsernameValidator* validator, provider_->UsernameValidator());
    store::StoreUsernames names(tx);
    HY_TRY(users::usernames::ValidateUsername(names, *validator, f.username, attrs.Profile.UniqueUsernames));
    user_.Username = f.username;
  }
  if (!f.groupname.empty()) {
    HY_TRY(api::groups::v1::ValidateGroupName(tx, f.groupname, !provider_->GroupAttributes().ExternalGroupId));
    group_.Name = f.groupname;
  }
  if (f.groupowner) {
    if (user_.UserRole == "viewer") {
      return Unexpected(errors::New(
          Sprintf("Error: user '%s' is a viewer and cannot be made owner of the group", user_.Username)));
    }
    auto cfg = config::Config();
    if (user_.UserRole == "publisher" && !(cfg && cfg->Authorization.PublishersCanOwnGroups)) {
      return Unexpected(errors::New(
          Sprintf("Error: user '%s' is a publisher and cannot be made owner of the group", user_.Username)));
    }
    group_.OwnerId = user_.Id;
  }
  if (f.groupdropowner) group_.OwnerId = 0;
  if (f.lock || f.unlock) {
    if (f.lock && f.unlock) {
      return Unexpected(errors::New(Sprintf("Error: Unable to lock/unlock user '%s': %s", user_.Username,
                                            "Choose either lock or unlock, not both.")));
    }
    user_.Locked = f.lock;
    // Inside the transaction, so the administrator count below sees it.
    if (Status st = store::ChangeUserLock(tx, user_.Id, user_.Locked); !st) {
      return Unexpected(errors::New(Sprintf("Error: Unable to lock/unlock user '%s': %s", user_.Username, st.error())));
    }
  }
  if (!f.role.empty()) HY_TRY(applyRole(tx));
  return Ok();
}

Status AlterCmd::applyRole(store::Store& tx) {
  HY_TRY(editable(provider_->Attributes().Profile.RoleEditableBy, "User roles", providerName_));
  const std::string& role = flags_.role;
  if (role != "viewer" && role != "publisher" && role != "administrator") {
    return Unexpected(errors::New(Sprintf(
        "'%s' is not a valid user role. Valid roles include 'administrator', 'publisher', and 'viewer'.", role)));
  }
  if (!user_.Locked && user_.UserRole == "administrator" && role != "administrator") {
    Result<int64_t> admins = store::CountUnlockedUsersWithRoles(tx, {auth::authroles::AuthRoleAdministrator});
    if (!admins) return Unexpected(errors::New(Sprintf("Unable to count unlocked users: %s", admins.error())));
    if (*admins == 1 && !flags_.force) {
      return Unexpected(errors::New("You cannot demote the last administrator without the -force-demoting flag."));
    }
  }
  user_.UserRole = role;
  return Ok();
}

Status AlterCmd::write(store::Store& tx) {
  if (!flags_.uniqueid.empty()) {
    if (haveGroup_) {
      if (Status st = alterGroupUniqueIdCommand(group_.ProviderKey, tx, group_); !st) {
        return Unexpected(errors::New(
            Sprintf("Error: Unable to update UniqueId for group '%s': %s", oldGroup_.Name, st.error())));
      }
    } else if (Status st = alterUserUniqueIdCommand(user_.ProviderKey, tx, user_); !st) {
      return Unexpected(
          errors::New(Sprintf("Error: Unable to update UniqueId for user '%s': %s", oldUser_.Username, st.error())));
    }
  }
  if (haveGroup_) {
    if (Status st = store::UpdateGroupRecord(tx, group_); !st) {
      return Unexpected(errors::New(Sprintf("Error: Unable to update group '%s': %s", oldGroup_.Name, st.error())));
    }
    auditing::AuditChangeObjectBySystem(tx, kUserManager, store::AuditAction::EditGroup, oldGroup_, group_,
                                        group_.Name);
    return Ok();
  }
  if (Status st = store::UpdateUserRecord(tx, user_); !st) {
    return Unexpected(errors::New(Sprintf("Error: Unable to update user '%s': %s", oldUser_.Username, st.error())));
  }
  auditing::AuditChangeObjectBySystem(tx, kUserManager, store::AuditAction::EditUser, oldUser_, user_,
                                      user_.AuditDisplayName());
  return Ok();
}

}  // namespace halyard::accountctl
