/*
 * Deletes one user or one group inside a single transaction. Run settles which of the two is
 * meant, turns away a user who still owns something, and then lets stage delete the rows and ask
 * for confirmation. The answer is translated into the status that CompleteTransaction uses to
 * decide on the commit. Since the deletion comes before the question, the transaction stays open
 * while the prompt waits.
 */
#include "cmd/accountctl/delete.h"

#include <unistd.h>

#include <optional>

#include "cmd/accountctl/logging.h"
#include "util/fd_reader.h"
#include "util/fmt.h"
#include "util/stdlog.h"

namespace halyard::accountctl {

DeleteCmd::DeleteCmd(GenericCmd shared, std::shared_ptr<io::Reader> in)
    : Command(std::move(shared)), in_(std::move(in)) {
  if (!in_) in_ = util::NewFdReader(STDIN_FILENO, "/dev/stdin");
  // Takes the logger from cmd_ because shared was moved into the base class.
  owners_ = std::make_unique<internal::simpleOwnershipTransferrer>(members_, cmd_.lgr, /*detectOnly=*/true);
}

Status DeleteCmd::ParseFlags() {
  auto flags = NewCommandFlags("delete");
  // The selectors register their own options and the flags below are bound to members, so the
  // parsed values outlive the local flag set.
  user_.ParseFlags(*flags, "user", "user", "delete");
  group_.ParseFlags(*flags, "group", "group", "delete");
  flags->BoolVar(&users_, "users", false, "Indicate an operation on users.");
  flags->BoolVar(&groups_, "groups", false, "Indicate an operation on groups.");
  flags->BoolVar(&verbose_, "verbose", false, "Enable verbose output.");
  flags->BoolVar(&yes_, "yes", false, "Proceed without any confirmation. Use with caution!");
  return flags->Parse(cmd_.args);
}

// Deletes first so that the summary counts what was really removed in tx. It neither commits nor
// rolls back; an error or false tells Run to drop the changes.
Result<bool> DeleteCmd::stage(store::Store& tx, bool user) {
  if (user) {
    HY_TRY(internal::deleteUser(tx, userDeleter_));
  } else {
    HY_TRY(internal::deleteGroup(tx, groupDeleter_));
  }
  util::stdlog::Println("--- Deletions Summary ---");
  if (user) {
    userDeleter_.reportCount();
  } else {
    groupDeleter_.reportCount();
  }
  // Returns before in_ is touched, so -yes also works with no input at all.
  if (yes_) return true;
  util::stdlog::Println("--- Staged Changes ---\n");
  HY_TRY_ASSIGN(bool yes,
                waitForConfirmation(*in_, *cmd_.lgr,
                                    Sprintf("This action will delete the %s '%s' permanently along the items listed "
                                            "above. Do you really want to proceed? [y/n]",
                                            user ? "user" : "group",
                                            user ? userRecord_.Username : groupRecord_.Name)));
  if (!yes) util::stdlog::Println("-- No deletions --");
  return yes;
}

Status DeleteCmd::Run() {
  // Rejects contradictory options before the database is asked. Giving -users and -groups together
  // without a selector passes here and ends at the errors below.
  if ((user_.PassedAsArgument() && group_.PassedAsArgument()) || (users_ && group_.PassedAsArgument()) ||
      (groups_ && user_.PassedAsArgument())) {
    return Unexpected(errors::New("Specify either a user or a group, not both"));
  }
  if (verbose_) EnableVerbose();
  std::optional<Error> userErr, groupErr;
  bool user = false, group = false;
  // Skipped only for -groups without -users.
  if (!groups_ || users_) {
    verbosef("Looking for the user in the database.");
    if (Status st = user_.Lookup(*cmd_.cstore, userRecord_); !st) {
      // A blank selector is no failure yet, because the group may be the one selected. Any other
      // lookup error ends the run.
      if (errors::As<PrincipalBlankError>(st.error()) == nullptr) return st;
      userErr = st.error();
    } else {
      user = true;
    }
  }
  // Once a user was found, the group is not looked up unless -groups was given.
  if (!(user && !groups_)) {
    verbosef("Looking for the group in the database.");
    if (Status st = group_.Lookup(*cmd_.cstore, groupRecord_); !st) {
      if (errors::As<PrincipalBlankError>(st.error()) == nullptr) return st;
      groupErr = st.error();
    } else {
      group = true;
    }
  }
  // With -groups alone userErr is never set, so the combined message below could not report the
  // blank group. With -users both errors are set, and only the user's should be shown.
  if ((group || groups_) && groupErr) return Unexpected(*groupErr);
  if ((user || users_) && userErr) return Unexpected(*userErr);
  if (userErr && groupErr) return Unexpected(errors::New(Sprintf("\n%s\n%s", *userErr, *groupErr)));

  // Past the checks above, no user means that a group was found.
  if (user) {
    userDeleter_.setUserRecord(userRecord_);
    // The empty record stands for the receiver: owners_ only detects here, so nobody takes
    // anything over.
    owners_->setUserRecords(userRecord_, store::UserRecord{});
    if (verbose_) {
      userDeleter_.logDeletions();
      owners_->logTransfers();
    }
    // Read-only, outside the transaction: an owner of anything is refused.
    Status owns = owners_->transferContent(cmd_.cstore, false);
    if (owns) owns = owners_->transferGroups(*cmd_.cstore, false);
    if (!owns) {
      return Unexpected(
          errors::New(Sprintf("The user '%s' cannot be deleted: %s", userRecord_.Username, owns.error().Message())));
    }
    owners_->reportComplete();
  } else {
    groupDeleter_.setGroupRecord(groupRecord_);
    if (verbose_) groupDeleter_.logDeletions();
  }

  HY_TRY_ASSIGN(std::shared_ptr<store::Store> tx, cmd_.cstore->BeginTransaction());
  Result<bool> confirmed = stage(*tx, user);
  Status err = Ok();
  if (!confirmed) {
    err = Unexpected(confirmed.error());
  } else if (!*confirmed) {
    // Declining is made an error so that the transaction is not committed.
    err = Unexpected(errors::New("unconfirmed"));
  }
  // Commits only a confirmed run; a failed commit is this run's failure.
  tx->CompleteTransaction(&err);
  // For the operator a declined deletion is a normal end, so the "unconfirmed" error goes no
  // further.
  if (confirmed && !*confirmed) return Ok();
  HY_TRY(err);
  if (user) {
    userDeleter_.reportComplete();
  } else {
    groupDeleter_.reportComplete();
  }
  return Ok();
}

}  // namespace halyard::accountctl
