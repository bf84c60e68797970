#include "store/identity_config.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>

namespace halyard::store {

namespace {
std::shared_mutex mu;
std::function<IdentitySettings()> settingsSource;
std::function<TimePoint()> clock;
}  // namespace

void SetIdentitySettingsSource(std::function<IdentitySettings()> source) {
  std::unique_lock lock(mu);
  settingsSource = std::move(source);
}

IdentitySettings CurrentIdentitySettings() {
  std::shared_lock lock(mu);
  return settingsSource ? settingsSource() : IdentitySettings{};
}

TimePoint IdentityNow() {
  TimePoint now;
  {
    std::shared_lock lock(mu);
    now = clock ? clock() : std::chrono::system_clock::now();
  }
  return std::chrono::time_point_cast<std::chrono::microseconds>(now);
}

void SetIdentityClockForTesting(std::function<TimePoint()> c) {
  std::unique_lock lock(mu);
  clock = std::move(c);
}

}  // namespace halyard::store
