// List setting kinds whose entries are enumerated values: each occurrence in
// a file, an environment piece or a flag adds one entry, never twice.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"
#include "worker/apptypes/app_mode.h"
#include "zqlog/debug_logger.h"

namespace halyard::config {

// Browser transports switched off on the SockJS client. Entries are trimmed,
// matched ignoring case and appended in their canonical spelling; a failed
// entry empties the whole list.
class DisabledProtocolsType {
 public:
  static constexpr std::string_view kTypeName = "DisabledProtocolsType";
  DisabledProtocolsType() = default;
  explicit DisabledProtocolsType(std::vector<std::string> items) : items_(std::move(items)) {}

  // The transports that may be switched off.
  static std::vector<std::string> Enumerate() {
    return {"websocket",       "xhr-streaming", "eventsource",        "iframe-eventsource",
            "iframe-htmlfile", "xhr-polling",   "iframe-xhr-polling", "jsonp-polling"};
  }
  // The transports that are off by default.
  static std::vector<std::string> EnumerateInternal() { return {"htmlfile", "xdr-streaming", "xdr-polling"}; }

  [[nodiscard]] Status UnmarshalText(std::string_view text);
  [[nodiscard]] Status Set(std::string_view text) { return UnmarshalText(text); }
  // The entries joined by ",".
  std::string String() const;
  std::vector<std::string> Items() const { return items_; }
  const std::vector<std::string>& Get() const { return items_; }
  void Clear() { items_.clear(); }
  friend bool operator==(const DisabledProtocolsType&, const DisabledProtocolsType&) = default;

 private:
  std::vector<std::string> items_;
};

// The default list: the three internal transports, in that order.
DisabledProtocolsType DefaultDisabledProtocols();

// Debug regions switched on by name. Entries are matched untrimmed against
// the registered region names; a failed entry leaves the list as it was.
class DebugLogType {
 public:
  static constexpr std::string_view kTypeName = "DebugLogType";
  DebugLogType() = default;
  explicit DebugLogType(std::vector<std::string> items) : items_(std::move(items)) {}

  // Every registered region name, in the registry's order.
  static std::vector<std::string> EnumerateInternal() { return zqlog::RegionNames(); }

  [[nodiscard]] Status UnmarshalText(std::string_view text);
  [[nodiscard]] Status Set(std::string_view text) { return UnmarshalText(text); }
  // The entries joined by one space.
  std::string String() const;
  std::vector<std::string> Items() const { return items_; }
  const std::vector<std::string>& Get() const { return items_; }
  void Clear() { items_.clear(); }
  // The region number of every entry in list order; 0 for a name that is
  // no longer registered.
  std::vector<zqlog::ProductRegion> DebugRegions() const;
  friend bool operator==(const DebugLogType&, const DebugLogType&) = default;

 private:
  std::vector<std::string> items_;
};

// Content modes, by their exact names; a failed entry leaves the list as it
// was.
class AppModeSlice {
 public:
  AppModeSlice() = default;
  explicit AppModeSlice(std::vector<worker::apptypes::AppMode> modes) : modes_(std::move(modes)) {}

  [[nodiscard]] Status UnmarshalText(std::string_view text);
  [[nodiscard]] Status Set(std::string_view text) { return UnmarshalText(text); }
  // The mode names joined by ",".
  std::string String() const;
  // The mode names in list order.
  std::vector<std::string> Items() const;
  const std::vector<worker::apptypes::AppMode>& Get() const { return modes_; }
  void Clear() { modes_.clear(); }
  bool Contains(worker::apptypes::AppMode mode) const;
  friend bool operator==(const AppModeSlice&, const AppModeSlice&) = default;

 private:
  std::vector<worker::apptypes::AppMode> modes_;
};

}  // namespace halyard::config
