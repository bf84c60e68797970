// Each account's budget of failed password checks within a window, past
// which the login gate checks no password of the account: a check takes a
// place before it runs and gives it back when it passes, so failures and
// checks under way both count. The users the store holds keep their places
// there (store/password_checks.h), one budget for every server sharing it
// and over restarts; a name no user holds (made up, or a first sign-in
// through a provider that makes the account then) is counted in this
// process's memory, in fixed windows from its first check, at most maxNames
// of them, past which such names share one budget.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "util/errors.h"

namespace halyard::store {
class Store;
}

namespace halyard::auth::httpauth {

class PasswordBudget : public std::enable_shared_from_this<PasswordBudget> {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // store: none counts every name in memory.
  PasswordBudget(std::shared_ptr<store::Store> store, int limit, std::chrono::milliseconds window, size_t maxNames);

  // The place of one check. It is given back when it goes, unless the check
  // failed (Spend): then it counts until it leaves the window.
  class Place {
   public:
    ~Place();
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    void Spend() { spent_ = true; }

   private:
    friend class PasswordBudget;
    Place(std::shared_ptr<PasswordBudget> budget, int64_t stored, std::string name, bool shared)
        : budget_(std::move(budget)), stored_(stored), name_(std::move(name)), shared_(shared) {}
    std::shared_ptr<PasswordBudget> budget_;
    // The store's place, or 0 for a name counted in memory: under its own
    // name, or in the shared count.
    int64_t stored_;
    std::string name_;
    bool shared_;
    bool spent_ = false;
  };

  // A place for a check of account (a name in lower case), or the time the
  // account's pause ends when its budget is spent. The store's failures are
  // returned as they are.
  [[nodiscard]] Result<std::variant<std::unique_ptr<Place>, TimePoint>> Take(const std::string& account);
  // The time the account's pause ends while its budget is spent, or none;
  // takes no place.
  [[nodiscard]] Result<std::optional<TimePoint>> Paused(const std::string& account);

 private:
  using Clock = std::chrono::steady_clock;
  struct Count {
    int failures = 0;
    int checking = 0;
    Clock::time_point windowEnds{};
  };
  using Counts = std::unordered_map<std::string, Count>;

  // The name's count (the shared one past the bound of names, shared set),
  // started afresh when its window has passed. Under mu_.
  Count& countOf(const std::string& name, Clock::time_point now, bool& shared);
  void giveBack(const Place& place);
  static TimePoint onSystemClock(Clock::time_point t, Clock::time_point now);

  const std::shared_ptr<store::Store> store_;
  const int limit_;
  const std::chrono::milliseconds window_;
  const size_t maxNames_;
  std::mutex mu_;
  Counts counts_;
  Count shared_;
  Clock::time_point nextSweep_{};
};

}  // namespace halyard::auth::httpauth
