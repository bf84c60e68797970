/*
 * Works in three steps: selectRecords turns the flags into records and picks user or group mode,
 * stageUsers or stageGroups applies the changes to an open transaction, and Run settles that
 * transaction. The changes are made before the operator is asked, so the summary describes work
 * already staged and a refusal has to undo it. Outcome keeps a refusal, which is a successful run,
 * apart from an error. The transferrers get their records during selection, so it must come before
 * staging.
 */
#include "cmd/accountctl/transfer.h"

#include <unistd.h>

#include <optional>

#include "cmd/accountctl/logging.h"
#include "config/configuration.h"
#include "util/fd_reader.h"
#include "util/fmt.h"
#include "util/stdlog.h"

namespace halyard::accountctl {
namespace {

// Tells a selector that was left out from a lookup that failed; selectRecords tolerates the first
// while it tries the other kind of record.
bool isBlank(const Error& err) { return errors::As<PrincipalBlankError>(err) != nullptr; }

// Never reaches the caller: it makes CompleteTransaction see a failed run when the operator
// declines, and Run then returns Ok.
const Error kUnconfirmed = errors::New("unconfirmed");

}  // namespace

TransferCmd::TransferCmd(GenericCmd shared, std::shared_ptr<io::Reader> in)
    : Command(std::move(shared)), in_(std::move(in)) {
  if (!in_) in_ = util::NewFdReader(STDIN_FILENO, "/dev/stdin");
  // members_ is declared before owners_ in the class, so it is already constructed here and is
  // destroyed after owners_. Keep that order.
  owners_ = std::make_unique<internal::simpleOwnershipTransferrer>(members_, cmd_.lgr, false);
}

Status TransferCmd::ParseFlags() {
  auto flags = NewCommandFlags("transfer");
  sourceUser_.ParseFlags(*flags, "source user", "source-user", "transfer from");
  targetUser_.ParseFlags(*flags, "target user", "target-user", "transfer to");
  sourceGroup_.ParseFlags(*flags, "source group", "source-group", "transfer from");
  targetGroup_.ParseFlags(*flags, "target group", "target-group", "transfer to");
  flags->BoolVar(&users_, "users", false, "Indicate an operation on users.");
  flags->BoolVar(&groups_, "groups", false, "Indicate an operation on groups.");
  flags->BoolVar(&memberships_, "memberships", false, "Include groups memberships.");
  flags->BoolVar(&permissions_, "permissions", false, "Include content permissions and email subscriptions for users.");
  flags->BoolVar(&apiKeys_, "api-keys", false, "Include source user's API keys.");
  flags->BoolVar(&delete_, "delete", false, "Proceed with deleting the user or group after the transfer is complete.");
  flags->BoolVar(&verbose_, "verbose", false, "Enable verbose output.");
  flags->BoolVar(&yes_, "yes", false, "Proceed without any confirmation. Use with caution!");
  return flags->Parse(cmd_.args);
}

// Resolves the source and target and sets userMode. Without -users or -groups the user selectors
// are tried first, and the group selectors only if no source user was given. -groups alone skips
// the user lookup, and -users alone skips the group lookup.
Status TransferCmd::selectRecords(bool& userMode) {
  const bool anyUser = sourceUser_.PassedAsArgument() || targetUser_.PassedAsArgument();
  const bool anyGroup = sourceGroup_.PassedAsArgument() || targetGroup_.PassedAsArgument();
  if ((anyUser && anyGroup) || (users_ && anyGroup) || (groups_ && anyUser)) {
    return Unexpected(errors::New("Specify either a user or a group, not both"));
  }
  if (verbose_) EnableVerbose();
  store::Store& db = *cmd_.cstore;
  std::optional<Error> userErr, groupErr;
  bool groupMode = false;
  userMode = false;
  if (!groups_ || users_) {
    if (Status st = sourceUser_.Lookup(db, source_); !st) {
      // Only a blank selector lets the search go on. Any other failure, such as a store error,
      // ends it here, so it is not hidden behind a message about groups.
      if (!isBlank(st.error())) return st;
      userErr = st.error();
    } else {
      userMode = true;
      // Once a source is found the mode is settled, so a blank target is an error of its own and
      // does not lead on to the group lookup.
      HY_TRY(targetUser_.Lookup(db, target_));
      if (source_.Id == target_.Id) {
        return Unexpected(errors::New("Error: source user and target user cannot be the same"));
      }
      // Applies only with -permissions: publisher to viewer stops here, while viewer to viewer
      // passes.
      if (permissions_ && target_.UserRole == "viewer" && source_.UserRole != "viewer") {
        return Unexpected(errors::New(Sprintf(
            "The transfer has been stopped. The source user '%s' (%s) has more privileges than the target user '%s' "
            "which is a viewer",
            source_.Username, source_.UserRole, target_.Username)));
      }
      owners_->setUserRecords(source_, target_);
    }
  }
  // -users alone asks for users only: its blank source is the whole error.
  if ((!userMode && !(users_ && !groups_)) || groups_) {
    if (Status st = sourceGroup_.Lookup(db, sourceGroupRecord_); !st) {
      if (!isBlank(st.error())) return st;
      groupErr = st.error();
    } else {
      groupMode = true;
      HY_TRY(targetGroup_.Lookup(db, targetGroupRecord_));
      if (sourceGroupRecord_.Id == targetGroupRecord_.Id) {
        return Unexpected(errors::New("Error: source group and target group cannot be the same"));
      }
      members_.setGroupRecords(sourceGroupRecord_, targetGroupRecord_);
    }
  }
  if (groupMode && groupErr) return Unexpected(*groupErr);
  if (userMode && userErr) return Unexpected(*userErr);
  // Neither kind was named and neither mode was forced, so both hints are shown, each on its own
  // line after a leading line break.
  if (userErr && groupErr) return Unexpected(errors::New(Sprintf("\n%s\n%s", *userErr, *groupErr)));
  if (userErr && !groupMode) return Unexpected(*userErr);
  if (groupErr && !userMode) return Unexpected(*groupErr);
  if (userMode && groupMode) userMode = !groups_ || users_;
  return Ok();
}

Result<bool> TransferCmd::confirm(const std::string& prompt, std::string_view declined) {
  // With prompts skipped the answer is yes, and the "Staged Changes" heading is not printed
  // either.
  if (skipPrompt_) return true;
  util::stdlog::Println("--- Staged Changes ---");
  HY_TRY_ASSIGN(bool yes, waitForConfirmation(*in_, *cmd_.lgr, prompt));
  if (!yes) util::stdlog::Println(declined);
  return yes;
}

Result<TransferCmd::Outcome> TransferCmd::stageUsers(const std::shared_ptr<store::Store>& tx, bool ldap) {
  if (memberships_ && ldap) util::stdlog::Println("Warning: Group memberships are not transferred when using LDAP");
  // Called even without -memberships; the flag passed in says whether memberships are included,
  // and LDAP turns it off.
  HY_TRY(owners_->transferGroups(*tx, memberships_ && !ldap));
  HY_TRY(owners_->transferContent(tx, permissions_));
  if (apiKeys_) HY_TRY(owners_->transferAPIKeys(*tx));
  util::stdlog::Println("--- Transfer Summary ---");
  owners_->reportCount(apiKeys_, memberships_, permissions_);
  HY_TRY_ASSIGN(bool yes, confirm(Sprintf("This action will transfer all items listed above from the source user "
                                          "'%s' to the target user '%s'. Do you want to proceed? [y/n]",
                                          source_.Username, target_.Username), "-- No transfers --"));
  if (!yes) return Outcome::kDeclined;
  if (!delete_) return Outcome::kConfirmed;
  // The deletion is staged after the transfer and in the same transaction, so declining the second
  // prompt takes back the transfer as well, although the first prompt was answered with yes.
  userDeleter_.setUserRecord(source_);
  if (verbose_) userDeleter_.logDeletions();
  HY_TRY(internal::deleteUser(*tx, userDeleter_));
  util::stdlog::Println("--- Deletions Summary ---");
  userDeleter_.reportCount();
  HY_TRY_ASSIGN(yes, confirm(Sprintf("This action will delete the user '%s' permanently along the items listed "
                                     "above. Do you really want to proceed? [y/n]",
                                     source_.Username), "-- No deletions. Transfer changes reverted --"));
  if (!yes) return Outcome::kDeclined;
  return Outcome::kConfirmed;
}

// Application permissions move in every group transfer, with no flag needed; members move only
// with -memberships and without LDAP. The prompts and the deletion follow the same order as in
// stageUsers.
Result<TransferCmd::Outcome> TransferCmd::stageGroups(store::Store& tx, bool ldap) {
  HY_TRY(members_.transferGroupAppPermissions(tx));
  if (memberships_) {
    if (ldap) {
      util::stdlog::Println("Warning: Group members are not transferred when using LDAP");
    } else {
      HY_TRY(members_.transferGroupMembers(tx));
    }
  }
  util::stdlog::Println("--- Transfer Summary ---");
  members_.reportCount();
  HY_TRY_ASSIGN(bool yes, confirm(Sprintf("This action will transfer all items listed above from the source group "
                                          "'%s' to the target group '%s'. Do you want to proceed? [y/n]",
                                          sourceGroupRecord_.Name, targetGroupRecord_.Name), "-- No transfers --"));
  if (!yes) return Outcome::kDeclined;
  if (!delete_) return Outcome::kConfirmed;
  groupDeleter_.setGroupRecord(sourceGroupRecord_);
  HY_TRY(internal::deleteGroup(tx, groupDeleter_));
  util::stdlog::Println("--- Deletions Summary ---");
  groupDeleter_.reportCount();
  HY_TRY_ASSIGN(yes, confirm(Sprintf("This action will delete the group '%s' permanently along the items listed "
                                     "above. Do you really want to proceed? [y/n]",
                                     sourceGroupRecord_.Name), "-- No deletions. Transfer changes reverted --"));
  if (!yes) return Outcome::kDeclined;
  return Outcome::kConfirmed;
}

Status TransferCmd::Run() {
  // Must be set before the staging calls, since confirm looks at skipPrompt_ and not at yes_.
  if (!skipPrompt_) skipPrompt_ = yes_;
  bool userMode = false;
  HY_TRY(selectRecords(userMode));
  if (verbose_) {
    if (userMode) {
      owners_->logTransfers();
    } else {
      members_.logTransfers();
    }
  }
  auto cfg = config::Config();
  // If the configuration cannot be loaded, the run goes on as if LDAP were not in use.
  const bool ldap = cfg && cfg->Authentication.Provider.String() == "ldap";
  if (!userMode) {
    if (permissions_) util::stdlog::Println("Warning: Permission transfers are implied for groups");
    // Refused before BeginTransaction, so there is nothing to roll back. -permissions merely
    // warns, because stageGroups moves permissions anyway.
    if (apiKeys_) return Unexpected(errors::New("The API keys option is not supported for groups"));
  }

  HY_TRY_ASSIGN(std::shared_ptr<store::Store> tx, cmd_.cstore->BeginTransaction());
  // The outcome is kept instead of returned through HY_TRY, so that a staging error still reaches
  // CompleteTransaction below and the transaction is closed on every path.
  Result<Outcome> outcome = userMode ? stageUsers(tx, ldap) : stageGroups(*tx, ldap);
  Status err = Ok();
  if (!outcome) {
    err = Unexpected(outcome.error());
  } else if (*outcome == Outcome::kDeclined) {
    err = Unexpected(kUnconfirmed);
  }
  // Commits only a confirmed run; a failed commit is this run's failure.
  tx->CompleteTransaction(&err);
  // Checked before err, which still holds kUnconfirmed at this point; the other order would report
  // a refusal as a failure.
  if (outcome && *outcome == Outcome::kDeclined) return Ok();
  HY_TRY(err);
  if (userMode) {
    owners_->reportComplete();
    if (delete_) userDeleter_.reportComplete();
  } else {
    members_.reportComplete();
    if (delete_) groupDeleter_.reportComplete();
  }
  return Ok();
}

}  // namespace halyard::accountctl
