/*
 * Turns OTLP requests in their JSON form into newline-separated JSON rows, and builds the SQL that
 * creates the tables those rows go into. Both sides work from one list of tables: SchemaStatements
 * takes each column's SQL type from its kind, and Rows walks a request, fills rows keyed by column
 * name and has rowSink write each value by the same kind. A column therefore has to be spelled
 * alike in the table list and in the row builder that sets it. The dialect from DialectOf changes
 * both the column types and the written values, so both calls need the same one.
 */
#include "libexec/otelcol/clickhouse_schema.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <functional>
#include <map>
#include <stdexcept>

#include "util/fmt.h"

namespace halyard::otelcol::clickhouse {

namespace {

using nlohmann::json;

// A column's kind decides its type in each dialect and how a value is
// written. Row builders give plain values: times as nanoseconds, maps as
// objects of strings; arrays hold the element's plain values.
enum class Kind {
  // The order matters: isArray takes everything from kTimes on as an array. A new scalar kind goes
  // before kTimes, and a new array kind goes after it with its own case in elementOf.
  kString, kLowString, kUInt8, kInt32, kUInt32, kUInt64, kFloat64, kBool, kTime, kMap,
  kTimes, kStrings, kLowStrings, kMaps, kUInt64s, kFloat64s
};

// The name is both the SQL column name and the key under which a row builder stores the value.
struct Column {
  const char* name;
  Kind kind;
};

struct Table {
  const char* name;
  std::vector<Column> columns;
  const char* time;     // partitions by its day; the TTL counts from it
  // Raw SQL placed inside ORDER BY (...), so it may hold expressions as well as column names.
  const char* orderBy;
  std::vector<const char*> indexes;  // current dialect only, besides the map indexes
};

bool isArray(Kind k) { return k >= Kind::kTimes; }

// Each array kind needs a case here. One that fell through to the default would come back as
// itself, still an array, and typeOf and write would recurse without end.
Kind elementOf(Kind k) {
  switch (k) {
    case Kind::kTimes:
      return Kind::kTime;
    case Kind::kStrings:
      return Kind::kString;
    case Kind::kLowStrings:
      return Kind::kLowString;
    case Kind::kMaps:
      return Kind::kMap;
    case Kind::kUInt64s:
      return Kind::kUInt64;
    case Kind::kFloat64s:
      return Kind::kFloat64;
    default:
      return k;
  }
}

// Arrays wrap the type of their element: kMaps becomes Array(Map(LowCardinality(String), String))
// in the current dialect and Array(String) in the legacy one. Any change here needs its match in
// write, which must produce a value the column type can read.
std::string typeOf(Dialect d, Kind k) {
  const bool cur = d == Dialect::kCurrent;
  if (isArray(k)) return "Array(" + typeOf(d, elementOf(k)) + ")";
  switch (k) {
    case Kind::kLowString:
      return cur ? "LowCardinality(String)" : "String";
    case Kind::kUInt8:
      return "UInt8";
    case Kind::kInt32:
      return "Int32";
    case Kind::kUInt32:
      return "UInt32";
    case Kind::kUInt64:
      return "UInt64";
    case Kind::kFloat64:
      return "Float64";
    case Kind::kBool:
      return cur ? "Bool" : "UInt8";
    // Times are written as UTC text, so the column says UTC whatever the
    // server's own zone.
    case Kind::kTime:
      // Nine decimals keep full nanoseconds. The legacy type holds whole seconds, which is why
      // write asks timeText for no fraction there.
      return cur ? "DateTime64(9, 'UTC')" : "DateTime('UTC')";
    case Kind::kMap:
      return cur ? "Map(LowCardinality(String), String)" : "String";
    // Reached by kString, but a new scalar kind without a case would also become String here,
    // while write's default would give it a number.
    default:
      return "String";
  }
}

const std::vector<Column>& metricHead() {
  static const std::vector<Column> cols = {
      {"ResourceAttributes", Kind::kMap},  {"ResourceSchemaUrl", Kind::kString},
      {"ScopeName", Kind::kString},        {"ScopeVersion", Kind::kString},
      {"ScopeAttributes", Kind::kMap},     {"ScopeDroppedAttrCount", Kind::kUInt32},
      {"ScopeSchemaUrl", Kind::kString},   {"ServiceName", Kind::kLowString},
      {"MetricName", Kind::kString},       {"MetricDescription", Kind::kString},
      {"MetricUnit", Kind::kString},       {"Attributes", Kind::kMap},
      {"StartTimeUnix", Kind::kTime},      {"TimeUnix", Kind::kTime}};
  return cols;
}

// Builds a metric table as the shared head, then the table's own columns, then the exemplar arrays
// if asked. This is also the column order in CREATE TABLE.
std::vector<Column> metricTable(std::vector<Column> tail, bool exemplars) {
  std::vector<Column> cols = metricHead();
  cols.insert(cols.end(), tail.begin(), tail.end());
  if (exemplars) {
    // ClickHouse treats array columns that share a prefix before the dot as one nested structure
    // and wants them equally long within a row, so code that fills them must append to all five
    // together.
    const std::vector<Column> ex = {{"Exemplars.FilteredAttributes", Kind::kMaps},
                                    {"Exemplars.TimeUnix", Kind::kTimes},
                                    {"Exemplars.Value", Kind::kFloat64s},
                                    {"Exemplars.SpanId", Kind::kStrings},
                                    {"Exemplars.TraceId", Kind::kStrings}};
    cols.insert(cols.end(), ex.begin(), ex.end());
  }
  return cols;
}

// Sorts by whole seconds within a service and metric; points of the same second have no order
// among themselves.
constexpr const char* kMetricOrder = "ServiceName, MetricName, toUnixTimestamp(TimeUnix)";

// Every table, in the order rows are written.
const std::vector<Table>& tables() {
  static const std::vector<Table> all = {
      {"otel_traces",
       {{"Timestamp", Kind::kTime},
        {"TraceId", Kind::kString},
        {"SpanId", Kind::kString},
        {"ParentSpanId", Kind::kString},
        {"TraceState", Kind::kString},
        {"SpanName", Kind::kLowString},
        {"SpanKind", Kind::kLowString},
        {"ServiceName", Kind::kLowString},
        {"ResourceAttributes", Kind::kMap},
        {"ScopeName", Kind::kString},
        {"ScopeVersion", Kind::kString},
        {"SpanAttributes", Kind::kMap},
        {"Duration", Kind::kUInt64},
        {"StatusCode", Kind::kLowString},
        {"StatusMessage", Kind::kString},
        {"Events.Timestamp", Kind::kTimes},
        {"Events.Name", Kind::kLowStrings},
        {"Events.Attributes", Kind::kMaps},
        {"Links.TraceId", Kind::kStrings},
        {"Links.SpanId", Kind::kStrings},
        {"Links.TraceState", Kind::kStrings},
        {"Links.Attributes", Kind::kMaps}},
       "Timestamp",
       "ServiceName, SpanName, toDateTime(Timestamp)",
       {"INDEX idx_trace_id TraceId TYPE bloom_filter(0.001) GRANULARITY 1",
        "INDEX idx_duration Duration TYPE minmax GRANULARITY 1"}},
      {"otel_logs",
       {{"Timestamp", Kind::kTime},
        {"TraceId", Kind::kString},
        {"SpanId", Kind::kString},
        {"TraceFlags", Kind::kUInt8},
        {"SeverityText", Kind::kLowString},
        {"SeverityNumber", Kind::kUInt8},
        {"ServiceName", Kind::kLowString},
        {"Body", Kind::kString},
        {"ResourceSchemaUrl", Kind::kLowString},
        {"ResourceAttributes", Kind::kMap},
        {"ScopeSchemaUrl", Kind::kLowString},
        {"ScopeName", Kind::kString},
        {"ScopeVersion", Kind::kLowString},
        {"ScopeAttributes", Kind::kMap},
        {"LogAttributes", Kind::kMap}},
       "Timestamp",
       "ServiceName, SeverityText, toUnixTimestamp(Timestamp), TraceId",
       {"INDEX idx_trace_id TraceId TYPE bloom_filter(0.001) GRANULARITY 1",
        "INDEX idx_body Body TYPE tokenbf_v1(32768, 3, 0) GRANULARITY 8"}},
      {"otel_metrics_gauge",
       metricTable({{"Value", Kind::kFloat64}, {"Flags", Kind::kUInt32}}, true),
       "TimeUnix", kMetricOrder, {}},
      {"otel_metrics_sum",
       metricTable({{"Value", Kind::kFloat64},
                    {"Flags", Kind::kUInt32},
                    {"AggregationTemporality", Kind::kInt32},
                    {"IsMonotonic", Kind::kBool}},
                   true),
       "TimeUnix", kMetricOrder, {}},
      {"otel_metrics_histogram",
       metricTable({{"Count", Kind::kUInt64},
                    {"Sum", Kind::kFloat64},
                    {"BucketCounts", Kind::kUInt64s},
                    {"ExplicitBounds", Kind::kFloat64s},
                    {"Flags", Kind::kUInt32},
                    {"Min", Kind::kFloat64},
                    {"Max", Kind::kFloat64},
                    {"AggregationTemporality", Kind::kInt32}},
                   true),
       "TimeUnix", kMetricOrder, {}},
      {"otel_metrics_exponential_histogram",
       metricTable({{"Count", Kind::kUInt64},
                    {"Sum", Kind::kFloat64},
                    {"Scale", Kind::kInt32},
                    {"ZeroCount", Kind::kUInt64},
                    {"PositiveOffset", Kind::kInt32},
                    {"PositiveBucketCounts", Kind::kUInt64s},
                    {"NegativeOffset", Kind::kInt32},
                    {"NegativeBucketCounts", Kind::kUInt64s},
                    {"Flags", Kind::kUInt32},
                    {"Min", Kind::kFloat64},
                    {"Max", Kind::kFloat64},
                    {"AggregationTemporality", Kind::kInt32}},
                   true),
       "TimeUnix", kMetricOrder, {}},
      {"otel_metrics_summary",
       metricTable({{"Count", Kind::kUInt64},
                    {"Sum", Kind::kFloat64},
                    {"ValueAtQuantiles.Quantile", Kind::kFloat64s},
                    {"ValueAtQuantiles.Value", Kind::kFloat64s},
                    {"Flags", Kind::kUInt32}},
                   false),
       "TimeUnix", kMetricOrder, {}},
  };
  return all;
}

// Row builders name their tables by literal, so a name that is not in the list is a programming
// error and throws instead of yielding a default.
const Table& table(std::string_view name) {
  for (const Table& t : tables()) {
    if (t.name == name) return t;
  }
  throw std::logic_error("no table " + std::string(name));
}

// ---- reading the OTLP JSON form ----

uint64_t nanos(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) return static_cast<uint64_t>(it->get<int64_t>());
  if (!it->is_string()) return 0;
  const std::string& s = it->get_ref<const std::string&>();
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops quietly at the first non-digit, so the end pointer must be checked too for
  // "12x" to be refused.
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

// The signed counterpart of nanos, with the same rule for strings. A JSON number with a fraction
// is truncated, 3.9 to 3, and an enum given by name instead of number reads as 0.
int64_t integer(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number()) return it->get<int64_t>();
  if (!it->is_string()) return 0;
  const std::string& s = it->get_ref<const std::string&>();
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

double number(const json& v) {
  if (v.is_number()) return v.get<double>();
  // Protobuf's JSON form spells non-finite doubles as these three strings. Other text, even "1.5",
  // and null give 0.
  if (v == "NaN") return std::nan("");
  if (v == "Infinity") return HUGE_VAL;
  if (v == "-Infinity") return -HUGE_VAL;
  return 0;
}

double number(const json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() ? 0 : number(*it);
}

// Like the other readers here, gives a default for a missing field or one of the wrong type. In
// nlohmann::json, find on a value that is not an object returns end(), so a malformed parent also
// ends in the default and not in an exception.
std::string text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Returns a reference either into j or to a shared empty array, so callers can loop without a
// check. It is valid only while j lives; don't pass a temporary and keep the result.
const json& listOf(const json& j, const char* key) {
  static const json empty = json::array();
  auto it = j.find(key);
  return it != j.end() && it->is_array() ? *it : empty;
}

const json& objectOf(const json& j, const char* key) {
  static const json empty = json::object();
  auto it = j.find(key);
  return it != j.end() && it->is_object() ? *it : empty;
}

// An AnyValue as a plain JSON value: text, bool, integer, number, list or object.
json plain(const json& any) {
  if (auto v = any.find("stringValue"); v != any.end()) return *v;
  if (auto v = any.find("boolValue"); v != any.end()) return *v;
  // Goes through integer because the value usually arrives as a string: "42" becomes the number
  // 42, so inside a list it prints as [42] and not ["42"].
  if (any.contains("intValue")) return integer(any, "intValue");
  if (auto v = any.find("doubleValue"); v != any.end()) return *v;
  if (auto v = any.find("bytesValue"); v != any.end()) return *v;
  if (auto v = any.find("arrayValue"); v != any.end()) {
    json out = json::array();
    for (const json& item : listOf(*v, "values")) out.push_back(plain(item));
    return out;
  }
  if (auto v = any.find("kvlistValue"); v != any.end()) {
    json out = json::object();
    // Nested values recurse through plain and keep their types. If a key repeats, the last entry
    // wins.
    for (const json& kv : listOf(*v, "values")) out[text(kv, "key")] = plain(objectOf(kv, "value"));
    return out;
  }
  // An AnyValue with none of these members, such as the empty object objectOf gives for a missing
  // value, becomes empty text.
  return "";
}

// An AnyValue as the text a string column holds: strings as they are,
// everything else in its JSON form.
std::string valueText(const json& any) {
  const json p = plain(any);
  // For example, true becomes the text true, and a list of 1 and "a" becomes [1,"a"]. Strings skip
  // dump so that they don't gain quotes.
  return p.is_string() ? p.get<std::string>() : p.dump();
}

// Flattens a key/value list into an object whose values are all strings, as the Map(..., String)
// columns need. A repeated key keeps its last value, and an entry without a key lands under the
// empty key.
json attributes(const json& holder, const char* key = "attributes") {
  json out = json::object();
  for (const json& kv : listOf(holder, key)) out[text(kv, "key")] = valueText(objectOf(kv, "value"));
  return out;
}

// Expects the result of attributes, where each value is already a string; get<std::string> would
// throw on another type. No such attribute gives an empty name.
std::string serviceName(const json& resourceAttributes) {
  auto it = resourceAttributes.find("service.name");
  return it == resourceAttributes.end() ? "" : it->get<std::string>();
}

// The array index is the OTLP enum number, so 2 gives "Server". Numbers outside 0 to 5 give
// "Unspecified".
std::string spanKind(int64_t k) {
  static const char* const names[] = {"Unspecified", "Internal", "Server", "Client", "Producer", "Consumer"};
  return k >= 0 && k < 6 ? names[k] : "Unspecified";
}

std::string statusCode(int64_t c) {
  static const char* const names[] = {"Unset", "Ok", "Error"};
  return c >= 0 && c < 3 ? names[c] : "Unset";
}

// ---- writing values ----

std::string timeText(uint64_t ns, bool fraction) {
  // The largest uint64_t is about 18.4 billion seconds, still a four-digit year, so the text fits
  // the buffer with room to spare.
  const auto secs = static_cast<std::time_t>(ns / 1000000000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  if (!fraction) return buf;
  // The zero padding is needed for the value: 1000000005 ns is 00:00:01.000000005, and without it
  // would read as .5, half a second.
  return Sprintf("%s.%09d", std::string(buf), ns % 1000000000);
}

// Renders a plain value for a column of kind k in the form typeOf's type reads. A null or value of
// the wrong type becomes the kind's default: empty text, 0, false, the epoch, an empty map or an
// empty array.
json write(Dialect d, Kind k, const json& v) {
  const bool cur = d == Dialect::kCurrent;
  if (isArray(k)) {
    json out = json::array();
    if (v.is_array()) {
      for (const json& item : v) out.push_back(write(d, elementOf(k), item));
    }
    return out;
  }
  switch (k) {
    case Kind::kString:
    case Kind::kLowString:
      return v.is_string() ? v : json("");
    case Kind::kBool: {
      const bool b = v.is_boolean() && v.get<bool>();
      return cur ? json(b) : json(b ? 1 : 0);
    }
    case Kind::kTime:
      return timeText(v.is_number() ? v.get<uint64_t>() : 0, cur);
    case Kind::kMap: {
      const json m = v.is_object() ? v : json::object();
      // The legacy column is a String, so the map is written as JSON text within the JSON row and
      // its quotes are escaped a second time by the outer dump.
      return cur ? m : json(m.dump());
    }
    case Kind::kFloat64: {
      const double f = v.is_number() ? v.get<double>() : 0;
      // JSON has no token for these, and nlohmann::json would dump them as null, so they are
      // written as text.
      if (std::isnan(f)) return "nan";
      if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
      return f;
    }
    default:
      return v.is_number() ? v : json(0);
  }
}

// Collects rows per table and renders each against its table's columns, so
// that every column is written with its dialect's form.
class rowSink {
 public:
  explicit rowSink(Dialect d) : d_(d) {}
  // Goes by the table's columns, not the row's keys. Keys the table lacks are dropped, as
  // ScopeAttributes is for otel_traces, and columns the row lacks get write's default, so a span
  // without events gets empty Events arrays. This lets builders set shared fields freely, but a
  // misspelled key is lost silently.
  void Add(const char* tableName, const json& row) {
    const Table& t = table(tableName);
    json out = json::object();
    for (const Column& c : t.columns) {
      auto it = row.find(c.name);
      out[c.name] = write(d_, c.kind, it == row.end() ? json() : *it);
    }
    std::string& body = bodies_[tableName];
    // An indent of -1 puts the object on one line, and newlines inside strings are escaped, so the
    // newline added next separates rows reliably. The replace handler turns invalid UTF-8 into the
    // replacement character, where the default handler would throw.
    body += out.dump(-1, ' ', false, json::error_handler_t::replace);
    body += '\n';
  }
  // Walks tables() because the map is sorted by name and would give another order. Tables that got
  // no row are left out. The bodies are moved out, so call it once, after the last Add.
  std::vector<std::pair<std::string, std::string>> Take() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const Table& t : tables()) {
      auto it = bodies_.find(t.name);
      if (it != bodies_.end()) out.emplace_back(t.name, std::move(it->second));
    }
    return out;
  }

