/*
 * Works out the scheduler settings that apply to a content mode and checks the configured entries.
 * Entries live in a map keyed by mode name, with the server-wide one under the empty name. Lookups
 * copy the mode's entry and fill its unset fields from the server-wide entry, leaving the
 * configuration unchanged. The resolve step, by contrast, checks each entry as configured, before
 * any merging, so an entry's limits must be consistent on their own.
 */
#include "config/scheduler.h"

#include "config/configuration.h"
#include "config/defaults.h"
#include "config/resolve_steps.h"
#include "project/project.h"
#include "util/fmt.h"
#include "worker/apptypes/app_mode.h"

namespace halyard::config {

namespace {

// A negative number marks a field as unset, which leaves zero usable as a real value. Durations
// are different: only InvalidDuration counts as unset.
bool unset(int64_t v) { return v < 0; }
bool unset(double v) { return v < 0; }
bool unset(const ByteSize& v) { return v.Get() < 0; }
bool unset(const Duration& v) { return v.Get() == InvalidDuration; }

template <class T>
void fill(T& field, const T& fallback) {
  // If the fallback is unset too, the field stays unset after the merge.
  if (unset(field)) field = fallback;
}

// Every field; a new field must be added here and to the bounds below.
void mergeUnset(SchedulerConfig& e, const SchedulerConfig& d) {
  fill(e.MaxProcesses, d.MaxProcesses);
  fill(e.MinProcesses, d.MinProcesses);
  fill(e.MaxConnsPerProcess, d.MaxConnsPerProcess);
  fill(e.LoadFactor, d.LoadFactor);
  fill(e.InitTimeout, d.InitTimeout);
  fill(e.IdleTimeout, d.IdleTimeout);
  fill(e.TerminationTimeout, d.TerminationTimeout);
  fill(e.MinProcessesLimit, d.MinProcessesLimit);
  fill(e.MaxProcessesLimit, d.MaxProcessesLimit);
  fill(e.ConnectionTimeout, d.ConnectionTimeout);
  fill(e.ReadTimeout, d.ReadTimeout);
  fill(e.MemoryRequest, d.MemoryRequest);
  fill(e.MemoryLimit, d.MemoryLimit);
  fill(e.CPURequest, d.CPURequest);
  fill(e.CPULimit, d.CPULimit);
  fill(e.MaxMemoryRequest, d.MaxMemoryRequest);
  fill(e.MaxMemoryLimit, d.MaxMemoryLimit);
  fill(e.MaxCPURequest, d.MaxCPURequest);
  fill(e.MaxCPULimit, d.MaxCPULimit);
  fill(e.AMDGPULimit, d.AMDGPULimit);
  fill(e.MaxAMDGPULimit, d.MaxAMDGPULimit);
  fill(e.NvidiaGPULimit, d.NvidiaGPULimit);
  fill(e.MaxNvidiaGPULimit, d.MaxNvidiaGPULimit);
}

// Allocated once and never freed, so the reference handed out stays valid until the program ends,
// even during static destruction.
const SchedulerConfig& emptyScheduler() {
  static const SchedulerConfig* empty = new SchedulerConfig();
  return *empty;
}

}  // namespace

SchedulerConfig GetSchedulerDefaults(const Configuration& c, worker::apptypes::AppMode mode) {
  return GetSchedulerSettingsForAppMode(c, worker::apptypes::AppModeToString(mode));
}

SchedulerConfig GetSchedulerSettingsForAppMode(const Configuration& c, std::string_view mode) {
  const SchedulerConfig& defaults = GetDefaultSchedulerSettings(c);
  auto it = c.Scheduler.find(std::string(mode));
  if (it == c.Scheduler.end()) return defaults;
  // Merging works on a copy, so the stored entry keeps its unset markers and follows later changes
  // of the server-wide values. For the empty mode the entry is merged with itself, which changes
  // nothing.
  SchedulerConfig merged = it->second;
  mergeUnset(merged, defaults);
  return merged;
}

// This overload creates the server-wide entry when there is none; the const one below cannot
// insert and returns a shared empty entry instead.
SchedulerConfig& GetDefaultSchedulerSettings(Configuration& c) { return c.Scheduler[""]; }

const SchedulerConfig& GetDefaultSchedulerSettings(const Configuration& c) {
  auto it = c.Scheduler.find("");
  return it == c.Scheduler.end() ? emptyScheduler() : it->second;
}

void SetDefaultSchedulerSettings(Configuration& c, const SchedulerConfig& settings) {
  // The new map is complete before the old one goes, because settings may refer to an entry inside
  // c.Scheduler, as the getter above returns.
  std::map<std::string, SchedulerConfig> fresh;
  fresh.emplace("", settings);
  c.Scheduler = std::move(fresh);
}

Status enforceUpperBoundInt64(std::string_view label, int64_t value, std::string_view boundLabel, int64_t bound) {
  // A value equal to the bound passes.
  if (value > bound) return Unexpected(Errorf("%s cannot be greater than %s", label, boundLabel));
  return Ok();
}

Status enforceUpperBoundFloat64(std::string_view label, double value, std::string_view boundLabel, double bound) {
  if (value > bound) return Unexpected(Errorf("%s cannot be greater than %s", label, boundLabel));
  return Ok();
}

// Stops at the first violated bound, so the order of the checks decides which message is reported
// when several are broken.
Status enforceSchedulerBounds(const Configuration& c, const SchedulerConfig& e, std::string_view name) {
  // The server-wide entry gives "Scheduler.MaxProcesses", an entry "api" gives
  // "Scheduler.api.MaxProcesses".
  const std::string prefix = name.empty() ? "Scheduler." : "Scheduler." + std::string(name) + ".";
  const auto l = [&](std::string_view field) { return prefix + std::string(field); };
  const std::string ceiling = std::to_string(kSchedulerMemoryCeiling);

  // The process counts are compared without a guard, so an unset limit counts as -1: MaxProcesses
  // 5 with MaxProcessesLimit unset fails, while both unset pass, since -1 is not above -1.
  HY_TRY(enforceUpperBoundInt64(l("MinProcessesLimit"), e.MinProcessesLimit, l("MaxProcessesLimit"), e.MaxProcessesLimit));
  HY_TRY(enforceUpperBoundInt64(l("MaxProcesses"), e.MaxProcesses, l("MaxProcessesLimit"), e.MaxProcessesLimit));
  HY_TRY(enforceUpperBoundInt64(l("MinProcesses"), e.MinProcesses, l("MinProcessesLimit"), e.MinProcessesLimit));
  HY_TRY(enforceUpperBoundInt64(l("MinProcesses"), e.MinProcesses, l("MaxProcesses"), e.MaxProcesses));
  // For CPU and memory, a bound of zero or less means there is nothing to compare with, hence the
  // guard here and on the similar checks below.
  if (e.MaxCPULimit > 0) {
    HY_TRY(enforceUpperBoundFloat64(l("MaxCPURequest"), e.MaxCPURequest, l("MaxCPULimit"), e.MaxCPULimit));
  }
  if (e.MaxMemoryLimit.Get() > 0) {
    HY_TRY(enforceUpperBoundInt64(l("MaxMemoryRequest"), e.MaxMemoryRequest.Get(), l("MaxMemoryLimit"),
                                  e.MaxMemoryLimit.Get()));
  }
  if (e.MaxCPURequest > 0) {
    HY_TRY(enforceUpperBoundFloat64(l("CPURequest"), e.CPURequest, l("MaxCPURequest"), e.MaxCPURequest));
  }
  if (e.MaxCPULimit > 0) HY_TRY(enforceUpperBoundFloat64(l("CPULimit"), e.CPULimit, l("MaxCPULimit"), e.MaxCPULimit));
  if (e.MaxMemoryRequest.Get() > 0) {
    HY_TRY(enforceUpperBoundInt64(l("MemoryRequest"), e.MemoryRequest.Get(), l("MaxMemoryRequest"),
                                  e.MaxMemoryRequest.Get()));
  }
  if (e.MaxMemoryLimit.Get() > 0) {
    HY_TRY(enforceUpperBoundInt64(l("MemoryLimit"), e.MemoryLimit.Get(), l("MaxMemoryLimit"), e.MaxMemoryLimit.Get()));
  }
  if (e.CPULimit > 0) HY_TRY(enforceUpperBoundFloat64(l("CPURequest"), e.CPURequest, l("CPULimit"), e.CPULimit));
  if (e.MemoryLimit.Get() > 0) {
    HY_TRY(enforceUpperBoundInt64(l("MemoryRequest"), e.MemoryRequest.Get(), l("MemoryLimit"), e.MemoryLimit.Get()));
  }
  // The GPU checks have no such guard: a limit of 1 needs a maximum of at least 1 in the same
  // entry.
  HY_TRY(enforceUpperBoundInt64(l("AMDGPULimit"), e.AMDGPULimit, l("MaxAMDGPULimit"), e.MaxAMDGPULimit));
  HY_TRY(enforceUpperBoundInt64(l("NvidiaGPULimit"), e.NvidiaGPULimit, l("MaxNvidiaGPULimit"), e.MaxNvidiaGPULimit));
  // The ceiling applies to all four memory fields regardless of the other limits; its label in the
  // message is the number itself.
  HY_TRY(enforceUpperBoundInt64(l("MemoryRequest"), e.MemoryRequest.Get(), ceiling, kSchedulerMemoryCeiling));
  HY_TRY(enforceUpperBoundInt64(l("MemoryLimit"), e.MemoryLimit.Get(), ceiling, kSchedulerMemoryCeiling));
  HY_TRY(enforceUpperBoundInt64(l("MaxMemoryRequest"), e.MaxMemoryRequest.Get(), ceiling, kSchedulerMemoryCeiling));
  HY_TRY(enforceUpperBoundInt64(l("MaxMemoryLimit"), e.MaxMemoryLimit.Get(), ceiling, kSchedulerMemoryCeiling));
  // The grace period is one setting for the whole server, yet it is held against each entry's own
  // TerminationTimeout, in nanoseconds.
  HY_TRY(enforceUpperBoundInt64("Applications.RuntimeSessionGrace", c.Applications.RuntimeSessionGrace.Get().ns,
                                l("TerminationTimeout"), e.TerminationTimeout.Get().ns));
  return Ok();
}

Status resolveSchedulerSettings(Configuration& c) {
  const bool engine = project::EngineEdition();
  for (const auto& [name, entry] : c.Scheduler) {
    // The empty name belongs to the server-wide entry and is no app mode, so it skips the name
    // check.
    if (!name.empty()) HY_TRY(worker::apptypes::AppModeFromString(name));
    HY_TRY(enforceSchedulerBounds(c, entry, name));
    // Only the engine edition may keep processes running at minimum; elsewhere zero and the unset
    // marker pass. The message carries no entry name, unlike those of the bound checks.
    if (!engine && entry.MinProcesses > 0) return Unexpected(errors::New("Scheduler.MinProcesses cannot be greater than 0"));
    // Only an exact zero is refused; an unset -1 passes here and is filled from the server-wide
    // entry on lookup.
    if (entry.MaxConnsPerProcess == 0) return Unexpected(errors::New("Scheduler.MaxConnsPerProcess must be greater than 0"));
  }
  return Ok();
}

}  // namespace halyard::config
