/*
 * Grows list settings by one entry per parsed text. Names are first resolved to their canonical
 * form and only then compared with the entries present, so "Config" after "config" adds nothing.
 * The failure rules differ: a bad transport empties its list, while a bad debug region or mode
 * returns before the list is touched.
 */
#include "config/kinds_lists.h"

#include <algorithm>

#include "config/internal/kind_text.h"
#include "config/kinds_enum.h"
#include "util/text_helpers.h"

namespace halyard::config {

namespace {

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// Compares exactly, so callers must pass the canonical spelling. A repeated value keeps its first
// position.
void appendOnce(std::vector<std::string>& items, std::string value) {
  if (std::find(items.begin(), items.end(), value) == items.end()) items.push_back(std::move(value));
}

}  // namespace

Status DisabledProtocolsType::UnmarshalText(std::string_view text) {
  // Trimming comes before the lookup, so the error quotes the trimmed text. The
  // default-constructed argument serves to select the type whose value lists are searched.
  auto canon = CaseInsensitiveValueInEnum(util::TrimSpace(text), DisabledProtocolsType{});
  if (!canon) {
    items_.clear();
    return Unexpected(canon.error());
  }
  appendOnce(items_, std::move(*canon));
  return Ok();
}

std::string DisabledProtocolsType::String() const { return join(items_, ","); }

DisabledProtocolsType DefaultDisabledProtocols() {
  return DisabledProtocolsType(DisabledProtocolsType::EnumerateInternal());
}

Status DebugLogType::UnmarshalText(std::string_view text) {
  // Returns the error from here on failure, before items_ changes.
  HY_TRY_ASSIGN(std::string canon, CaseInsensitiveValueInEnum(text, DebugLogType{}));
  appendOnce(items_, std::move(canon));
  return Ok();
}

std::string DebugLogType::String() const { return join(items_, " "); }

std::vector<zqlog::ProductRegion> DebugLogType::DebugRegions() const {
  std::vector<zqlog::ProductRegion> regions;
  regions.reserve(items_.size());
  for (const std::string& name : items_) regions.push_back(zqlog::RegionByName(name));
  return regions;
}

Status AppModeSlice::UnmarshalText(std::string_view text) {
  HY_TRY_ASSIGN(worker::apptypes::AppMode mode, worker::apptypes::AppModeFromString(text));
  // Compares parsed modes rather than text.
  if (!Contains(mode)) modes_.push_back(mode);
  return Ok();
}

std::string AppModeSlice::String() const { return join(Items(), ","); }

std::vector<std::string> AppModeSlice::Items() const {
  std::vector<std::string> names;
  names.reserve(modes_.size());
  for (worker::apptypes::AppMode m : modes_) names.push_back(worker::apptypes::AppModeToString(m));
  return names;
}

bool AppModeSlice::Contains(worker::apptypes::AppMode mode) const {
  return std::find(modes_.begin(), modes_.end(), mode) != modes_.end();
}

}  // namespace halyard::config
