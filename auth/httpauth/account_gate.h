// Puts the password checks of one account from one client address in a
// line: they run one at a time, each no earlier than the end of the
// failed-login hold of the one before, so guessing an account from one
// address costs the hold per attempt however many run in parallel. Each
// address has its own line at the account, so a stranger's guesses never
// hold up the owner elsewhere, and a client with a device token for the
// account has a line of its own, so that nobody sharing its address (a NAT,
// a front proxy) holds it up or has it refused. Lines are short and few: the
// excess is refused at once, and counted and logged. Attempts that wait hold
// no thread: their exchanges are requeued and woken in turn. Each account
// also has a budget of failed checks an hour over all addresses and servers
// (PasswordBudget), past which no password of the account is checked unless
// it comes with the account's device token, so that many addresses cannot
// guess one password faster than that. Used by the login and HTTP Basic
// steps of the authentication filters.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "auth/httpauth/password_budget.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "util/errors.h"
#include "zqlog/logger.h"

namespace halyard::store {
class Store;
}

namespace halyard::auth::httpauth {

// "too many accounts with login attempts in progress"
extern const Error ErrTooManyAccounts;
// "too many login attempts waiting for the account"
extern const Error ErrTooManyAttempts;
// "too many failed login attempts for the account"
extern const Error ErrTooManyFailures;

// What a refusal with ErrTooManyFailures carries: when the account's pause
// ends.
struct AccountPaused final : ErrorDetail {
  explicit AccountPaused(std::chrono::system_clock::time_point at) : until(at) {}
  std::string Message() const override { return ErrTooManyFailures.Message(); }
  std::chrono::system_clock::time_point until;
};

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
  // device: the device token's id the attempt came with, or empty.
  AccountTurn(std::shared_ptr<AccountGate> gate, std::string line, bool inLine, std::string device = {});
  ~AccountTurn();
  AccountTurn(const AccountTurn&) = delete;
  AccountTurn& operator=(const AccountTurn&) = delete;

  // Ends the turn; the line's next attempt starts no earlier than notBefore
  // (after a failure, the hold; after a success, now). failed counts
  // against the attempt's device token and keeps the turn's place in the
  // account's budget, which is given back otherwise (also when the turn
  // goes without End). Only the first call counts.
  void End(std::chrono::steady_clock::time_point notBefore, bool failed = false);
  bool InLine() const { return inLine_; }
  // Whether the attempt took its device token's own line.
  bool ByDevice() const { return !device_.empty(); }

 private:
  friend class AccountGate;
  std::shared_ptr<AccountGate> gate_;
  std::string line_;
  bool inLine_;
  bool ended_ = false;
  std::string device_;
  bool noted_ = false;
  // The check's place in the budget of account_, or none.
  std::unique_ptr<PasswordBudget::Place> place_;
  std::string account_;
  // Keeps the place for a failed check, else gives it back.
  void settle(bool failed);
};

struct AccountGateLimits {
  // Lines held at one time, over all addresses.
  size_t maxLines = 65536;
  // Lines one address holds at one time, so that one address with many
  // made-up names cannot fill the gate for everyone.
  size_t maxLinesPerSource = 128;
  // Attempts waiting in one line behind the one whose turn it is.
  size_t maxWaiting = 8;
  // Failures in a row after which a device token's attempts lose their own
  // line for deviceLockout and queue at their address like anyone's.
  int maxDeviceFailures = 10;
  std::chrono::seconds deviceLockout{900};
  // Failed checks of one account in any accountWindow, counting those in
  // progress, past which attempts without a device token are refused.
  // Names no user holds are counted in memory, at most maxLines of them.
  int accountFailures = 100;
  std::chrono::milliseconds accountWindow{std::chrono::hours(1)};
  // A source's refusals make one episode, reported once this long after
  // its last refusal.
  std::chrono::milliseconds episodeQuiet{10000};
};

// Where the attempts refused unchecked are told.
struct GateReports {
  // One warning per episode of refusals from one source, with their count.
  std::shared_ptr<zqlog::Logger> logger;
  // Each refusal, by reason: "too_many_accounts", "too_many_attempts" or
  // "too_many_failures".
  std::function<void(std::string_view reason)> refused;
};

// Where an attempt comes from.
struct AttemptOrigin {
  // The client's address as the server believes it (util::ClientAddress);
  // empty: the request's peer.
  std::string_view address = {};
  // The id of a valid device token for the account (DeviceTokens::Find),
  // or empty.
  std::string_view device = {};
};

class AccountGate : public std::enable_shared_from_this<AccountGate> {
 public:
  AccountGate(AccountGateLimits limits, GateReports reports, std::shared_ptr<store::Store> budgets = nullptr);

