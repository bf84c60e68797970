/*
 * Prints client tokens as a table, switches chosen ones off and searches for two kinds of
 * irregular token. Each command's ParseFlags sets the members that its Run reads, so parsing has
 * to come first. The list and check commands both end in dumpTokens, which asks the store for the
 * user behind every claimed token. Progress messages go to util::stdlog, while the table and the
 * deactivation lines go to the command's own output.
 */
#include "cmd/accountctl/tokens.h"

#include "store/users.h"
#include "util/fmt.h"
#include "util/stdlog.h"
#include "util/tabwriter.h"
#include "util/timefmt.h"

namespace halyard::accountctl {
namespace {

constexpr std::string_view kTokenTime = "2006-01-02 15:04 -0700 MST";

}  // namespace

Status dumpTokens(std::shared_ptr<io::Writer> out, store::StatementRunner& db,
                  const std::vector<store::TokenRecord>& tokens) {
  util::TabWriter w(std::move(out));
  w.Write("ID\tUserID\tUsername\tEmail\tToken\tActive\tCreatedTime\tUsedTime\n");
  w.Write("--\t------\t--------\t-----\t-----\t------\t-----------\t--------\n");
  for (const store::TokenRecord& t : tokens) {
    std::string username = "unknown";
    std::string email = "unknown";
    // A UserId of 0 marks an unclaimed token, so no lookup is tried. A failed lookup is logged and
    // the row keeps "unknown", so one missing user does not cost the rest of the table.
    if (t.UserId != 0) {
      if (auto user = store::GetUserRecord(db, t.UserId)) {
        username = user->Username;
        email = user->Email;
      } else {
        util::stdlog::Printf("Could not lookup user %d for token %s: %s", t.UserId, t.Token, user.error());
      }
    }
    w.Write(Sprintf("%d\t%d\t%s\t%s\t%s\t%v\t%s\t%s\n", t.Id, t.UserId, username, email, t.Token, t.Active,
                    util::FormatTime(t.CreatedTime, kTokenTime, true), util::FormatTime(t.UsedTime, kTokenTime, true)));
  }
  return w.Flush();
}

Status ListTokensCmd::ParseFlags() {
  auto flags = NewCommandFlags("tokens");
  flags->BoolVar(&active_, "active", false, "Show only active tokens.");
  return flags->Parse(cmd_.args);
}

Status ListTokensCmd::Run() {
  HY_TRY_ASSIGN(std::vector<store::TokenRecord> tokens, store::ListTokens(*cmd_.cstore));
  // The store returns active and inactive tokens alike; -active narrows the list here, in memory.
  if (active_) std::erase_if(tokens, [](const store::TokenRecord& t) { return !t.Active; });
  util::stdlog::Println("Listing tokens\n");
  return dumpTokens(cmd_.out, *cmd_.cstore, tokens);
}

Status DeactivateTokensCmd::ParseFlags() {
  // Kept as a member, unlike in the other commands, because Run reads the token names left after
  // the flags from it and dereferences it without a check.
  cmdset_ = NewCommandFlags("deactivate");
  cmdset_->BoolVar(&all_, "all", false, "Deactivate all tokens.");
  return cmdset_->Parse(cmd_.args);
}

Status DeactivateTokensCmd::Run() {
  const std::vector<std::string>& words = cmdset_->Args();
  std::vector<store::TokenRecord> chosen;
  std::string none;
  if (all_) {
    if (!words.empty()) return Unexpected(errors::New("Do not specify individual tokens when using -all"));
    util::stdlog::Println("Listing tokens");
    HY_TRY_ASSIGN(std::vector<store::TokenRecord> tokens, store::ListTokens(*cmd_.cstore));
    for (store::TokenRecord& t : tokens) {
      if (t.Active) chosen.push_back(std::move(t));
    }
    none = "All tokens are already deactivated";
  } else {
    for (const std::string& word : words) {
      auto token = store::GetTokenByName(*cmd_.cstore, word);
      if (!token) return Unexpected(Errorf("Cannot find token %s: %w", word, token.error()));
      // An inactive token is reported and passed over, not treated as an error: given one inactive
      // and one active name, the run goes on with the active one.
      if (!token->Active) {
        if (auto r = cmd_.out->Write(Sprintf("Cannot deactivate inactive token %s\n", token->Token)); !r) {
          return Unexpected(*r.err);
        }
        continue;
      }
      chosen.push_back(std::move(*token));
    }
    none = "Specify an active token to deactivate or -all";
  }
  // Reached with -all when no token is active, and without it when no name was given or every
  // named token was inactive; none holds the wording for the branch taken.
  if (chosen.empty()) return Unexpected(errors::New(none));
  for (const store::TokenRecord& t : chosen) {
    // Written before the store call, so the line also appears for a token whose deactivation then
    // fails. The first failure ends the loop.
    if (auto r = cmd_.out->Write(Sprintf("Deactivating token %s\n", t.Token)); !r) return Unexpected(*r.err);
    if (Status st = store::DeactivateToken(*cmd_.cstore, t.Token); !st) {
      return Unexpected(Errorf("Cannot deactivate token %s: %w", t.Token, st.error()));
    }
  }
  return Ok();
}

Status RunChecksCmd::ParseFlags() {
  auto flags = NewCommandFlags("check");
  flags->BoolVar(&unauditedTokens_, "unaudited-tokens", false,
                 "Enumerate active tokens that do not have auditing entries.");
  flags->BoolVar(&assignedInactiveTokens_, "assigned-inactive-tokens", false,
                 "Enumerate tokens assigned to users but marked inactive.");
  return flags->Parse(cmd_.args);
}

Status RunChecksCmd::Run() {
  if (!unauditedTokens_ && !assignedInactiveTokens_) return Unexpected(errors::New("No checks selected."));
  if (unauditedTokens_) {
    HY_TRY(runCheck("active, unaudited", "unaudited", store::ListUnauditedTokens));
  }
  if (assignedInactiveTokens_) {
    HY_TRY(runCheck("assigned, inactive", "assigned, inactive", store::ListAssignedInactiveTokens));
  }
  return Ok();
}

// kind words the progress lines and queryKind the error, since the two differ for the first check:
// "active, unaudited" against "unaudited". Finding nothing is a success and prints no table.
Status RunChecksCmd::runCheck(std::string_view kind, std::string_view queryKind, const TokenQuery& query) {
  util::stdlog::Printf("Discovering %s tokens", kind);
  auto tokens = query(*cmd_.cstore);
  if (!tokens) return Unexpected(Errorf("Unable to query for %s tokens: %w", queryKind, tokens.error()));
  if (tokens->empty()) {
    util::stdlog::Printf("There are no %s tokens", kind);
    return Ok();
  }
  return dumpTokens(cmd_.out, *cmd_.cstore, *tokens);
}

}  // namespace halyard::accountctl
