// The publishing-client token commands: tokens lists them, deactivate
// switches named ones (or all) off, check finds active tokens whose
// activation was never audited and claimed tokens that are inactive.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "cmd/accountctl/command.h"
#include "store/client_tokens.h"

namespace halyard::accountctl {

// The token table through aligned columns: users by name and address,
// "unknown" for an unclaimed token and for a user the store cannot give
// (after a "Could not lookup user" line on standard error).
[[nodiscard]] Status dumpTokens(std::shared_ptr<io::Writer> out, store::StatementRunner& db,
                                const std::vector<store::TokenRecord>& tokens);

class ListTokensCmd final : public Command {
 public:
  using Command::Command;
  Status ParseFlags() override;
  Status Run() override;

 private:
  bool active_ = false;
};

class DeactivateTokensCmd final : public Command {
 public:
  using Command::Command;
  Status ParseFlags() override;
  // Every named token is looked up before any is switched off.
  Status Run() override;

 private:
  bool all_ = false;
  std::unique_ptr<flag::FlagSet> cmdset_;
};

class RunChecksCmd final : public Command {
 public:
  using Command::Command;
  Status ParseFlags() override;
  Status Run() override;

 private:
  using TokenQuery = std::function<Result<std::vector<store::TokenRecord>>(store::StatementRunner&)>;
  // One check: its progress lines, and the table when it finds tokens.
  Status runCheck(std::string_view kind, std::string_view queryKind, const TokenQuery& query);

  bool unauditedTokens_ = false;
  bool assignedInactiveTokens_ = false;
};

}  // namespace halyard::accountctl