 private:
  Dialect d_;
  std::map<std::string, std::string> bodies_;
};

// Calls f(resource row fields, scope entry, item) for every item of the
// request, the row fields holding what resource and scope give.
void eachItem(const json& request, const char* resources, const char* scopes, const char* items,
              const std::function<void(json&, const json&)>& f) {
  for (const json& r : listOf(request, resources)) {
    // Computed once per resource and copied into the row of each item below it.
    const json res = attributes(objectOf(r, "resource"));
    for (const json& s : listOf(r, scopes)) {
      const json& scope = objectOf(s, "scope");
      for (const json& item : listOf(s, items)) {
        // Each item gets a fresh row, so f may change it without affecting the next one.
        json row = {{"ResourceAttributes", res},
                    {"ServiceName", serviceName(res)},
                    {"ResourceSchemaUrl", text(r, "schemaUrl")},
                    {"ScopeName", text(scope, "name")},
                    {"ScopeVersion", text(scope, "version")},
                    {"ScopeAttributes", attributes(scope)},
                    {"ScopeDroppedAttrCount", integer(scope, "droppedAttributesCount")},
                    {"ScopeSchemaUrl", text(s, "schemaUrl")}};
        f(row, item);
      }
    }
  }
}

void spans(rowSink& sink, const json& request) {
  eachItem(request, "resourceSpans", "scopeSpans", "spans", [&](json& row, const json& span) {
    const uint64_t start = nanos(span, "startTimeUnixNano");
    const uint64_t end = nanos(span, "endTimeUnixNano");
    const json& status = objectOf(span, "status");
    row["Timestamp"] = start;
    row["TraceId"] = text(span, "traceId");
    row["SpanId"] = text(span, "spanId");
    row["ParentSpanId"] = text(span, "parentSpanId");
    row["TraceState"] = text(span, "traceState");
    row["SpanName"] = text(span, "name");
    row["SpanKind"] = spanKind(integer(span, "kind"));
    row["SpanAttributes"] = attributes(span);
    // The subtraction is unsigned: with start 10 and end 7 it would wrap to nearly 2^64, so a span
    // that ends before it starts gets 0.
    row["Duration"] = end >= start ? end - start : 0;
    row["StatusCode"] = statusCode(integer(status, "code"));
    row["StatusMessage"] = text(status, "message");
    for (const json& e : listOf(span, "events")) {
      // push_back on a key not yet set turns the null into an array. Each pass appends to all
      // three Events columns, with defaults for missing fields, which keeps their lengths equal;
      // the links below do the same.
      row["Events.Timestamp"].push_back(nanos(e, "timeUnixNano"));
      row["Events.Name"].push_back(text(e, "name"));
      row["Events.Attributes"].push_back(attributes(e));
    }
    for (const json& l : listOf(span, "links")) {
      row["Links.TraceId"].push_back(text(l, "traceId"));
      row["Links.SpanId"].push_back(text(l, "spanId"));
      row["Links.TraceState"].push_back(text(l, "traceState"));
      row["Links.Attributes"].push_back(attributes(l));
    }
    sink.Add("otel_traces", row);
  });
}

void logs(rowSink& sink, const json& request) {
  eachItem(request, "resourceLogs", "scopeLogs", "logRecords", [&](json& row, const json& rec) {
    uint64_t t = nanos(rec, "timeUnixNano");
    // A record whose own time is absent or 0 falls back to the time it was observed.
    if (t == 0) t = nanos(rec, "observedTimeUnixNano");
    row["Timestamp"] = t;
    row["TraceId"] = text(rec, "traceId");
    row["SpanId"] = text(rec, "spanId");
    // Keeps the low eight bits, which is what the UInt8 column can hold: 0x101 becomes 1.
    row["TraceFlags"] = integer(rec, "flags") & 0xff;
    row["SeverityText"] = text(rec, "severityText");
    row["SeverityNumber"] = integer(rec, "severityNumber");
    // A body that is a list or object is stored as its JSON text.
    row["Body"] = valueText(objectOf(rec, "body"));
    row["LogAttributes"] = attributes(rec);
    sink.Add("otel_logs", row);
  });
}

// Appends one element per exemplar to all five arrays. Without exemplars the keys stay unset, and
// rowSink writes empty arrays.
void exemplars(json& row, const json& point) {
  for (const json& e : listOf(point, "exemplars")) {
    row["Exemplars.FilteredAttributes"].push_back(attributes(e, "filteredAttributes"));
    row["Exemplars.TimeUnix"].push_back(nanos(e, "timeUnixNano"));
    row["Exemplars.Value"].push_back(e.contains("asInt") ? static_cast<double>(integer(e, "asInt"))
                                                         : number(e, "asDouble"));
    row["Exemplars.SpanId"].push_back(text(e, "spanId"));
    row["Exemplars.TraceId"].push_back(text(e, "traceId"));
  }
}

json numbers(const json& list) {
  json out = json::array();
  for (const json& v : list) out.push_back(number(v));
  return out;
}

// nanos reads a member by key, so each element is wrapped in a small object to reuse its parsing:
// ["0", "3"] becomes [0, 3]. An unreadable element becomes 0 and is not skipped, so later buckets
// keep their positions.
json counts(const json& list) {
  json out = json::array();
  for (const json& v : list) {
    const json holder = {{"v", v}};
    out.push_back(nanos(holder, "v"));
  }
  return out;
}

// Here eachItem's item is a metric, not a row: its row serves as a head that is copied for each
// data point. The metric's data sits under a member named for its kind, so each is tried for all
// five kinds and does nothing for those absent.
void metrics(rowSink& sink, const json& request) {
  eachItem(request, "resourceMetrics", "scopeMetrics", "metrics", [&](json& head, const json& metric) {
    head["MetricName"] = text(metric, "name");
    head["MetricDescription"] = text(metric, "description");
    head["MetricUnit"] = text(metric, "unit");
    auto each = [&](const char* kind, const char* tableName, const std::function<void(json&, const json&, const json&)>& f) {
      auto data = metric.find(kind);
      if (data == metric.end()) return;
      for (const json& p : listOf(*data, "dataPoints")) {
        json row = head;
        row["Attributes"] = attributes(p);
        row["StartTimeUnix"] = nanos(p, "startTimeUnixNano");
        row["TimeUnix"] = nanos(p, "timeUnixNano");
        row["Flags"] = integer(p, "flags");
        // Belongs to the metric's data, not to the point. It is set for all kinds, and rowSink
        // drops it for gauge and summary, whose tables have no such column.
        row["AggregationTemporality"] = integer(*data, "aggregationTemporality");
        f(row, p, *data);
        sink.Add(tableName, row);
      }
    };
    auto value = [](json& row, const json& p) {
      // Integer points share the Float64 column with doubles, so integers beyond 2^53 may be
      // rounded.
      row["Value"] = p.contains("asInt") ? static_cast<double>(integer(p, "asInt")) : number(p, "asDouble");
      exemplars(row, p);
    };
    auto counted = [](json& row, const json& p) {
      // Counts are unsigned 64-bit and usually sent as strings, so nanos reads them although they
      // are not times.
      row["Count"] = nanos(p, "count");
      row["Sum"] = number(p, "sum");
      row["Min"] = number(p, "min");
      row["Max"] = number(p, "max");
      exemplars(row, p);
    };
    each("gauge", "otel_metrics_gauge", [&](json& row, const json& p, const json&) { value(row, p); });
    each("sum", "otel_metrics_sum", [&](json& row, const json& p, const json& sum) {
      value(row, p);
      // value() needs an object, and sum is one here, since a data point has been read from it.
      row["IsMonotonic"] = sum.value("isMonotonic", false);
    });
    each("histogram", "otel_metrics_histogram", [&](json& row, const json& p, const json&) {
      counted(row, p);
      row["BucketCounts"] = counts(listOf(p, "bucketCounts"));
      row["ExplicitBounds"] = numbers(listOf(p, "explicitBounds"));
    });
    each("exponentialHistogram", "otel_metrics_exponential_histogram", [&](json& row, const json& p, const json&) {
      counted(row, p);
      row["Scale"] = integer(p, "scale");
      row["ZeroCount"] = nanos(p, "zeroCount");
      // A missing side reads as an empty object, which gives offset 0 and no buckets.
      row["PositiveOffset"] = integer(objectOf(p, "positive"), "offset");
      row["PositiveBucketCounts"] = counts(listOf(objectOf(p, "positive"), "bucketCounts"));
      row["NegativeOffset"] = integer(objectOf(p, "negative"), "offset");
      row["NegativeBucketCounts"] = counts(listOf(objectOf(p, "negative"), "bucketCounts"));
    });
    // Doesn't use counted, because the summary table has no Min, Max or exemplar columns.
    each("summary", "otel_metrics_summary", [&](json& row, const json& p, const json&) {
      row["Count"] = nanos(p, "count");
      row["Sum"] = number(p, "sum");
      for (const json& q : listOf(p, "quantileValues")) {
        row["ValueAtQuantiles.Quantile"].push_back(number(q, "quantile"));
        row["ValueAtQuantiles.Value"].push_back(number(q, "value"));
      }
    });
  });
}

}  // namespace

