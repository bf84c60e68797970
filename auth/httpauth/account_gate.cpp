#include "auth/httpauth/account_gate.h"

#include <sodium.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "store/user_search.h"
#include "util/fmt.h"
#include "util/peer_address.h"
#include "util/timer_service.h"

namespace halyard::auth::httpauth {

const Error ErrTooManyAccounts = errors::New("too many accounts with login attempts in progress");
const Error ErrTooManyAttempts = errors::New("too many login attempts waiting for the account");
const Error ErrTooManyFailures = errors::New("too many failed login attempts for the account");

std::string LoginSource(std::string_view remoteAddr) {
  std::string host = util::PeerHost(remoteAddr);
  int family = 0;
  std::array<unsigned char, 16> bytes;
  if (!util::ParseIP(host, family, bytes)) return host;
  if (family == AF_INET6) std::fill(bytes.begin() + 8, bytes.end(), 0);
  char text[INET6_ADDRSTRLEN];
  if (::inet_ntop(family, bytes.data(), text, sizeof text) == nullptr) return host;
  return family == AF_INET6 ? std::string(text) + "/64" : std::string(text);
}

AccountTurn::AccountTurn(std::shared_ptr<AccountGate> gate, std::string line, bool inLine, std::string device)
    : gate_(std::move(gate)), line_(std::move(line)), inLine_(inLine), ended_(!inLine), device_(std::move(device)) {}

// An attempt that ends unchecked (its client gone) gives its place in the
// budget back.
AccountTurn::~AccountTurn() {
  settle(false);
  if (!ended_) gate_->end(this, line_, std::chrono::steady_clock::now());
}

void AccountTurn::settle(bool failed) {
  if (!place_) return;
  if (failed) {
    place_->Spend();
  } else {
    // A place given back may end a pause this process knows of.
    gate_->forgetPause(account_);
  }
  place_.reset();
}

void AccountTurn::End(std::chrono::steady_clock::time_point notBefore, bool failed) {
  if (!noted_) {
    noted_ = true;
    if (!device_.empty()) gate_->noteDevice(device_, failed);
    settle(failed);
  }
  if (ended_) return;
  ended_ = true;
  gate_->end(this, line_, notBefore);
}

std::shared_ptr<AccountGate> NewAccountGate(AccountGateLimits limits, GateReports reports,
                                            std::shared_ptr<store::Store> budgets) {
  return std::make_shared<AccountGate>(limits, std::move(reports), std::move(budgets));
}

namespace {

// Refusals by reason, as kReasons below lists them.
constexpr int kAccountsReason = 0, kAttemptsReason = 1, kBudgetReason = 2;

// A random key for this process's digests.
std::array<unsigned char, 32> freshKey() {
  if (sodium_init() < 0) std::abort();
  std::array<unsigned char, 32> key{};
  randombytes_buf(key.data(), key.size());
  return key;
}

}  // namespace

AccountGate::AccountGate(AccountGateLimits limits, GateReports reports, std::shared_ptr<store::Store> budgets)
    : limits_(limits),
      reports_(std::move(reports)),
      key_(freshKey()),
      budget_(std::make_shared<PasswordBudget>(std::move(budgets), limits.accountFailures, limits.accountWindow,
                                               limits.maxLines)) {}

AccountGate::Digest AccountGate::digest(std::string_view account, std::string_view credential) const {
  crypto_generichash_state st;
  crypto_generichash_init(&st, key_.data(), key_.size(), 32);
  crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(account.data()), account.size());
  const unsigned char separator = 0;
  crypto_generichash_update(&st, &separator, 1);
  crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(credential.data()), credential.size());
  Digest out{};
  crypto_generichash_final(&st, out.data(), out.size());
  return out;
}

void AccountGate::RememberGood(std::string_view username, std::string_view credential) {
  std::string key = store::LowerUnicode(username);
  const Digest d = digest(key, credential);
  std::lock_guard lock(mu_);
  // Bounded like the turns: past the bound the memory starts again.
  if (good_.size() >= limits_.maxLines && !good_.contains(key)) good_.clear();
  good_[key] = d;
}

void AccountGate::Forget(std::string_view username) {
  std::string key = store::LowerUnicode(username);
  std::lock_guard lock(mu_);
  good_.erase(key);
}

