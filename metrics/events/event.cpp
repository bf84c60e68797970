/*
 * Builds the events that travel on the bus and renders each in two forms: JSON text and a one-line
 * record of named fields. Deltas share one frame, written by BaseEvent, and the derived kinds only
 * add their own members through extraJSON and extraFields, each level calling its parent's first.
 * Monitor and reset events write their whole text themselves, while close and stall events, which
 * carry nothing but time and source, share the bare helpers. The New functions at the end wrap the
 * constructors and hand out pointers to const, so an event is complete once it is returned. Source
 * records can also be read back from JSON; events cannot.
 */
#include "metrics/events/event.h"

#include <utility>

#include "util/fmt.h"
#include "util/json.h"
#include "util/nlohmann_json.h"
#include "util/timefmt.h"

namespace halyard::metrics::events {
namespace {

Time now() { return std::chrono::system_clock::now(); }

std::string timeJSON(Time t) { return util::JSONQuote(util::FormatTime(t, util::kRFC3339Nano, true)); }
// The time as a record field prints it.
std::string timeText(Time t) { return util::FormatTime(t, "2006-01-02 15:04:05.999999999 -0700 MST", true); }

// Prints the type before the id, the reverse of the JSON form, and puts both in as they are,
// without quoting or escaping.
std::string sourceFields(const EventSource& s) { return "{SESType:" + s.SESType + " SESId:" + s.SESId + "}"; }

// {"Time":...,"Source":...,"Class":...}: the form of records without keys.
std::string bareJSON(Time t, const EventSource& s, std::string_view cls) {
  // The source goes in unquoted because MarshalEventSource already yields a JSON object. The keys
  // are capitalised here, unlike the lower-case "time", "source" and "class" of the other events,
  // so a reader of the stream has to expect both spellings.
  return "{\"Time\":" + timeJSON(t) + ",\"Source\":" + MarshalEventSource(s) + ",\"Class\":" +
         util::JSONQuote(cls) + "}";
}

std::string bareFields(Time t, const EventSource& s, std::string_view cls) {
  return "{Time:" + timeText(t) + " Source:" + sourceFields(s) + " Class:" + std::string(cls) + "}";
}

}  // namespace

std::string MarshalEventSource(const EventSource& s) {
  return "{\"id\":" + util::JSONQuote(s.SESId) + ",\"type\":" + util::JSONQuote(s.SESType) + "}";
}

// Strict about the kind of a value but lenient about its absence: a null counts as missing. For
// example, {"id":"7","type":null} gives an empty SESType and SESId "7", while {"id":7} is an error
// that names "id".
Result<EventSource> UnmarshalEventSource(std::string_view json) {
  auto parsed = util::ParseJSON(json);
  if (!parsed) return std::unexpected(Errorf("cannot decode event source: %w", parsed.error()));
  const nlohmann::json& j = *parsed;
  if (!j.is_object()) return std::unexpected(Errorf("cannot decode event source: not a JSON object"));
  EventSource out;
  // Pairs each key with the member it fills, so both go through the same checks. "type" is looked
  // at first, so it is the one reported when both have the wrong kind.
  for (auto [key, field] : {std::pair{"type", &out.SESType}, std::pair{"id", &out.SESId}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return std::unexpected(Errorf("cannot decode event source: %q is not a string", key));
    *field = it->get<std::string>();
  }
  return out;
}

// Stamps the event itself and makes a source record of its own. Class can stay a view because
// ClassDelta refers to text that lives as long as the program.
BaseEvent::BaseEvent(std::string type, EventSource source)
    : EventTime(now()),
      Source(std::make_shared<const EventSource>(std::move(source))),
      Type(std::move(type)),
      Class(ClassDelta) {}
// Takes the time and the source record from the caller, so several events can point at one record.
// The source must not be null, since GetSource, JSON and Fields dereference it unchecked.
BaseEvent::BaseEvent(Time t, std::string_view type, std::shared_ptr<const EventSource> source)
    : EventTime(t), Source(std::move(source)), Type(type), Class(ClassDelta) {}

// The virtual extraJSON call sits just before the closing brace, so an override must return either
// nothing or text that starts with its own comma; otherwise the object is malformed.
std::string BaseEvent::JSON() const {
  return "{\"time\":" + timeJSON(EventTime) + ",\"source\":" + MarshalEventSource(*Source) +
         ",\"type\":" + util::JSONQuote(Type) + ",\"class\":" + util::JSONQuote(Class) + extraJSON() + "}";
}

// Same frame as JSON, with extraFields before the brace; here each addition starts with a space
// instead of a comma.
std::string BaseEvent::Fields() const {
  return "{Time:" + timeText(EventTime) + " Source:" + sourceFields(*Source) + " Type:" + Type + " Class:" + std::string(Class) +
         extraFields() + "}";
}

BaseAppEvent::BaseAppEvent(std::string type, EventSource source, int64_t app, AppMode mode)
    : BaseEvent(std::move(type), std::move(source)), App(app), Mode(mode) {}
BaseAppEvent::BaseAppEvent(Time t, std::string_view type, std::shared_ptr<const EventSource> source, int64_t app,
                           AppMode mode)
    : BaseEvent(t, type, std::move(source)), App(app), Mode(mode) {}

// The mode is written as its number, not its name. App 12 with a mode numbered 2 adds
// ,"App":12,"Mode":2 to the frame.
std::string BaseAppEvent::extraJSON() const { return Sprintf(",\"App\":%d,\"Mode\":%d", App, Mode.Number()); }
std::string BaseAppEvent::extraFields() const { return Sprintf(" App:%d Mode:%d", App, Mode.Number()); }

// Calls now() and wraps the source here because the constructor it delegates to takes a finished
// time and a shared record.
ReportHitEvent::ReportHitEvent(EventSource source, int64_t app, AppMode mode)
    : BaseAppEvent(now(), "REPORT_HIT", std::make_shared<const EventSource>(std::move(source)), app, mode) {}
WorkerReadyEvent::WorkerReadyEvent(EventSource source, int64_t app, AppMode mode)
    : BaseAppEvent(now(), "WORKER_READY", std::make_shared<const EventSource>(std::move(source)), app, mode) {}

// Common base of the launch and exit events, which differ in their type text. That text arrives as
// a view and is copied into Type, so it need not outlive the call.
AppProcessEvent::AppProcessEvent(std::string_view type, EventSource source, int pid, int64_t app, AppMode mode)
    : BaseAppEvent(now(), type, std::make_shared<const EventSource>(std::move(source)), app, mode), PID(pid) {}
// Appends to the parent's members, so the order is App, Mode, pid. The key is lower-case here but
// PID in extraFields.
std::string AppProcessEvent::extraJSON() const { return BaseAppEvent::extraJSON() + Sprintf(",\"pid\":%d", PID); }
std::string AppProcessEvent::extraFields() const { return BaseAppEvent::extraFields() + Sprintf(" PID:%d", PID); }

WorkerLaunchEvent::WorkerLaunchEvent(EventSource source, int pid, int64_t app, AppMode mode)
    : AppProcessEvent("WORKER_LAUNCH", std::move(source), pid, app, mode) {}
BriscaLaunchEvent::BriscaLaunchEvent(EventSource source, int pid, int64_t app, AppMode mode)
    : AppProcessEvent("BRISCA_LAUNCH", std::move(source), pid, app, mode) {}
APILaunchEvent::APILaunchEvent(EventSource source, int pid, int64_t app, AppMode mode)
    : AppProcessEvent("API_LAUNCH", std::move(source), pid, app, mode) {}

WorkerExitEvent::WorkerExitEvent(EventSource source, int pid, bool expected, int64_t app, AppMode mode)
    : AppProcessEvent("WORKER_EXIT", std::move(source), pid, app, mode), Expected(expected) {}
// Third level of the chain: app 12, mode number 2, pid 345 and an expected exit give
// ,"App":12,"Mode":2,"pid":345,"Expected":true.
std::string WorkerExitEvent::extraJSON() const {
  return AppProcessEvent::extraJSON() + (Expected ? ",\"Expected\":true" : ",\"Expected\":false");
}
std::string WorkerExitEvent::extraFields() const {
  return AppProcessEvent::extraFields() + (Expected ? " Expected:true" : " Expected:false");
}
// Unlike a worker's exit, this one and the API exit below do not record whether the exit was
// expected.
BriscaExitEvent::BriscaExitEvent(EventSource source, int pid, int64_t app, AppMode mode)
    : AppProcessEvent("BRISCA_EXIT", std::move(source), pid, app, mode) {}
APIExitEvent::APIExitEvent(EventSource source, int pid, int64_t app, AppMode mode)
    : AppProcessEvent("API_EXIT", std::move(source), pid, app, mode) {}

// The time comes from the caller rather than from now(), so an acquire or release can carry the
// moment it happened even if the event is built later.
WorkerConnEvent::WorkerConnEvent(Time t, std::string_view type, std::shared_ptr<const EventSource> source,
                                 std::string_view connType, int64_t app, AppMode mode)
    : BaseAppEvent(t, type, std::move(source), app, mode), ConnType(connType) {}
std::string WorkerConnEvent::extraJSON() const {
  return BaseAppEvent::extraJSON() + ",\"connType\":" + util::JSONQuote(ConnType);
}
std::string WorkerConnEvent::extraFields() const { return BaseAppEvent::extraFields() + " ConnType:" + ConnType; }
WorkerAcquireEvent::WorkerAcquireEvent(std::shared_ptr<const EventSource> source, std::string_view connType,
                                       int64_t app, AppMode mode, Time t)
    : WorkerConnEvent(t, "WORKER_ACQUIRE", std::move(source), connType, app, mode) {}
WorkerReleaseEvent::WorkerReleaseEvent(std::shared_ptr<const EventSource> source, std::string_view connType,
                                       int64_t app, AppMode mode, Time t)
    : WorkerConnEvent(t, "WORKER_RELEASE", std::move(source), connType, app, mode) {}

WorkerLatencyEvent::WorkerLatencyEvent(EventSource source, std::vector<int64_t> latencies, int64_t app,
                                       AppMode mode)
    : BaseAppEvent(now(), "WORKER_LATENCY", std::make_shared<const EventSource>(std::move(source)), app, mode),
      Latencies(std::move(latencies)) {}
// The separator goes before every element but the first, so {5, 8} becomes [5,8] and an empty list
// becomes [].
std::string WorkerLatencyEvent::extraJSON() const {
  std::string out = BaseAppEvent::extraJSON() + ",\"latencies\":[";
  for (size_t i = 0; i < Latencies.size(); i++) out += (i ? "," : "") + std::to_string(Latencies[i]);
  return out + "]";
}
std::string WorkerLatencyEvent::extraFields() const {
  std::string out = BaseAppEvent::extraFields() + " Latencies:[";
  for (size_t i = 0; i < Latencies.size(); i++) out += (i ? " " : "") + std::to_string(Latencies[i]);
  return out + "]";
}

// Leaves Scope empty and Timestamp at 0; NewMonitorEvent fills both in when the snapshot becomes
// an event.
MonitorSnapshot NewMonitorSnapshot(std::vector<MonitorData> data, std::string unit, std::string type) {
  MonitorSnapshot s;
  s.Data = std::move(data);
  s.Unit = std::move(unit);
  s.Type = std::move(type);
  return s;
}

// Stores the snapshot as given. Code that calls this directly instead of NewMonitorEvent must set
// Scope and Timestamp itself.
MonitorEvent::MonitorEvent(Time t, EventSource source, MonitorSnapshot state, bool temporal)
    : EventTime(t), Source(std::move(source)), State(std::move(state)), Temporal(temporal) {}

// Temporal is left out of this form and shows only in Fields, so a JSON reader cannot tell a
// one-off sample from a lasting one. The class is spelled out in the text and has to stay equal to
// ClassMonitor.
std::string MonitorEvent::JSON() const {
  std::string data = "[";
  for (size_t i = 0; i < State.Data.size(); i++) {
    data += (i ? ",{\"name\":" : "{\"name\":") + util::JSONQuote(State.Data[i].Name) +
            ",\"value\":" + util::FormatJSONFloat(State.Data[i].Value) + "}";
  }
  data += "]";
  return "{\"time\":" + timeJSON(EventTime) + ",\"source\":" + MarshalEventSource(Source) + ",\"class\":\"MON\"" +
         ",\"state\":{\"scope\":" + util::JSONQuote(State.Scope) + ",\"data\":" + data +
         ",\"unit\":" + util::JSONQuote(State.Unit) + ",\"type\":" + util::JSONQuote(State.Type) +
         ",\"ts\":" + std::to_string(State.Timestamp) + "}}";
}

std::string MonitorEvent::Fields() const {
  std::string data = "[";
  for (size_t i = 0; i < State.Data.size(); i++) {
    data += Sprintf("%s{Name:%s Value:%v}", i ? " " : "", State.Data[i].Name, State.Data[i].Value);
  }
  data += "]";
  return "{Time:" + timeText(EventTime) + " Source:" + sourceFields(Source) + " Class:MON State:{Scope:" +
         State.Scope + " Data:" + data + " Unit:" + State.Unit + " Type:" + State.Type +
         " Timestamp:" + std::to_string(State.Timestamp) + "} Temporal:" + (Temporal ? "true" : "false") + "}";
}

BaseResetEvent::BaseResetEvent(Value state, EventSource source)
    : EventTime(now()), Source(std::move(source)), State(std::move(state)) {}

// ValueToJSON supplies the state as finished JSON, so it is not quoted again. The literal "RST"
// has to match ClassReset, which GetClass returns.
std::string BaseResetEvent::JSON() const {
  return "{\"time\":" + timeJSON(EventTime) + ",\"source\":" + MarshalEventSource(Source) +
         ",\"class\":\"RST\",\"state\":" + util::ValueToJSON(State) + "}";
}

std::string BaseResetEvent::Fields() const {
  return "{Time:" + timeText(EventTime) + " Source:" + sourceFields(Source) + " Class:RST State:" +
         Sprintf("%v", State) + "}";
}

CloseEvent::CloseEvent(EventSource source) : EventTime(now()), Source(std::move(source)) {}
std::string CloseEvent::JSON() const { return bareJSON(EventTime, Source, ClassClose); }
std::string CloseEvent::Fields() const { return bareFields(EventTime, Source, ClassClose); }

StallEvent::StallEvent(EventSource source) : EventTime(now()), Source(std::move(source)) {}
std::string StallEvent::JSON() const { return bareJSON(EventTime, Source, ClassStall); }
std::string StallEvent::Fields() const { return bareFields(EventTime, Source, ClassStall); }

EventPtr NewEvent(std::string type, EventSource source) {
  return std::make_shared<BaseEvent>(std::move(type), std::move(source));
}
// The type is the caller's choice here; the functions below fix it through the class they build.
EventPtr NewAppEvent(std::string type, EventSource source, int64_t app, AppMode mode) {
  return std::make_shared<BaseAppEvent>(std::move(type), std::move(source), app, mode);
}
EventPtr NewReportHitEvent(EventSource source, int64_t app, AppMode mode) {
  return std::make_shared<ReportHitEvent>(std::move(source), app, mode);
}
EventPtr NewWorkerReadyEvent(EventSource source, int64_t app, AppMode mode) {
  return std::make_shared<WorkerReadyEvent>(std::move(source), app, mode);
}
EventPtr NewWorkerLaunchEvent(EventSource source, int pid, int64_t app, AppMode mode) {
  return std::make_shared<WorkerLaunchEvent>(std::move(source), pid, app, mode);
}
EventPtr NewBriscaLaunchEvent(EventSource source, int pid, int64_t app, AppMode mode) {
  return std::make_shared<BriscaLaunchEvent>(std::move(source), pid, app, mode);
}
EventPtr NewAPILaunchEvent(EventSource source, int pid, int64_t app, AppMode mode) {
  return std::make_shared<APILaunchEvent>(std::move(source), pid, app, mode);
}
EventPtr NewWorkerExitEvent(EventSource source, int pid, bool expected, int64_t app, AppMode mode) {
  return std::make_shared<WorkerExitEvent>(std::move(source), pid, expected, app, mode);
}
EventPtr NewBriscaExitEvent(EventSource source, int pid, int64_t app, AppMode mode) {
  return std::make_shared<BriscaExitEvent>(std::move(source), pid, app, mode);
}
EventPtr NewAPIExitEvent(EventSource source, int pid, int64_t app, AppMode mode) {
  return std::make_shared<APIExitEvent>(std::move(source), pid, app, mode);
}
// Makes a fresh source record for each event. A producer that wants its events to share one
// constructs WorkerAcquireEvent directly. The connection type is passed on as a view, which is
// sound because the constructor copies it before this string goes away.
EventPtr NewWorkerAcquireEvent(EventSource source, std::string connType, int64_t app, AppMode mode) {
  return std::make_shared<WorkerAcquireEvent>(std::make_shared<const EventSource>(std::move(source)), connType, app,
                                              mode);
}
EventPtr NewWorkerReleaseEvent(EventSource source, std::string connType, int64_t app, AppMode mode) {
  return std::make_shared<WorkerReleaseEvent>(std::make_shared<const EventSource>(std::move(source)), connType, app,
                                              mode);
}
EventPtr NewWorkerLatencyEvent(EventSource source, std::vector<int64_t> latencies, int64_t app, AppMode mode) {
  return std::make_shared<WorkerLatencyEvent>(std::move(source), std::move(latencies), app, mode);
}
EventPtr NewCloseEvent(EventSource source) { return std::make_shared<CloseEvent>(std::move(source)); }

// Returns the concrete type, so a caller can read State without a cast. The bus uses it to replay
// cached states to a new subscriber, and such a replay carries the time of the replay, not of the
// original reset.
std::shared_ptr<const BaseResetEvent> NewResetEvent(Value state, EventSource source) {
  return std::make_shared<BaseResetEvent>(std::move(state), std::move(source));
}

// The snapshot is taken by value, so the bus can pass the one inside a cached event and leave that
// event unchanged.
std::shared_ptr<const MonitorEvent> NewMonitorEvent(MonitorSnapshot state, EventSource source, bool temporal) {
  // Has to come before the source is moved into the event below. Type "worker" and id "7" give
  // "worker-7".
  state.Scope = source.SESType + "-" + source.SESId;
  // The clock is read once so that the event's time and the snapshot's timestamp agree. The cast
  // drops the fraction: 1700000000.9 seconds becomes 1700000000.
  Time t = now();
  state.Timestamp = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return std::make_shared<MonitorEvent>(t, std::move(source), std::move(state), temporal);
}

}  // namespace halyard::metrics::events
