// The events of the live-metrics bus: deltas from content workers, monitor
// snapshots and reset states of sources, closes and stall probes. Events
// are immutable and travel as std::shared_ptr<const Event>; consumers test
// the dynamic type (dynamic_cast) to find the kind they handle.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/value.h"
#include "worker/apptypes/app_mode.h"

namespace halyard::metrics::events {

using Time = std::chrono::system_clock::time_point;
using worker::apptypes::AppMode;

// Classes of events: one of the constants below, which outlive every event.
using EventClass = std::string_view;
inline constexpr std::string_view ClassDelta = "DLT";
inline constexpr std::string_view ClassReset = "RST";
inline constexpr std::string_view ClassMonitor = "MON";
inline constexpr std::string_view ClassClose = "CLS";
inline constexpr std::string_view ClassStall = "HCF";

// Kinds of sources.
using EventSourceType = std::string;
inline constexpr std::string_view SourceWorker = "worker";
inline constexpr std::string_view SourceReport = "report";
inline constexpr std::string_view SourceContent = "content";
inline constexpr std::string_view SourceSystem = "system";
inline constexpr std::string_view SourceCPU = "cpu";
inline constexpr std::string_view SourceStallDetector = "stall-detector";

// Who an event is about; the key of the bus's caches.
struct EventSource {
  EventSourceType SESType;
  std::string SESId;

  const std::string& Id() const { return SESId; }
  const std::string& Type() const { return SESType; }
  friend bool operator==(const EventSource&, const EventSource&) = default;
  friend auto operator<=>(const EventSource&, const EventSource&) = default;
};

// {"id":...,"type":...}, the id first.
std::string MarshalEventSource(const EventSource& s);

// Reads the "type" and "id" keys of a JSON object; other keys are ignored and a
// missing one reads as empty. Text that is not such an object is an error.
[[nodiscard]] Result<EventSource> UnmarshalEventSource(std::string_view json);

class AppDeltaEvent;
class ResetEvent;

class Event {
 public:
  virtual ~Event() = default;
  // The event as one of the kinds the bus looks for on every event, or
  // null: a dynamic_cast through the virtual bases costs hundreds of
  // instructions, and each event meets one at every level of the bus.
  virtual const AppDeltaEvent* AsAppDelta() const { return nullptr; }
  virtual const ResetEvent* AsReset() const { return nullptr; }
  virtual EventClass GetClass() const = 0;
  virtual EventSource GetSource() const = 0;
  virtual Time GetTime() const = 0;
  // The JSON form of the event.
  virtual std::string JSON() const = 0;
  // Every field with its name, as %+v prints a record.
  virtual std::string Fields() const = 0;
};

using EventPtr = std::shared_ptr<const Event>;

// Deltas about one content item.
class AppDeltaEvent : public virtual Event {
 public:
  const AppDeltaEvent* AsAppDelta() const override { return this; }
  virtual int64_t AppId() const = 0;
  virtual AppMode GetAppMode() const = 0;
};

// The whole current state of a source.
class ResetEvent : public virtual Event {
 public:
  const ResetEvent* AsReset() const override { return this; }
  virtual const Value& GetState() const = 0;
  // The source without a copy: every bus an event passes caches it by source.
  virtual const EventSource& SourceRef() const = 0;
};

// A delta: something happened to a source.
class BaseEvent : public virtual Event {
 public:
  BaseEvent(std::string type, EventSource source);
  // The kinds below build each member once, from their arguments, rather
  // than moving it down their chain of constructors; a producer's events
  // share its source.
  BaseEvent(Time t, std::string_view type, std::shared_ptr<const EventSource> source);
  EventClass GetClass() const override { return Class; }
  EventSource GetSource() const override { return *Source; }
  Time GetTime() const override { return EventTime; }
  std::string JSON() const override;
  std::string Fields() const override;

  Time EventTime;
  std::shared_ptr<const EventSource> Source;  // never null
  std::string Type;
  EventClass Class;  // one of the constants