bool AccountGate::FirstTokenFor(std::string_view username, std::string_view credential, std::string_view address) {
  std::string key = store::LowerUnicode(username);
  const Digest d = digest(key, std::string(credential) + '\n' + LoginSource(address));
  std::lock_guard lock(mu_);
  // Bounded like the turns: past the bound such clients get one more.
  if (tokensSent_.size() >= limits_.maxLines && !tokensSent_.contains(d)) tokensSent_.clear();
  return tokensSent_.insert(d).second;
}

// Wakes are called and turns released only outside the lock: a wake may run
// anything, and a turn's last reference going ends it, which locks again.
// The budget is asked outside it too: it may read and write the store.
Result<std::shared_ptr<AccountTurn>> AccountGate::Enter(std::string_view username, std::string_view credential,
                                                        http::ResponseWriter& w, http::Request& r, AttemptOrigin from) {
  const std::string account = store::LowerUnicode(username);
  const std::string address = LoginSource(from.address.empty() ? std::string_view(r.RemoteAddr) : from.address);
  std::optional<Digest> presented;
  if (!credential.empty()) presented = digest(account, credential);
  std::shared_ptr<void> replaced;
  std::shared_ptr<AccountTurn> turn;
  bool granted = false;
  http::ResponseWriter::Wake wake;
  Clock::time_point wakeAt;
  std::vector<Waiter> gone;
  // Past the budget no credential is compared with the one that passed
  // last, or the comparison would tell a guess that is right: where it
  // would decide, the budget is asked first and the gate looked at again.
  bool budgetOpen = false;
  for (;;) {
    std::unique_lock lock(mu_);
    const auto now = Clock::now();
    dropIdle(now);
    const bool byDevice = !from.device.empty() && deviceTrusted(from.device, now);
    // A device line's source is empty: it counts against no address. No
    // address text holds a newline or a space.
    const std::string source = byDevice ? std::string() : address;
    const std::string key = (byDevice ? "device " + std::string(from.device) : address) + '\n' + account;
    const std::string device = byDevice ? std::string(from.device) : std::string();
    auto it = lines_.find(key);
    if (it != lines_.end() && r.Resume && it->second.holder == r.Resume.get()) {
      // The run that its turn woke: the ticket is the turn.
      turn = std::static_pointer_cast<AccountTurn>(std::exchange(r.Resume, nullptr));
      granted = true;
      break;
    }
    if (!byDevice) {
      if (auto until = knownPause(account)) return Unexpected(pausedRefusal(account, *until, now));
    }
    const bool idle = it == lines_.end() || (it->second.holder == nullptr && it->second.freeAt <= now);
    auto good = presented && idle ? good_.find(account) : good_.end();
    if (good != good_.end() && !byDevice && !budgetOpen) {
      lock.unlock();
      HY_TRY_ASSIGN(std::optional<SystemTime> until, budget_->Paused(account));
      if (until) {
        lock.lock();
        return Unexpected(pausedRefusal(account, *until, Clock::now()));
      }
      budgetOpen = true;
      continue;
    }
    if (good != good_.end() && sodium_memcmp(good->second.data(), presented->data(), presented->size()) == 0) {
      return std::make_shared<AccountTurn>(shared_from_this(), key, false, device);
    }
    if (it == lines_.end()) {
      if (byDevice) {
        // Only a sign-in makes a token, so these lines are bounded apart:
        // a flood of made-up names never fills them.
        if (deviceLines_ >= limits_.maxLines) {
          refused(address, kAccountsReason, now);
          return Unexpected(ErrTooManyAccounts);
        }
        ++deviceLines_;
      } else {
        if (lines_.size() - deviceLines_ >= limits_.maxLines) {
          refused(address, kAccountsReason, now);
          return Unexpected(ErrTooManyAccounts);
        }
        auto held = perSource_.find(source);
        if (held != perSource_.end() && held->second >= limits_.maxLinesPerSource) {
          refused(address, kAccountsReason, now);
          return Unexpected(Errorf("%w from %s", ErrTooManyAccounts, source));
        }
        ++perSource_[source];
      }
      Line fresh;
      fresh.source = source;
      it = lines_.emplace(key, std::move(fresh)).first;
    }
    Line& l = it->second;
    if (l.holder != nullptr) {
      // Waiters whose request is gone hold no place.
      for (auto at = l.waiting.begin(); at != l.waiting.end();) {
        if (at->turn.expired()) {
          gone.push_back(std::move(*at));
          at = l.waiting.erase(at);
        } else {
          ++at;
        }
      }
      if (l.waiting.size() >= limits_.maxWaiting) {
        refused(address, kAttemptsReason, now);
        return Unexpected(ErrTooManyAttempts);
      }
    }
    turn = std::make_shared<AccountTurn>(shared_from_this(), key, true, device);
    if (l.holder == nullptr && l.freeAt <= now) {
      l.holder = turn.get();
      granted = true;
      break;
    }
    // A ticket of another account, left by an earlier step of this request,
    // gives way to this one.
    replaced = std::exchange(r.Resume, turn);
    if (l.holder == nullptr) {
      // Nobody runs, but the last attempt's hold has not passed.
      l.holder = turn.get();
      wake = w.Requeue();
      wakeAt = l.freeAt;
    } else {
      l.waiting.push_back(Waiter{turn, w.Requeue()});
    }
    break;
  }
  if (granted) return charged(std::move(turn), account);
  if (wake) wake(wakeAt);
  return std::shared_ptr<AccountTurn>();
}