  // The turn of r's attempt at the account of username (names compared
  // ignoring case, as logins look them up) in the line of r's address.
  // When the line is free, the turn at once. Otherwise w's exchange is
  // requeued, a ticket is left in r.Resume and null is returned: the caller
  // returns without writing, and when the turn comes the handler runs
  // again, this call then returning the turn.
  // A turn in line takes a place in the account's budget for its check,
  // unless it came with a trusted device token. A credential (the whole
  // presented value) whose last check for the account passed takes a turn
  // outside the line, and no place, when its line is idle and the budget is
  // not spent, so repeated logins with the right password run side by
  // side; while the line has an attempt or a hold it waits like any other,
  // or a guess sent along with others would be answered ahead of them.
  // With a device token the line is the token's own, bounded apart from
  // the address lines, until the token has maxDeviceFailures failures in a
  // row; it is then ignored for deviceLockout.
  // Refused, with nothing requeued, counted and logged: ErrTooManyAttempts
  // when the line has maxWaiting attempts waiting; ErrTooManyAccounts when
  // a new line would pass maxLines or the address's maxLinesPerSource;
  // ErrTooManyFailures with AccountPaused, for an attempt without a trusted
  // device token, when the account's budget is spent: no credential is
  // compared then. The budget's store failures are returned as they are.
  [[nodiscard]] Result<std::shared_ptr<AccountTurn>> Enter(std::string_view username, std::string_view credential,
                                                           http::ResponseWriter& w, http::Request& r,
                                                           AttemptOrigin from = {});

  // Notes that credential passed for the account. Only a keyed digest is
  // kept. Forget drops the account's entry after a failure.
  void RememberGood(std::string_view username, std::string_view credential);
  void Forget(std::string_view username);
  // Whether a client at address that keeps no cookies is due a device
  // token for the account after a sign-in with credential: only the first
  // time, so that it is not sent one with every request. Only a keyed
  // digest is kept.
  bool FirstTokenFor(std::string_view username, std::string_view credential, std::string_view address);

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
    // Empty for a device token's line.
    std::string source;
    // The attempt whose turn it is, running or woken; null when none.
    const AccountTurn* holder = nullptr;
    // The previous attempt's hold ends.
    Clock::time_point freeAt{};
    // Each has its exchange requeued; never empty without a holder.
    std::deque<Waiter> waiting;
  };
  using Lines = std::unordered_map<std::string, Line>;

  struct Device {
    int failures = 0;
    Clock::time_point lockedUntil{};
  };
  struct Episode {
    // By reason: too many accounts, too many attempts, too many failures.
    std::array<int64_t, 3> counts{};
    Clock::time_point last{};
  };
  using SystemTime = std::chrono::system_clock::time_point;

  // Called by the turn's End and destructor.
  void end(const AccountTurn* turn, const std::string& line, Clock::time_point notBefore);
  void noteDevice(const std::string& device, bool failed);
  // turn with a place in its account's budget for its check, unless it came
  // by device token; the refusal when the budget is spent (turn then goes,
  // ending its turn at once). Outside mu_.
  Result<std::shared_ptr<AccountTurn>> charged(std::shared_ptr<AccountTurn> turn, const std::string& account);
  // The refusal of an attempt at an account paused until until, counted
  // and noted. Under mu_.
  Error pausedRefusal(const std::string& account, SystemTime until, Clock::time_point now);
  // When the account's pause ends, as this process last learnt it, or
  // none. Under mu_.
  std::optional<SystemTime> knownPause(const std::string& account);
  void forgetPause(const std::string& account);
  // Whether the token's attempts take its own line now. Under mu_.
  bool deviceTrusted(std::string_view device, Clock::time_point now);
  // Counts a refusal (kReasons' index) of an attempt from address, or for
  // the account when reason is the budget's; under mu_.
  void refused(const std::string& address, int reason, Clock::time_point now);
  // Reports source's episode once it has been quiet, or looks again later.
  void closeEpisode(const std::string& source);
  // Drops the lines whose last hold has passed with nobody waiting.
  void dropIdle(Clock::time_point now);
  void erase(Lines::iterator it);
  Digest digest(std::string_view account, std::string_view credential) const;

  const AccountGateLimits limits_;
  const GateReports reports_;
  std::mutex mu_;
  // By address (or device token) and account name.
  Lines lines_;
  std::unordered_map<std::string, size_t> perSource_;
  size_t deviceLines_ = 0;
  // By token id: the tokens with failures.
  std::unordered_map<std::string, Device> devices_;
  // By source; "" gathers the sources past the bound.
  std::unordered_map<std::string, Episode> episodes_;
  // Lines left without a holder while a hold still ran, in the order they
  // were left; looked at again once that hold has passed.
  std::deque<std::pair<std::string, Clock::time_point>> idleAt_;
  const Digest key_;
  // By account name.
  std::unordered_map<std::string, Digest> good_;
  // Of account, credential and address: the cookie-less clients sent a
  // device token.
  std::set<Digest> tokensSent_;
  const std::shared_ptr<PasswordBudget> budget_;
  // By account name: the pauses the budget told of, so that the attempts
  // during one are refused without asking it again. At most maxLines.
  std::unordered_map<std::string, SystemTime> pauses_;
};

// The process's gate; budgets: where the accounts' budgets are kept (none:
// every name's in this process's memory).
std::shared_ptr<AccountGate> NewAccountGate(AccountGateLimits limits = {}, GateReports reports = {},
                                            std::shared_ptr<store::Store> budgets = nullptr);

}  // namespace halyard::auth::httpauth