 protected:
  // The members after Class, each ",\"key\":value", for JSON().
  virtual std::string extraJSON() const { return {}; }
  // The members after Class, each " Name:value", for Fields().
  virtual std::string extraFields() const { return {}; }
};

class BaseAppEvent : public BaseEvent, public AppDeltaEvent {
 public:
  BaseAppEvent(std::string type, EventSource source, int64_t app, AppMode mode);
  BaseAppEvent(Time t, std::string_view type, std::shared_ptr<const EventSource> source, int64_t app, AppMode mode);
  int64_t AppId() const override { return App; }
  AppMode GetAppMode() const override { return Mode; }

  int64_t App;
  AppMode Mode;

 protected:
  std::string extraJSON() const override;
  std::string extraFields() const override;
};

class ReportHitEvent final : public BaseAppEvent {
 public:
  ReportHitEvent(EventSource source, int64_t app, AppMode mode);
};

class WorkerReadyEvent final : public BaseAppEvent {
 public:
  WorkerReadyEvent(EventSource source, int64_t app, AppMode mode);
};

class AppProcessEvent : public BaseAppEvent {
 public:
  AppProcessEvent(std::string_view type, EventSource source, int pid, int64_t app, AppMode mode);
  int PID;

 protected:
  std::string extraJSON() const override;
  std::string extraFields() const override;
};

class WorkerLaunchEvent final : public AppProcessEvent {
 public:
  WorkerLaunchEvent(EventSource source, int pid, int64_t app, AppMode mode);
};
class BriscaLaunchEvent final : public AppProcessEvent {
 public:
  BriscaLaunchEvent(EventSource source, int pid, int64_t app, AppMode mode);
};
class APILaunchEvent final : public AppProcessEvent {
 public:
  APILaunchEvent(EventSource source, int pid, int64_t app, AppMode mode);
};

class WorkerExitEvent final : public AppProcessEvent {
 public:
  WorkerExitEvent(EventSource source, int pid, bool expected, int64_t app, AppMode mode);
  bool Expected;

 protected:
  std::string extraJSON() const override;
  std::string extraFields() const override;
};
class BriscaExitEvent final : public AppProcessEvent {
 public:
  BriscaExitEvent(EventSource source, int pid, int64_t app, AppMode mode);
};
class APIExitEvent final : public AppProcessEvent {
 public:
  APIExitEvent(EventSource source, int pid, int64_t app, AppMode mode);
};

// A worker acquired or released for a connection of ConnType, at t.
class WorkerConnEvent : public BaseAppEvent {
 public:
  WorkerConnEvent(Time t, std::string_view type, std::shared_ptr<const EventSource> source, std::string_view connType,
                  int64_t app, AppMode mode);
  std::string ConnType;

 protected:
  std::string extraJSON() const override;
  std::string extraFields() const override;
};
class WorkerAcquireEvent final : public WorkerConnEvent {
 public:
  WorkerAcquireEvent(std::shared_ptr<const EventSource> source, std::string_view connType, int64_t app, AppMode mode,
                     Time t = std::chrono::system_clock::now());
};
class WorkerReleaseEvent final : public WorkerConnEvent {
 public:
  WorkerReleaseEvent(std::shared_ptr<const EventSource> source, std::string_view connType, int64_t app, AppMode mode,
                     Time t = std::chrono::system_clock::now());
};

class WorkerLatencyEvent final : public BaseAppEvent {
 public:
  WorkerLatencyEvent(EventSource source, std::vector<int64_t> latencies, int64_t app, AppMode mode);
  std::vector<int64_t> Latencies;