Result<std::shared_ptr<AccountTurn>> AccountGate::charged(std::shared_ptr<AccountTurn> turn,
                                                           const std::string& account) {
  if (turn->ByDevice()) return turn;
  {
    std::lock_guard lock(mu_);
    if (auto until = knownPause(account)) return Unexpected(pausedRefusal(account, *until, Clock::now()));
  }
  // Charged last, at the start of the check: an attempt refused before, or
  // waiting its turn, holds no place.
  HY_TRY_ASSIGN(auto taken, budget_->Take(account));
  if (const SystemTime* until = std::get_if<SystemTime>(&taken)) {
    std::lock_guard lock(mu_);
    return Unexpected(pausedRefusal(account, *until, Clock::now()));
  }
  turn->place_ = std::move(std::get<std::unique_ptr<PasswordBudget::Place>>(taken));
  turn->account_ = account;
  return turn;
}

Error AccountGate::pausedRefusal(const std::string& account, SystemTime until, Clock::time_point now) {
  if (!pauses_.contains(account) && pauses_.size() >= limits_.maxLines) {
    const auto at = std::chrono::system_clock::now();
    std::erase_if(pauses_, [&](const auto& p) { return p.second <= at; });
  }
  if (pauses_.contains(account) || pauses_.size() < limits_.maxLines) pauses_[account] = until;
  refused(account, kBudgetReason, now);
  return Error(std::make_shared<const AccountPaused>(until), {ErrTooManyFailures});
}

void AccountGate::forgetPause(const std::string& account) {
  std::lock_guard lock(mu_);
  pauses_.erase(account);
}

std::optional<AccountGate::SystemTime> AccountGate::knownPause(const std::string& account) {
  auto it = pauses_.find(account);
  if (it == pauses_.end()) return std::nullopt;
  if (it->second > std::chrono::system_clock::now()) return it->second;
  pauses_.erase(it);
  return std::nullopt;
}

void AccountGate::end(const AccountTurn* turn, const std::string& line, Clock::time_point notBefore) {
  std::shared_ptr<AccountTurn> next;
  http::ResponseWriter::Wake wake;
  Clock::time_point wakeAt;
  std::vector<Waiter> gone;
  {
    std::lock_guard lock(mu_);
    auto it = lines_.find(line);
    if (it == lines_.end() || it->second.holder != turn) return;
    Line& l = it->second;
    l.holder = nullptr;
    // A turn that ends early (its client gone) leaves the hold before it.
    l.freeAt = std::max(l.freeAt, notBefore);
    while (!l.waiting.empty() && !next) {
      Waiter waiter = std::move(l.waiting.front());
      l.waiting.pop_front();
      // A waiter whose request is gone was never woken and is skipped.
      next = waiter.turn.lock();
      if (next) {
        l.holder = next.get();
        wake = std::move(waiter.wake);
      } else {
        gone.push_back(std::move(waiter));
      }
    }
    wakeAt = l.freeAt;
    if (l.holder == nullptr) {
      const auto now = Clock::now();
      if (l.freeAt <= now) {
        erase(it);
      } else {
        idleAt_.emplace_back(line, l.freeAt);
      }
      dropIdle(now);
    }
  }
  if (wake) wake(wakeAt);
}

void AccountGate::dropIdle(Clock::time_point now) {
  while (!idleAt_.empty() && idleAt_.front().second <= now) {
    auto it = lines_.find(idleAt_.front().first);
    if (it != lines_.end() && it->second.holder == nullptr && it->second.freeAt <= now) erase(it);
    idleAt_.pop_front();
  }
}

