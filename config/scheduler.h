// Effective scheduler settings per content mode (the mode's entry with its
// unset fields taken from the server-wide entry) and the bounds every entry
// must respect.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/record_gen.h"
#include "util/errors.h"
#include "worker/apptypes/app_mode.h"

namespace halyard::config {

class Configuration;

// The highest memory request or limit, 8388607 GiB.
inline constexpr int64_t kSchedulerMemoryCeiling = 9007198180999168;

// The mode's entry merged over the server-wide entry, by value; the
// server-wide values alone when the mode has no entry.
SchedulerConfig GetSchedulerSettingsForAppMode(const Configuration& c, std::string_view mode);
// The settings a content item of mode has before its own overrides: the
// entry of the mode's name ("python-dash", ...).
SchedulerConfig GetSchedulerDefaults(const Configuration& c, worker::apptypes::AppMode mode);
// The server-wide (empty-named) entry itself.
SchedulerConfig& GetDefaultSchedulerSettings(Configuration& c);
const SchedulerConfig& GetDefaultSchedulerSettings(const Configuration& c);
// Replaces every entry by a copy of settings as the server-wide one.
void SetDefaultSchedulerSettings(Configuration& c, const SchedulerConfig& settings);

// "%s cannot be greater than %s" (label, boundLabel) when value > bound.
[[nodiscard]] Status enforceUpperBoundInt64(std::string_view label, int64_t value, std::string_view boundLabel, int64_t bound);
// As above; a comparison with not-a-number never fails.
[[nodiscard]] Status enforceUpperBoundFloat64(std::string_view label, double value, std::string_view boundLabel, double bound);

// Checks the entry's own values (unset markers included) against each other
// and the fixed ceilings; labels name "Scheduler.<name>.<Field>".
[[nodiscard]] Status enforceSchedulerBounds(const Configuration& c, const SchedulerConfig& entry, std::string_view name);

}  // namespace halyard::config
