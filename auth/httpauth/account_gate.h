// Lets the password checks of one account run one at a time, each no earlier
// than the end of the failed-login hold of the one before, so guessing one
// account costs the hold per attempt however many run in parallel. Attempts
// that wait hold no thread: their exchanges are requeued and woken in turn.
// Used by the login and HTTP Basic steps of the authentication filters.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/request.h"
#include "http/response_writer.h"
#include "util/errors.h"

namespace halyard::auth::httpauth {

// "too many accounts with login attempts in progress"
extern const Error ErrTooManyAccounts;

class AccountGate;

// One attempt's turn at its account. The next attempt of the account starts
// when the turn ends: at End's time, or at once when the last reference
// goes without End (an error, an exception, a client gone), so an account is
// never left locked.
class AccountTurn {
 public:
  AccountTurn(std::shared_ptr<AccountGate> gate, std::string account);
  ~AccountTurn();
  AccountTurn(const AccountTurn&) = delete;
  AccountTurn& operator=(const AccountTurn&) = delete;

  // Ends the turn; the account's next attempt starts no earlier than
  // notBefore (the failed-login hold, or now after a success). Only the
  // first call counts.
  void End(std::chrono::steady_clock::time_point notBefore);

 private:
  std::shared_ptr<AccountGate> gate_;
  std::string account_;
  bool ended_ = false;
};

class AccountGate : public std::enable_shared_from_this<AccountGate> {
 public:
  explicit AccountGate(size_t maxAccounts);

  // The turn of r's attempt at the account of username (names compared
  // ignoring case, as logins look them up). When the account is free, the
  // turn at once. Otherwise w's exchange is requeued, a ticket is left in
  // r.Resume and null is returned: the caller returns without writing, and
  // when the turn comes the handler runs again, this call then returning
  // the turn. ErrTooManyAccounts when maxAccounts accounts are in use.
  [[nodiscard]] Result<std::shared_ptr<AccountTurn>> Enter(std::string_view username, http::ResponseWriter& w,
                                                           http::Request& r);

  // Credentials (the whole presented value) whose last check for the
  // account passed. Their checks need no turn: a guess never matches, and
  // repeated logins with the right password then run side by side. Only a
  // keyed digest is kept. Forget drops the account's entry after a failure.
  bool KnownGood(std::string_view username, std::string_view credential);
  void RememberGood(std::string_view username, std::string_view credential);
  void Forget(std::string_view username);

  // The accounts held in memory, for tests.
  size_t Size();

 private:
  friend class AccountTurn;
  using Clock = std::chrono::steady_clock;
  struct Waiter {
    std::weak_ptr<AccountTurn> turn;
    http::ResponseWriter::Wake wake;
  };
  struct Account {
    // The attempt whose turn it is, running or woken; null when none.
    const AccountTurn* holder = nullptr;
    // The previous attempt's hold ends.
    Clock::time_point freeAt{};
    // Each has its exchange requeued; never empty without a holder.
    std::deque<Waiter> waiting;
  };

  // Called by the turn's End and destructor.
  void end(const AccountTurn* turn, const std::string& account, Clock::time_point notBefore);
  // Drops the accounts whose last hold has passed with nobody waiting.
  void dropIdle(Clock::time_point now);

  const size_t maxAccounts_;
  std::mutex mu_;
  std::unordered_map<std::string, Account> accounts_;
  // Accounts left without a holder while a hold still ran, in the order
  // they were left; looked at again once that hold has passed.
  std::deque<std::pair<std::string, Clock::time_point>> idleAt_;
  using Digest = std::array<unsigned char, 32>;
  Digest digest(std::string_view account, std::string_view credential) const;
  const Digest key_;
  std::unordered_map<std::string, Digest> good_;
};

// The process's gate: maxAccounts accounts at most hold state at one time
// (each for a few seconds after its last attempt).
std::shared_ptr<AccountGate> NewAccountGate(size_t maxAccounts = 65536);

}  // namespace halyard::auth::httpauth
