// Debug regions: extra diagnostic output switched on per numbered area of
// the server, and the region loggers whose debug and trace entries are
// written only while their region is enabled.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zqlog/logger.h"

namespace halyard::zqlog {

// The number of a debug region; 0 means none.
using ProductRegion = int;

// Replaces the table of region names.
void RegisterRegions(std::map<ProductRegion, std::string> regions);
// All registered names / numbers, in no fixed order.
std::vector<std::string> RegionNames();
std::vector<ProductRegion> Regions();
// The number registered under exactly this name, or 0.
ProductRegion RegionByName(std::string_view name);
// The registered name, or "" for an unregistered number.
std::string RegionName(ProductRegion region);

// Enables exactly the given regions (0 skipped), announcing each at info
// through the default logger; every other region is disabled.
void InitDebugLogs(const std::vector<ProductRegion>& regions);
// Unregistered numbers are accepted.
void Enable(ProductRegion region);
void Disable(ProductRegion region);

namespace internal {
// Mirror of the enabled flags of regions 0..127, written under the registry
// lock, so that a disabled debug call costs one atomic load.
inline constinit std::atomic<uint64_t> enabledBits[2] = {0, 0};
bool enabledSlow(ProductRegion region);
}  // namespace internal

inline bool Enabled(ProductRegion region) {
  auto r = static_cast<unsigned>(region);
  if (r < 128) return ((internal::enabledBits[r >> 6].load(std::memory_order_relaxed) >> (r & 63)) & 1) != 0;
  return internal::enabledSlow(region);
}

// A logger for one region: Debugf, DebugfCtx and Tracef are written only
// while the region is enabled (and the level admits them); everything else
// goes straight to the base logger.
class DebugLogger {
 public:
  DebugLogger(std::shared_ptr<Logger> base, ProductRegion region) : logger_(std::move(base)), region_(region) {}

  bool Enabled() const { return zqlog::Enabled(region_); }
  ProductRegion Region() const { return region_; }
  const std::shared_ptr<Logger>& Base() const { return logger_; }

  template <class... Args>
  void Debugf(std::string_view format, const Args&... args) const {
    if (Enabled()) logger_->Debugf(format, args...);
  }
  template <class... Args>
  void DebugfCtx(const Context& ctx, std::string_view format, const Args&... args) const {
    if (Enabled()) logger_->DebugfCtx(ctx, format, args...);
  }
  template <class... Args>
  void Tracef(std::string_view format, const Args&... args) const {
    if (Enabled()) logger_->Tracef(format, args...);
  }

  // The same region over the base logger with fields added.
  std::shared_ptr<DebugLogger> WithFields(const Fields& fields) const;
  // The same region with the field sub_region set to name.
  std::shared_ptr<DebugLogger> WithSubRegion(std::string_view name) const;
  // A plain Logger with the field: no longer gated by the region.
  std::shared_ptr<Logger> WithField(std::string name, Value value) const {
    return logger_->WithField(std::move(name), std::move(value));
  }

  template <class... Args>
  void Infof(std::string_view format, const Args&... args) const {
    logger_->Infof(format, args...);
  }
  template <class... Args>
  void Warnf(std::string_view format, const Args&... args) const {
    logger_->Warnf(format, args...);
  }
  template <class... Args>
  void Errorf(std::string_view format, const Args&... args) const {
    logger_->Errorf(format, args...);
  }
  template <class... Args>
  void Logf(std::string_view format, const Args&... args) const {
    logger_->Logf(format, args...);
  }
  template <class... Args>
  void InfofCtx(const Context& ctx, std::string_view format, const Args&... args) const {
    logger_->InfofCtx(ctx, format, args...);
  }
  template <class... Args>
  void WarnfCtx(const Context& ctx, std::string_view format, const Args&... args) const {
    logger_->WarnfCtx(ctx, format, args...);
  }
  template <class... Args>
  void ErrorfCtx(const Context& ctx, std::string_view format, const Args&... args) const {
    logger_->ErrorfCtx(ctx, format, args...);
  }
  template <class... Args>
  [[noreturn]] void Fatal(const Args&... args) const {
    logger_->Fatal(args...);
  }
  template <class... Args>
  [[noreturn]] void Fatalf(std::string_view format, const Args&... args) const {
    logger_->Fatalf(format, args...);
  }
  template <class... Args>
  [[noreturn]] void Panicf(std::string_view format, const Args&... args) const {
    logger_->Panicf(format, args...);
  }
  void SetLevel(const LogLevel& level) const { logger_->SetLevel(level); }
  void SetFormatter(const OutputFormat& format) const { logger_->SetFormatter(format); }
  void SetOutput(std::vector<std::shared_ptr<io::Writer>> writers) const { logger_->SetOutput(std::move(writers)); }

 private:
  std::shared_ptr<Logger> logger_;
  ProductRegion region_;
};

// A region logger over the default logger with the field region set to the
// region's registered name ("" when unregistered).
std::shared_ptr<DebugLogger> NewDebugLogger(ProductRegion region);

// Binds an operation of a region logger as a print callback; debug and
// trace stay gated by the region.
PrintFunc BindPrintf(std::shared_ptr<const DebugLogger> logger, Level level);

}  // namespace halyard::zqlog