// Parsing stops at the first dot, so "22.8.1" gives 22 and the current dialect, and "21.8" the
// legacy one. Text that doesn't start with a number leaves major at 0 and also means legacy.
Dialect DialectOf(std::string_view version) {
  int major = 0;
  std::from_chars(version.data(), version.data() + version.size(), major);
  return major >= 22 ? Dialect::kCurrent : Dialect::kLegacy;
}

// Backticks and backslashes get a backslash in front, so a name holding them can't end the quoted
// identifier early. Dotted names such as Events.Name stay one identifier.
std::string QuoteIdentifier(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`' || c == '\\') out += '\\';
    out += c;
  }
  return out + "`";
}

// Returns one statement per element, to be run in order because the tables need the database. IF
// NOT EXISTS makes a repeat harmless, but also means a column changed in the table list doesn't
// reach a table that already exists.
std::vector<std::string> SchemaStatements(Dialect d, const std::string& database, std::chrono::seconds ttl) {
  const bool cur = d == Dialect::kCurrent;
  std::vector<std::string> out = {"CREATE DATABASE IF NOT EXISTS " + QuoteIdentifier(database)};
  for (const Table& t : tables()) {
    std::string sql = "CREATE TABLE IF NOT EXISTS " + QuoteIdentifier(database) + "." + QuoteIdentifier(t.name) + " (\n";
    std::vector<std::string> parts;
    for (const Column& c : t.columns) {
      std::string col = "  " + QuoteIdentifier(c.name) + " " + typeOf(d, c.kind);
      // Delta stores differences between neighbouring values, which suits times. It is given to
      // plain time columns; arrays of times get ZSTD alone.
      if (cur) col += c.kind == Kind::kTime ? " CODEC(Delta, ZSTD(1))" : " CODEC(ZSTD(1))";
      parts.push_back(std::move(col));
    }
    if (cur) {
      for (const char* index : t.indexes) parts.push_back(std::string("  ") + index);
      for (const Column& c : t.columns) {
        if (c.kind != Kind::kMap) continue;
        for (const char* side : {"Keys", "Values"}) {
          // Gives two indexes per map column, such as idx_LogAttributes_key on
          // mapKeys(LogAttributes) and idx_LogAttributes_value on mapValues(LogAttributes). The
          // name goes in unquoted, so a kMap column needs a plain identifier without a dot.
          parts.push_back(Sprintf("  INDEX idx_%s_%s map%s(%s) TYPE bloom_filter(0.01) GRANULARITY 1", c.name,
                                  side[0] == 'K' ? "key" : "value", side, c.name));
        }
      }
    }
    // Columns and indexes share one list so that the comma is left off after the last part,
    // whichever it is.
    for (size_t i = 0; i < parts.size(); ++i) sql += parts[i] + (i + 1 < parts.size() ? ",\n" : "\n");
    sql += Sprintf(") ENGINE = MergeTree()\nPARTITION BY toDate(%s)\nORDER BY (%s)\n", t.time, t.orderBy);
    // A ttl of zero or less means rows are kept without limit, and the legacy dialect gets no TTL
    // at all. Three days comes out as toIntervalSecond(259200).
    if (cur && ttl.count() > 0) sql += Sprintf("TTL toDateTime(%s) + toIntervalSecond(%d)\n", t.time, ttl.count());
    // With ttl_only_drop_parts a part is dropped once all its rows have expired, instead of being
    // rewritten to remove some; daily partitions keep rows of different days in separate parts.
    sql += cur ? "SETTINGS index_granularity = 8192, ttl_only_drop_parts = 1" : "SETTINGS index_granularity = 8192";
    out.push_back(std::move(sql));
  }
  return out;
}

// Gives pairs of table name and row text. The sink lives for this call alone, so nothing carries
// over between requests, and a request without items gives an empty list.
std::vector<std::pair<std::string, std::string>> Rows(Dialect d, Signal s, const json& request) {
  rowSink sink(d);
  switch (s) {
    case Signal::kTraces:
      spans(sink, request);
      break;
    case Signal::kLogs:
      logs(sink, request);
      break;
    case Signal::kMetrics:
      metrics(sink, request);
      break;
  }
  return sink.Take();
}

}  // namespace halyard::otelcol::clickhouse
