/*
 * Take reserves a place before a password check runs, and the destruction of that Place settles it
 * through giveBack, so the caller marks a failure with Spend and otherwise just drops it. The
 * store is asked first when there is one, and the counts in memory serve only names it doesn't
 * know. Those counts, the shared one and the sweep time are guarded by mu_, which is taken after
 * the store has answered.
 */
#include "auth/httpauth/password_budget.h"

#include <algorithm>

#include "store/password_checks.h"
#include "store/store.h"
#include "zqlog/logger.h"

namespace halyard::auth::httpauth {

namespace {

// While the memory's names are all counting, how often a new name looks for
// ones whose window has passed: a flood of names must not make every
// attempt walk them all.
constexpr auto kSweepEvery = std::chrono::seconds(1);

}  // namespace

PasswordBudget::PasswordBudget(std::shared_ptr<store::Store> store, int limit, std::chrono::milliseconds window,
                               size_t maxNames)
    : store_(std::move(store)), limit_(limit), window_(window), maxNames_(maxNames) {}

PasswordBudget::Place::~Place() { budget_->giveBack(*this); }

PasswordBudget::TimePoint PasswordBudget::onSystemClock(Clock::time_point t, Clock::time_point now) {
  // Carries the time left over to the wall clock: a window ending 90 s ahead on the steady clock
  // becomes the system time plus 90 s.
  return std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(t - now);
}

Result<std::variant<std::unique_ptr<PasswordBudget::Place>, PasswordBudget::TimePoint>> PasswordBudget::Take(
    const std::string& account) {
  using Taken = std::variant<std::unique_ptr<Place>, TimePoint>;
  if (store_) {
    HY_TRY_ASSIGN(store::PasswordCheckPlace stored,
                  store::TakePasswordCheck(*store_, account, limit_, Duration(window_)));
    if (stored.Known) {
      if (stored.Paused()) return Taken(stored.PausedUntil);
      // shared_from_this keeps the budget alive until the place is gone, so the budget itself must
      // be owned by a shared_ptr.
      return Taken(std::unique_ptr<Place>(new Place(shared_from_this(), stored.Id, account, false)));
    }
  }
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  bool shared = false;
  Count& c = countOf(account, now, shared);
  // With a limit of 5, 3 failures and 2 checks under way refuse a sixth attempt, even though those
  // two may still pass.
  if (c.failures + c.checking >= limit_) return Taken(onSystemClock(c.windowEnds, now));
  ++c.checking;
  return Taken(std::unique_ptr<Place>(new Place(shared_from_this(), 0, shared ? std::string() : account, shared)));
}

Result<std::optional<PasswordBudget::TimePoint>> PasswordBudget::Paused(const std::string& account) {
  if (store_) {
    HY_TRY_ASSIGN(store::PasswordCheckPlace stored,
                  store::PeekPasswordChecks(*store_, account, limit_, Duration(window_)));
    if (stored.Known) {
      if (stored.Paused()) return std::optional<TimePoint>(stored.PausedUntil);
      return std::optional<TimePoint>();
    }
  }
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  auto it = counts_.find(account);
  // Looks without countOf, so that asking adds no name and renews no window.
  const Count* c = it != counts_.end() ? &it->second : counts_.size() >= maxNames_ ? &shared_ : nullptr;
  if (c == nullptr || c->windowEnds <= now || c->failures + c->checking < limit_) return std::optional<TimePoint>();
  return std::optional<TimePoint>(onSystemClock(c->windowEnds, now));
}

PasswordBudget::Count& PasswordBudget::countOf(const std::string& name, Clock::time_point now, bool& shared) {
  auto it = counts_.find(name);
  if (it == counts_.end() && counts_.size() >= maxNames_ && now >= nextSweep_) {
    nextSweep_ = now + kSweepEvery;
    // Names with a check under way stay, since giveBack must find their count again.
    std::erase_if(counts_, [&](const auto& e) { return e.second.checking == 0 && e.second.windowEnds <= now; });
  }
  Count* c = nullptr;
  if (it != counts_.end()) {
    c = &it->second;
  } else if (counts_.size() < maxNames_) {
    c = &counts_[name];
  } else {
    shared = true;
    c = &shared_;
  }
  // A new Count also enters here, its windowEnds being the clock's epoch. checking is kept,
  // because those places are still to be given back.
  if (c->windowEnds <= now) {
    c->failures = 0;
    c->windowEnds = now + window_;
  }
  return *c;
}

void PasswordBudget::giveBack(const Place& place) {
  if (place.stored_ != 0) {
    // The stored place already counts, so a failure needs no further write.
    if (place.spent_) return;
    if (Status st = store::ReturnPasswordCheck(*store_, place.stored_); !st) {
      // The place then counts as a failure until it leaves the window.
      zqlog::DefaultLogger()->Errorf("Cannot give back the place of a password check: %s", st.error().Message());
    }
    return;
  }
  std::lock_guard lock(mu_);
  Count* c = &shared_;
  Counts::iterator it = counts_.end();
  if (!place.shared_) {
    it = counts_.find(place.name_);
    if (it == counts_.end()) return;
    c = &it->second;
  }
  --c->checking;
  if (place.spent_) ++c->failures;
  // Forgetting a name with nothing counted frees its room under maxNames_; its next check opens a
  // new window.
  if (it != counts_.end() && c->failures == 0 && c->checking == 0) counts_.erase(it);
}

}  // namespace halyard::auth::httpauth