void AccountGate::erase(Lines::iterator it) {
  if (it->second.source.empty()) {
    --deviceLines_;
  } else if (auto held = perSource_.find(it->second.source); held != perSource_.end() && --held->second == 0) {
    perSource_.erase(held);
  }
  lines_.erase(it);
}

bool AccountGate::deviceTrusted(std::string_view device, Clock::time_point now) {
  auto it = devices_.find(std::string(device));
  if (it == devices_.end()) return true;
  if (it->second.failures < limits_.maxDeviceFailures) return true;
  if (it->second.lockedUntil > now) return false;
  devices_.erase(it);
  return true;
}

void AccountGate::noteDevice(const std::string& device, bool failed) {
  std::lock_guard lock(mu_);
  if (!failed) {
    devices_.erase(device);
    return;
  }
  if (devices_.size() >= limits_.maxLines && !devices_.contains(device)) {
    // Only lockouts that have run out go: dropping any other count would
    // let someone with many tokens of his own reset another's. While the
    // bound is full of live lockouts (maxDeviceFailures checks each within
    // deviceLockout) a new token is not counted.
    const auto now = Clock::now();
    std::erase_if(devices_, [&](const auto& d) {
      return d.second.failures >= limits_.maxDeviceFailures && d.second.lockedUntil <= now;
    });
    if (devices_.size() >= limits_.maxLines) return;
  }
  Device& d = devices_[device];
  if (++d.failures == limits_.maxDeviceFailures) d.lockedUntil = Clock::now() + limits_.deviceLockout;
}

namespace {

constexpr std::string_view kReasons[] = {"too_many_accounts", "too_many_attempts", "too_many_failures"};
// An account's episode is kept under its name after a newline, which no
// address text holds.
constexpr char kAccountEpisode = '\n';
constexpr size_t kMaxEpisodes = 4096;

}  // namespace

void AccountGate::refused(const std::string& address, int reason, Clock::time_point now) {
  if (reports_.refused) reports_.refused(kReasons[reason]);
  if (!reports_.logger) return;
  const std::string kind = reason == kBudgetReason ? std::string(1, kAccountEpisode) : std::string();
  std::string at = kind + address;
  if (!episodes_.contains(at) && episodes_.size() >= kMaxEpisodes) at = kind;
  auto [it, fresh] = episodes_.try_emplace(at);
  ++it->second.counts[reason];
  it->second.last = now;
  if (!fresh) return;
  std::weak_ptr<AccountGate> self = weak_from_this();
  util::Timers().After(Duration(limits_.episodeQuiet), [self, at] {
    if (auto gate = self.lock()) gate->closeEpisode(at);
  });
}

void AccountGate::closeEpisode(const std::string& source) {
  Episode done;
  {
    std::lock_guard lock(mu_);
    auto it = episodes_.find(source);
    if (it == episodes_.end()) return;
    const auto quietAt = it->second.last + limits_.episodeQuiet;
    if (const auto now = Clock::now(); quietAt > now) {
      std::weak_ptr<AccountGate> self = weak_from_this();
      util::Timers().After(Duration(quietAt - now), [self, source] {
        if (auto gate = self.lock()) gate->closeEpisode(source);
      });
      return;
    }
    done = it->second;
    episodes_.erase(it);
  }
  if (!source.empty() && source.front() == kAccountEpisode) {
    const std::string account = source.substr(1);
    reports_.logger->Warnf("Refused unchecked login attempts for %s: %d (%d failed attempts within %s)",
                           account.empty() ? std::string("other accounts") : Sprintf("account %q", account),
                           done.counts[kBudgetReason], limits_.accountFailures,
                           DurationString(Duration(limits_.accountWindow)));
    return;
  }
  std::string why;
  if (done.counts[0] > 0) why = Sprintf("%d with too many accounts in progress", done.counts[0]);
  if (done.counts[1] > 0) {
    if (!why.empty()) why += ", ";
    why += Sprintf("%d with too many attempts waiting for one account", done.counts[1]);
  }
  reports_.logger->Warnf("Refused unchecked login attempts from %s: %d (%s)",
                         source.empty() ? "other addresses" : source, done.counts[0] + done.counts[1], why);
}

size_t AccountGate::Size() {
  std::lock_guard lock(mu_);
  return lines_.size();
}

}  // namespace halyard::auth::httpauth
