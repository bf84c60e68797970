// Puts the password checks of one account from one client address in a
// line: they run one at a time, each no earlier than the end of the
// failed-login hold of the one before, so guessing an account from one
// address costs the hold per attempt however many run in parallel. Each
// address has its own line at the account, so a stranger's guesses never
// hold up the owner elsewhere. Lines are short and few: the excess is
// refused at once. Attempts that wait hold no thread: their exchanges are
// requeued and woken in turn. Used by the login and HTTP Basic steps of the
// authentication filters.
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
// "too many login attempts waiting for the account"
extern const Error ErrTooManyAttempts;

// The address whose attempts share a line: the peer's IPv4 address (also
// when mapped into IPv6), the /64 network of an IPv6 one (one host commonly
// holds a whole /64), and the peer text without its port otherwise ("unix"
// for the Unix listener).
std::string LoginSource(std::string_view remoteAddr);

class AccountGate;

// One attempt's turn in its line. The line's next attempt starts when the
// turn ends: at End's time, or at once when the last reference goes without
// End (an error, an exception, a client gone), so a line is never left
// locked. A turn taken outside the line (InLine false) holds nobody up.
class AccountTurn {
 public:
  AccountTurn(std::shared_ptr<AccountGate> gate, std::string line, bool inLine);
  ~AccountTurn();
  AccountTurn(const AccountTurn&) = delete;
  AccountTurn& operator=(const AccountTurn&) = delete;

  // Ends the turn; the line's next attempt starts no earlier than notBefore
  // (after a failure, the hold; after a success, now). Only the first call
  // counts.
  void End(std::chrono::steady_clock::time_point notBefore);
  bool InLine() const { return inLine_; }

 private:
  std::shared_ptr<AccountGate> gate_;
  std::string line_;
  bool inLine_;
  bool ended_ = false;
};

struct AccountGateLimits {
  // Lines held at one time, over all addresses.
  size_t maxLines = 65536;
  // Lines one address holds at one time, so that one address with many
  // made-up names cannot fill the gate for everyone.
  size_t maxLinesPerSource = 128;
  // Attempts waiting in one line behind the one whose turn it is.
  size_t maxWaiting = 8;
};

class AccountGate : public std::enable_shared_from_this<AccountGate> {
 public:
  explicit AccountGate(AccountGateLimits limits);

  // The turn of r's attempt at the account of username (names compared
  // ignoring case, as logins look them up) in the line of r's address.
  // When the line is free, the turn at once. Otherwise w's exchange is
  // requeued, a ticket is left in r.Resume and null is returned: the caller
  // returns without writing, and when the turn comes the handler runs
  // again, this call then returning the turn.
  // A credential (the whole presented value) whose last check for the
  // account passed takes a turn outside the line when its line is idle, so
  // repeated logins with the right password run side by side; while the
  // line has an attempt or a hold it waits like any other, or a guess sent
  // along with others would be answered ahead of them.
  // Refused, with nothing requeued: ErrTooManyAttempts when the line has
  // maxWaiting attempts waiting; ErrTooManyAccounts when a new line would
  // pass maxLines or the address's maxLinesPerSource.
  [[nodiscard]] Result<std::shared_ptr<AccountTurn>> Enter(std::string_view username, std::string_view credential,
                                                           http::ResponseWriter& w, http::Request& r);

  // Notes that credential passed for the account. Only a keyed digest is
  // kept. Forget drops the account's entry after a failure.
  void RememberGood(std::string_view username, std::string_view credential);
  void Forget(std::string_view username);

  // The lines held in memory, for tests.
  size_t Size();

 private:
  friend class AccountTurn;
  using Clock = std::chrono::steady_clock;
  using Digest = std::array<unsigned char, 32>;
  struct Waiter {
    std::weak_ptr<AccountTurn> turn;
    http::ResponseWriter::Wake wake;
  };
  struct Line {
    std::string source;
    // The attempt whose turn it is, running or woken; null when none.
    const AccountTurn* holder = nullptr;
    // The previous attempt's hold ends.
    Clock::time_point freeAt{};
    // Each has its exchange requeued; never empty without a holder.
    std::deque<Waiter> waiting;
  };
  using Lines = std::unordered_map<std::string, Line>;

  // Called by the turn's End and destructor.
  void end(const AccountTurn* turn, const std::string& line, Clock::time_point notBefore);
  // Drops the lines whose last hold has passed with nobody waiting.
  void dropIdle(Clock::time_point now);
  void erase(Lines::iterator it);
  Digest digest(std::string_view account, std::string_view credential) const;

  const AccountGateLimits limits_;
  std::mutex mu_;
  // By address and account name.
  Lines lines_;
  std::unordered_map<std::string, size_t> perSource_;
  // Lines left without a holder while a hold still ran, in the order they
  // were left; looked at again once that hold has passed.
  std::deque<std::pair<std::string, Clock::time_point>> idleAt_;
  const Digest key_;
  // By account name.
  std::unordered_map<std::string, Digest> good_;
};

// The process's gate.
std::shared_ptr<AccountGate> NewAccountGate(AccountGateLimits limits = {});

}  // namespace halyard::auth::httpauth
