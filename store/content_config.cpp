#include "store/content_config.h"

#include <mutex>
#include <shared_mutex>

namespace halyard::store {

namespace {
std::shared_mutex mu;
std::function<ContentSettings()> settingsSource;
}  // namespace

void SetContentSettingsSource(std::function<ContentSettings()> source) {
  std::unique_lock lock(mu);
  settingsSource = std::move(source);
}

ContentSettings CurrentContentSettings() {
  std::shared_lock lock(mu);
  return settingsSource ? settingsSource() : ContentSettings{};
}

}  // namespace halyard::store
