/*
 * Holds the process-wide settings source, under a lock, and the replaceable clock, in atomics.
 */
#include "store/identity_config.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace halyard::store {

namespace {
std::shared_mutex mu;
std::function<IdentitySettings()> settingsSource;
// A test's clock; the flag spares the common path the shared pointer's
// atomic load, which is not lock-free.
std::atomic<bool> clockReplaced{false};
std::atomic<std::shared_ptr<const std::function<TimePoint()>>> clock;

TimePoint readClock() {
  if (clockReplaced.load(std::memory_order_acquire)) {
    if (auto c = clock.load(std::memory_order_acquire)) return (*c)();
  }
  return std::chrono::system_clock::now();
}
}  // namespace

void SetIdentitySettingsSource(std::function<IdentitySettings()> source) {
  std::unique_lock lock(mu);
  settingsSource = std::move(source);
}

IdentitySettings CurrentIdentitySettings() {
  // The source runs under the shared lock, so it must not call SetIdentitySettingsSource, which
  // would wait for that lock forever.
  std::shared_lock lock(mu);
  return settingsSource ? settingsSource() : IdentitySettings{};
}

TimePoint IdentityNow() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(readClock());
}

void SetIdentityClockForTesting(std::function<TimePoint()> c) {
  if (!c) {
    // The flag goes first; a reader that saw it still set finds a null clock and falls back to the
    // system's.
    clockReplaced.store(false, std::memory_order_release);
    clock.store(nullptr, std::memory_order_release);
    return;
  }
  // The clock is stored before the flag, so a reader that sees the flag also sees the clock.
  clock.store(std::make_shared<const std::function<TimePoint()>>(std::move(c)), std::memory_order_release);
  clockReplaced.store(true, std::memory_order_release);
}

}  // namespace halyard::store