 protected:
  std::string extraJSON() const override;
  std::string extraFields() const override;
};

struct MonitorData {
  std::string Name;
  double Value = 0;
};

struct MonitorSnapshot {
  std::string Scope;
  std::vector<MonitorData> Data;
  std::string Unit;
  std::string Type;       // "gauge"
  int64_t Timestamp = 0;  // Unix seconds
};

inline constexpr std::string_view SnapshotGauge = "gauge";

MonitorSnapshot NewMonitorSnapshot(std::vector<MonitorData> data, std::string unit, std::string type);

// A set of named measurements of one source. Temporal marks a one-off
// sample that keepers forget after using it once.
class MonitorEvent final : public Event {
 public:
  MonitorEvent(Time t, EventSource source, MonitorSnapshot state, bool temporal);
  EventClass GetClass() const override { return ClassMonitor; }
  EventSource GetSource() const override { return Source; }
  Time GetTime() const override { return EventTime; }
  const MonitorSnapshot& GetState() const { return State; }
  std::string JSON() const override;
  std::string Fields() const override;

  Time EventTime;
  EventSource Source;
  MonitorSnapshot State;
  bool Temporal;
};

class BaseResetEvent final : public ResetEvent {
 public:
  BaseResetEvent(Value state, EventSource source);
  EventClass GetClass() const override { return ClassReset; }
  EventSource GetSource() const override { return Source; }
  const EventSource& SourceRef() const override { return Source; }
  Time GetTime() const override { return EventTime; }
  const Value& GetState() const override { return State; }
  std::string JSON() const override;
  std::string Fields() const override;

  Time EventTime;
  EventSource Source;
  Value State;
};

// The source is gone; the bus forgets its cached state after delivering it.
class CloseEvent final : public Event {
 public:
  explicit CloseEvent(EventSource source);
  EventClass GetClass() const override { return ClassClose; }
  EventSource GetSource() const override { return Source; }
  Time GetTime() const override { return EventTime; }
  std::string JSON() const override;
  std::string Fields() const override;

  Time EventTime;
  EventSource Source;
};

// The probe of the stall detector.
class StallEvent final : public Event {
 public:
  explicit StallEvent(EventSource source);
  EventClass GetClass() const override { return ClassStall; }
  EventSource GetSource() const override { return Source; }
  Time GetTime() const override { return EventTime; }
  std::string JSON() const override;
  std::string Fields() const override;

  Time EventTime;
  EventSource Source;
};

// Constructors; every event is stamped with the current time.
EventPtr NewEvent(std::string type, EventSource source);
EventPtr NewAppEvent(std::string type, EventSource source, int64_t app, AppMode mode);
EventPtr NewReportHitEvent(EventSource source, int64_t app, AppMode mode);
EventPtr NewWorkerReadyEvent(EventSource source, int64_t app, AppMode mode);
EventPtr NewWorkerLaunchEvent(EventSource source, int pid, int64_t app, AppMode mode);
EventPtr NewBriscaLaunchEvent(EventSource source, int pid, int64_t app, AppMode mode);
EventPtr NewAPILaunchEvent(EventSource source, int pid, int64_t app, AppMode mode);
EventPtr NewWorkerExitEvent(EventSource source, int pid, bool expected, int64_t app, AppMode mode);
EventPtr NewBriscaExitEvent(EventSource source, int pid, int64_t app, AppMode mode);
EventPtr NewAPIExitEvent(EventSource source, int pid, int64_t app, AppMode mode);
EventPtr NewWorkerAcquireEvent(EventSource source, std::string connType, int64_t app, AppMode mode);
EventPtr NewWorkerReleaseEvent(EventSource source, std::string connType, int64_t app, AppMode mode);
EventPtr NewWorkerLatencyEvent(EventSource source, std::vector<int64_t> latencies, int64_t app, AppMode mode);
EventPtr NewCloseEvent(EventSource source);
std::shared_ptr<const BaseResetEvent> NewResetEvent(Value state, EventSource source);
// Scope becomes "<type>-<id>" and Timestamp the current Unix second,
// whatever the caller put there.
std::shared_ptr<const MonitorEvent> NewMonitorEvent(MonitorSnapshot state, EventSource source, bool temporal);

}  // namespace halyard::metrics::events
