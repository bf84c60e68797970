// Settings retired in two stages: deprecated ones are still read, warned
// about and handed on to their successors; removed ones are unknown to the
// reader, and their warnings become guidance instead of failures.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halyard::config {

struct RemovedSetting {
  std::string Name;  // "Section.Key"
  std::string RemovedIn;
  std::string Guidance;
};

// Every removed setting, in table order.
std::span<const RemovedSetting> RemovedSettings();
// The entry for "Section.Key" compared ignoring case, or nullptr.
const RemovedSetting* FindRemovedSetting(std::string_view name);

}  // namespace halyard::config
