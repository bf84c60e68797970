/*
 * Keeps the process-wide table of debug regions and their switches, and builds loggers gated by
 * them. Names and switches live in two maps under one lock. Each switch change also updates an
 * atomic bit for low region numbers, which the inline check in the header reads without locking.
 * Region loggers store only their number and ask for the current state at each gated call, so a
 * switch takes effect on loggers that already exist.
 */
#include "zqlog/debug_logger.h"

#include <mutex>
#include <shared_mutex>

namespace halyard::zqlog {

namespace {

// debugMutex guards both maps and orders the writes to the atomic bits. The maps are independent:
// a region may be enabled without having a name.
struct Registry {
  std::shared_mutex debugMutex;
  std::map<ProductRegion, std::string> debugRegions;
  std::map<ProductRegion, bool> debugEnabled;
};

Registry& registry() {
  // A function-local static is constructed on first use, so the registry also works when called
  // during static initialization elsewhere.
  static Registry r;
  return r;
}

// Called with debugMutex held exclusively.
void mirror(ProductRegion region, bool on) {
  // The cast turns negative numbers into very large ones, so they fail the range check and never
  // index the array.
  auto r = static_cast<unsigned>(region);
  if (r >= 128) return;
  // Region 70, for example, is bit 6 of word 1. The constant has to be 64 bits wide, since the
  // shift can reach 63.
  uint64_t bit = uint64_t{1} << (r & 63);
  if (on) {
    // The atomic update leaves the other 63 regions of the word untouched. Relaxed order suffices
    // because the bit guards no other data.
    internal::enabledBits[r >> 6].fetch_or(bit, std::memory_order_relaxed);
  } else {
    internal::enabledBits[r >> 6].fetch_and(~bit, std::memory_order_relaxed);
  }
}

}  // namespace

namespace internal {
// Answers for numbers outside 0..127, negative ones included. It uses find because operator[]
// could insert, which a shared lock does not permit.
bool enabledSlow(ProductRegion region) {
  Registry& reg = registry();
  std::shared_lock lock(reg.debugMutex);
  auto it = reg.debugEnabled.find(region);
  return it != reg.debugEnabled.end() && it->second;
}
}  // namespace internal

void RegisterRegions(std::map<ProductRegion, std::string> regions) {
  Registry& reg = registry();
  std::unique_lock lock(reg.debugMutex);
  // Switches are left as they are; only the names change.
  reg.debugRegions = std::move(regions);
}

std::vector<std::string> RegionNames() {
  Registry& reg = registry();
  std::shared_lock lock(reg.debugMutex);
  std::vector<std::string> out;
  out.reserve(reg.debugRegions.size());
  for (const auto& [n, name] : reg.debugRegions) out.push_back(name);
  return out;
}

std::vector<ProductRegion> Regions() {
  Registry& reg = registry();
  std::shared_lock lock(reg.debugMutex);
  std::vector<ProductRegion> out;
  out.reserve(reg.debugRegions.size());
  for (const auto& [n, name] : reg.debugRegions) out.push_back(n);
  return out;
}

ProductRegion RegionByName(std::string_view name) {
  Registry& reg = registry();
  std::shared_lock lock(reg.debugMutex);
  // The map is walked in ascending order, so a name registered twice yields the lowest number.
  for (const auto& [n, registered] : reg.debugRegions) {
    if (registered == name) return n;
  }
  return 0;
}

std::string RegionName(ProductRegion region) {
  Registry& reg = registry();
  std::shared_lock lock(reg.debugMutex);
  auto it = reg.debugRegions.find(region);
  return it == reg.debugRegions.end() ? std::string() : it->second;
}

void InitDebugLogs(const std::vector<ProductRegion>& regions) {
  Registry& reg = registry();
  std::unique_lock lock(reg.debugMutex);
  // Bits must be cleared before the map is emptied, as the map is the record of which bits may be
  // set. If 10 was on and the new list is {23}, the bit for 10 would otherwise stay set.
  for (const auto& [n, on] : reg.debugEnabled) mirror(n, false);
  reg.debugEnabled.clear();
  for (ProductRegion r : regions) {
    if (r == 0) continue;
    // A region listed twice is simply set again, but it is announced twice.
    reg.debugEnabled[r] = true;
    mirror(r, true);
    auto it = reg.debugRegions.find(r);
    // The default logger never consults the registry, so logging under the
    // exclusive lock cannot deadlock.
    DefaultLogger()->Infof("Debug logging enabled for area: %s",
                           it == reg.debugRegions.end() ? std::string() : it->second);
  }
}

void Enable(ProductRegion region) {
  Registry& reg = registry();
  std::unique_lock lock(reg.debugMutex);
  reg.debugEnabled[region] = true;
  mirror(region, true);
}

void Disable(ProductRegion region) {
  Registry& reg = registry();
  std::unique_lock lock(reg.debugMutex);
  reg.debugEnabled[region] = false;
  mirror(region, false);
}

// The new logger carries the same region number, so it remains behind the same switch.
std::shared_ptr<DebugLogger> DebugLogger::WithFields(const Fields& fields) const {
  return std::make_shared<DebugLogger>(logger_->WithFields(fields), region_);
}

std::shared_ptr<DebugLogger> DebugLogger::WithSubRegion(std::string_view name) const {
  return std::make_shared<DebugLogger>(logger_->WithField("sub_region", std::string(name)), region_);
}

std::shared_ptr<DebugLogger> NewDebugLogger(ProductRegion region) {
  // The name is looked up once, here. Registering other names later does not alter the field of
  // existing loggers.
  return std::make_shared<DebugLogger>(DefaultLogger()->WithField("region", RegionName(region)), region);
}

PrintFunc BindPrintf(std::shared_ptr<const DebugLogger> logger, Level level) {
  // Has to be bound before logger is moved into the lambda below. Levels other than debug and
  // trace use this ungated callback.
  PrintFunc base = BindPrintf(logger->Base(), level);
  if (level != Level::Debug && level != Level::Trace) return base;
  return PrintFunc([logger = std::move(logger), level](std::string_view format, std::span<const Value> args) {
    // Both conditions are tested on each call, so a callback bound while the region is off starts
    // printing once it is enabled. The captured pointer keeps the region logger alive.
    if (logger->Enabled() && logger->Base()->Admits(level)) logger->Base()->Logv(level, format, args);
  });
}

}  // namespace halyard::zqlog
