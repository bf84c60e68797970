/*
 * Translates OTLP requests between protobuf bytes and JSON by walking one set of field tables.
 * Decoding protobuf takes tags off a bounds-checked cursor and looks each number up in the table;
 * normalizing JSON and encoding step through the table instead and look each field up in the
 * object. Both decoders end in the same JSON spelling of ids, numbers and keys, and the encoder
 * relies on it, so a change to how a kind is written has to reach all three walks. The tables are
 * constant and the only state the walks share.
 */
#include "libexec/otelcol/codec.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "otel/otlp/wire.h"
#include "util/encoding.h"
#include "util/fmt.h"

namespace halyard::otelcol {

namespace {

using nlohmann::json;

// How a field is carried on the wire and written in JSON. Bytes are base64
// in JSON, trace and span ids hex; 64-bit integers are decimal strings.
enum class Kind { kString, kBytes, kId, kBool, kInt64, kUint64, kInt32, kSint32, kUint32, kFixed32, kFixed64,
                  kSfixed64, kDouble, kMessage };

// Declared ahead because Field points to a Msg while Msg holds its Fields by value.
struct Msg;

// msg is set for every kMessage field and the walks dereference it unchecked. A repeated scalar
// spells out nullptr to reach the last member.
struct Field {
  uint32_t num;
  // Also the source of the JSON key: camel gives the spelling that is written out, and member
  // accepts both.
  const char* name;  // the proto name, snake_case
  Kind kind;
  const Msg* msg = nullptr;
  bool repeated = false;
};

// The order of fields matters to encodeMessage alone, which writes in it: kSpan puts number 16
// before 5. Protobuf readers take fields in any order.
struct Msg {
  std::vector<Field> fields;
  // Null means an unknown number, which the caller skips rather than refuses. The pointer stays
  // valid because the tables are never changed.
  const Field* byNumber(uint32_t n) const {
    for (const Field& f : fields) {
      if (f.num == n) return &f;
    }
    return nullptr;
  }
};

// The messages of OTLP 1.x the collector carries.
extern const Msg kAnyValue, kArrayValue, kKeyValueList, kKeyValue, kScope, kResource, kSpan, kEvent, kLink, kStatus,
    kScopeSpans, kResourceSpans, kTraces, kLogRecord, kScopeLogs, kResourceLogs, kLogs, kExemplar, kNumberPoint,
    kHistogramPoint, kBuckets, kExponentialHistogramPoint, kValueAtQuantile, kSummaryPoint, kGauge, kSum, kHistogram,
    kExponentialHistogram, kSummary, kMetric, kScopeMetrics, kResourceMetrics, kMetrics;

// The type contains itself through kArrayValue and kKeyValueList, so the tables refer to each
// other by address, which works whichever of them is constructed first. It is also why
// decodeMessage and normalize count their depth.
const Msg kAnyValue{{{1, "string_value", Kind::kString},
                     {2, "bool_value", Kind::kBool},
                     {3, "int_value", Kind::kInt64},
                     {4, "double_value", Kind::kDouble},
                     {5, "array_value", Kind::kMessage, &kArrayValue},
                     {6, "kvlist_value", Kind::kMessage, &kKeyValueList},
                     {7, "bytes_value", Kind::kBytes}}};
const Msg kArrayValue{{{1, "values", Kind::kMessage, &kAnyValue, true}}};
const Msg kKeyValueList{{{1, "values", Kind::kMessage, &kKeyValue, true}}};
// Attributes stay a list of key and value objects and never become a JSON map, so order is kept
// and a key sent twice appears twice.
const Msg kKeyValue{{{1, "key", Kind::kString}, {2, "value", Kind::kMessage, &kAnyValue}}};
const Msg kScope{{{1, "name", Kind::kString},
                  {2, "version", Kind::kString},
                  {3, "attributes", Kind::kMessage, &kKeyValue, true},
                  {4, "dropped_attributes_count", Kind::kUint32}}};
const Msg kResource{{{1, "attributes", Kind::kMessage, &kKeyValue, true}, {2, "dropped_attributes_count", Kind::kUint32}}};

// Numbering starts at 2, so a field 1 on the wire takes the unknown-field path in decodeMessage.
const Msg kStatus{{{2, "message", Kind::kString}, {3, "code", Kind::kInt32}}};
const Msg kEvent{{{1, "time_unix_nano", Kind::kFixed64},
                  {2, "name", Kind::kString},
                  {3, "attributes", Kind::kMessage, &kKeyValue, true},
                  {4, "dropped_attributes_count", Kind::kUint32}}};
const Msg kLink{{{1, "trace_id", Kind::kId},
                 {2, "span_id", Kind::kId},
                 {3, "trace_state", Kind::kString},
                 {4, "attributes", Kind::kMessage, &kKeyValue, true},
                 {5, "dropped_attributes_count", Kind::kUint32},
                 {6, "flags", Kind::kFixed32}}};
// flags is four fixed bytes here, in kLink and in kLogRecord, but a varint in the metric points. A
// kind that differs from what senders write makes decodeMessage refuse the whole body.
const Msg kSpan{{{1, "trace_id", Kind::kId},
                 {2, "span_id", Kind::kId},
                 {3, "trace_state", Kind::kString},
                 {4, "parent_span_id", Kind::kId},
                 {16, "flags", Kind::kFixed32},
                 {5, "name", Kind::kString},
                 {6, "kind", Kind::kInt32},
                 {7, "start_time_unix_nano", Kind::kFixed64},
                 {8, "end_time_unix_nano", Kind::kFixed64},
                 {9, "attributes", Kind::kMessage, &kKeyValue, true},
                 {10, "dropped_attributes_count", Kind::kUint32},
                 {11, "events", Kind::kMessage, &kEvent, true},
                 {12, "dropped_events_count", Kind::kUint32},
                 {13, "links", Kind::kMessage, &kLink, true},
                 {14, "dropped_links_count", Kind::kUint32},
                 {15, "status", Kind::kMessage, &kStatus}}};
const Msg kScopeSpans{
    {{1, "scope", Kind::kMessage, &kScope}, {2, "spans", Kind::kMessage, &kSpan, true}, {3, "schema_url", Kind::kString}}};
const Msg kResourceSpans{{{1, "resource", Kind::kMessage, &kResource},
                          {2, "scope_spans", Kind::kMessage, &kScopeSpans, true},
                          {3, "schema_url", Kind::kString}}};
const Msg kTraces{{{1, "resource_spans", Kind::kMessage, &kResourceSpans, true}}};

// body is one AnyValue, so a structured log body comes out as nested kvlistValue objects, not as
// plain JSON.
const Msg kLogRecord{{{1, "time_unix_nano", Kind::kFixed64},
                      {11, "observed_time_unix_nano", Kind::kFixed64},
                      {2, "severity_number", Kind::kInt32},
                      {3, "severity_text", Kind::kString},
                      {5, "body", Kind::kMessage, &kAnyValue},
                      {6, "attributes", Kind::kMessage, &kKeyValue, true},
                      {7, "dropped_attributes_count", Kind::kUint32},
                      {8, "flags", Kind::kFixed32},
                      {9, "trace_id", Kind::kId},
                      {10, "span_id", Kind::kId},
                      {12, "event_name", Kind::kString}}};
const Msg kScopeLogs{{{1, "scope", Kind::kMessage, &kScope},
                      {2, "log_records", Kind::kMessage, &kLogRecord, true},
                      {3, "schema_url", Kind::kString}}};
const Msg kResourceLogs{{{1, "resource", Kind::kMessage, &kResource},
                         {2, "scope_logs", Kind::kMessage, &kScopeLogs, true},
                         {3, "schema_url", Kind::kString}}};
const Msg kLogs{{{1, "resource_logs", Kind::kMessage, &kResourceLogs, true}}};

const Msg kExemplar{{{7, "filtered_attributes", Kind::kMessage, &kKeyValue, true},
                     {2, "time_unix_nano", Kind::kFixed64},
                     {3, "as_double", Kind::kDouble},
                     {6, "as_int", Kind::kSfixed64},
                     {4, "span_id", Kind::kId},
                     {5, "trace_id", Kind::kId}}};
// as_int is eight fixed bytes, unlike int_value in kAnyValue, which is a varint; both become
// decimal strings in JSON. The key that appears tells which of as_double and as_int was sent.
const Msg kNumberPoint{{{7, "attributes", Kind::kMessage, &kKeyValue, true},
                        {2, "start_time_unix_nano", Kind::kFixed64},
                        {3, "time_unix_nano", Kind::kFixed64},
                        {4, "as_double", Kind::kDouble},
                        {6, "as_int", Kind::kSfixed64},
                        {5, "exemplars", Kind::kMessage, &kExemplar, true},
                        {8, "flags", Kind::kUint32}}};
const Msg kHistogramPoint{{{9, "attributes", Kind::kMessage, &kKeyValue, true},
                           {2, "start_time_unix_nano", Kind::kFixed64},
                           {3, "time_unix_nano", Kind::kFixed64},
                           {4, "count", Kind::kFixed64},
                           {5, "sum", Kind::kDouble},
                           {6, "bucket_counts", Kind::kFixed64, nullptr, true},
                           {7, "explicit_bounds", Kind::kDouble, nullptr, true},
                           {8, "exemplars", Kind::kMessage, &kExemplar, true},
                           {10, "flags", Kind::kUint32},
                           {11, "min", Kind::kDouble},
                           {12, "max", Kind::kDouble}}};
// The counts are varints, while the field of the same name in kHistogramPoint is eight fixed
// bytes. offset can be negative and is zigzag coded.
const Msg kBuckets{{{1, "offset", Kind::kSint32}, {2, "bucket_counts", Kind::kUint64, nullptr, true}}};
const Msg kExponentialHistogramPoint{{{1, "attributes", Kind::kMessage, &kKeyValue, true},
                                      {2, "start_time_unix_nano", Kind::kFixed64},
                                      {3, "time_unix_nano", Kind::kFixed64},
                                      {4, "count", Kind::kFixed64},
                                      {5, "sum", Kind::kDouble},
                                      {6, "scale", Kind::kSint32},
                                      {7, "zero_count", Kind::kFixed64},
                                      {8, "positive", Kind::kMessage, &kBuckets},
                                      {9, "negative", Kind::kMessage, &kBuckets},
                                      {10, "flags", Kind::kUint32},
                                      {11, "exemplars", Kind::kMessage, &kExemplar, true},
                                      {12, "min", Kind::kDouble},
                                      {13, "max", Kind::kDouble},
                                      {14, "zero_threshold", Kind::kDouble}}};
const Msg kValueAtQuantile{{{1, "quantile", Kind::kDouble}, {2, "value", Kind::kDouble}}};
const Msg kSummaryPoint{{{7, "attributes", Kind::kMessage, &kKeyValue, true},
                         {2, "start_time_unix_nano", Kind::kFixed64},
                         {3, "time_unix_nano", Kind::kFixed64},
                         {4, "count", Kind::kFixed64},
                         {5, "sum", Kind::kDouble},
                         {6, "quantile_values", Kind::kMessage, &kValueAtQuantile, true},
                         {8, "flags", Kind::kUint32}}};
const Msg kGauge{{{1, "data_points", Kind::kMessage, &kNumberPoint, true}}};
const Msg kSum{{{1, "data_points", Kind::kMessage, &kNumberPoint, true},
                {2, "aggregation_temporality", Kind::kInt32},
                {3, "is_monotonic", Kind::kBool}}};
const Msg kHistogram{
    {{1, "data_points", Kind::kMessage, &kHistogramPoint, true}, {2, "aggregation_temporality", Kind::kInt32}}};
const Msg kExponentialHistogram{{{1, "data_points", Kind::kMessage, &kExponentialHistogramPoint, true},
                                 {2, "aggregation_temporality", Kind::kInt32}}};
const Msg kSummary{{{1, "data_points", Kind::kMessage, &kSummaryPoint, true}}};
// Nothing here enforces that a metric holds a single kind of data: each of gauge, sum, histogram
// and the others that is present becomes a key of its own.
const Msg kMetric{{{1, "name", Kind::kString},
                   {2, "description", Kind::kString},
                   {3, "unit", Kind::kString},
                   {5, "gauge", Kind::kMessage, &kGauge},
                   {7, "sum", Kind::kMessage, &kSum},
                   {9, "histogram", Kind::kMessage, &kHistogram},
                   {10, "exponential_histogram", Kind::kMessage, &kExponentialHistogram},
                   {11, "summary", Kind::kMessage, &kSummary},
                   {12, "metadata", Kind::kMessage, &kKeyValue, true}}};
const Msg kScopeMetrics{{{1, "scope", Kind::kMessage, &kScope},
                         {2, "metrics", Kind::kMessage, &kMetric, true},
                         {3, "schema_url", Kind::kString}}};
const Msg kResourceMetrics{{{1, "resource", Kind::kMessage, &kResource},
                            {2, "scope_metrics", Kind::kMessage, &kScopeMetrics, true},
                            {3, "schema_url", Kind::kString}}};
const Msg kMetrics{{{1, "resource_metrics", Kind::kMessage, &kResourceMetrics, true}}};

// Without a default case the compiler can warn when Signal gains a value that is not handled.
const Msg& request(Signal s) {
  switch (s) {
    case Signal::kTraces:
      return kTraces;
    case Signal::kLogs:
      return kLogs;
    case Signal::kMetrics:
      break;
  }
  return kMetrics;
}

// "time_unix_nano" becomes "timeUnixNano". The upper-casing is plain ASCII arithmetic, so an
// underscore must be followed by a letter a to z, as it is in every name of the tables.
std::string camel(std::string_view snake) {
  std::string out;
  bool up = false;
  for (char c : snake) {
    if (c == '_') {
      up = true;
    } else {
      out += up ? static_cast<char>(c - 'a' + 'A') : c;
      up = false;
    }
  }
  return out;
}

Error malformed(std::string_view what) { return errors::New(Sprintf("malformed protobuf: %s", std::string(what))); }

// Keeps pos_ at or below the size of the input: each read checks what is left before it advances.
// After a failed varint the position is somewhere inside it, so a reader is given up on the first
// error.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool done() const { return pos_ >= in_.size(); }
  Result<uint64_t> varint() {
    uint64_t v = 0;
    // Seven bits per byte, lowest group first, over at most ten bytes (shifts 0 to 63). The bytes
    // AC 02 give 0x2C + (2 << 7) = 44 + 256 = 300.
    for (int shift = 0; shift < 64; shift += 7) {
      if (done()) return Unexpected(malformed("truncated varint"));
      const auto b = static_cast<uint8_t>(in_[pos_++]);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
    return Unexpected(malformed("varint too long"));
  }
  Result<uint64_t> fixed(int n) {
    if (in_.size() - pos_ < static_cast<size_t>(n)) return Unexpected(malformed("truncated fixed field"));
    uint64_t v = 0;
    // Little-endian, put together byte by byte so that neither the host's byte order nor the
    // alignment of the input matters.
    for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(in_[pos_ + i])) << (8 * i);
    pos_ += static_cast<size_t>(n);
    return v;
  }
  // The result is a view into the input, not a copy, and is good only as long as the body is.
  Result<std::string_view> bytes() {
    HY_TRY_ASSIGN(uint64_t n, varint());
    // Compared with what is left instead of adding n to pos_: a length close to 2^64 would wrap
    // the sum and pass.
    if (n > in_.size() - pos_) return Unexpected(malformed("length past the end"));
    std::string_view s = in_.substr(pos_, n);
    pos_ += n;
    return s;
  }

 private:
  std::string_view in_;
  size_t pos_ = 0;
};

// JSON has no literal for these values and the library would dump them as null, so they become
// strings, which jsonDouble reads back.
json doubleValue(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  return d;
}

// One scalar of kind k read from r with wire type wt.
Result<json> scalar(Reader& r, Kind k, uint32_t wt) {
  // The wire type decides how many bytes are read, the kind how their bits are understood.
  switch (wt) {
    case 0: {
      HY_TRY_ASSIGN(uint64_t v, r.varint());
      switch (k) {
        case Kind::kBool:
          return json(v != 0);
        case Kind::kInt64:
          // A string, since many JSON readers hold numbers as doubles and lose digits above 2^53.
          return json(std::to_string(static_cast<int64_t>(v)));
        case Kind::kUint64:
          return json(std::to_string(v));
        case Kind::kInt32:
          // A negative int32 arrives sign-extended to 64 bits; the cast keeps the low half, so
          // 2^64 - 1 becomes -1.
          return json(static_cast<int32_t>(v));
        case Kind::kSint32: {
          const auto u = static_cast<uint32_t>(v);
          // Undoes zigzag: the lowest bit is the sign, and ~(u & 1) + 1 is all ones when it is
          // set. 3 gives 1 ^ 0xFFFFFFFF = -2, and 4 gives 2.
          return json(static_cast<int32_t>((u >> 1) ^ (~(u & 1) + 1)));
        }
        default:
          return json(static_cast<uint32_t>(v));
      }
    }
    case 1: {
      HY_TRY_ASSIGN(uint64_t v, r.fixed(8));
      if (k == Kind::kDouble) return doubleValue(std::bit_cast<double>(v));
      if (k == Kind::kSfixed64) return json(std::to_string(static_cast<int64_t>(v)));
      return json(std::to_string(v));
    }
    case 5: {
      HY_TRY_ASSIGN(uint64_t v, r.fixed(4));
      return json(static_cast<uint32_t>(v));
    }
    default:
      return Unexpected(malformed(Sprintf("wire type %d for a scalar", wt)));
  }
}

// The wire type a single value of the kind must have. The default covers the varint kinds, so a
// new kind with another layout needs its own case here.
uint32_t wireTypeOf(Kind k) {
  switch (k) {
    case Kind::kFixed64:
    case Kind::kSfixed64:
    case Kind::kDouble:
      return 1;
    case Kind::kFixed32:
      return 5;
    case Kind::kString:
    case Kind::kBytes:
    case Kind::kId:
    case Kind::kMessage:
      return 2;
    default:
      return 0;
  }
}

// Steps over an unknown field's value so that the cursor stands on the next tag. Wire types 3 and
// 4, the old groups, are not stepped over and fail the body.
Status skip(Reader& r, uint32_t wt) {
  switch (wt) {
    case 0:
      return r.varint() ? Ok() : Unexpected(malformed("truncated varint"));
    case 1:
      return r.fixed(8) ? Ok() : Unexpected(malformed("truncated fixed field"));
    case 2:
      return r.bytes() ? Ok() : Unexpected(malformed("length past the end"));
    case 5:
      return r.fixed(4) ? Ok() : Unexpected(malformed("truncated fixed field"));
    default:
      return Unexpected(malformed(Sprintf("wire type %d", wt)));
  }
}

Result<json> decodeMessage(const Msg& m, std::string_view in, int depth) {
  // Bounds the recursion, and with it the stack, for values nested in values. One key-value list
  // inside another costs three levels: list, pair, value.
  if (depth > 32) return Unexpected(malformed("nested too deeply"));
  json out = json::object();
  Reader r(in);
  while (!r.done()) {
    HY_TRY_ASSIGN(uint64_t tag, r.varint());
    // The low three bits are the wire type, the rest the number: 0x0A is field 1 with wire type 2.
    const auto num = static_cast<uint32_t>(tag >> 3);
    const auto wt = static_cast<uint32_t>(tag & 7);
    const Field* f = m.byNumber(num);
    if (f == nullptr) {
      HY_TRY(skip(r, wt));
      continue;
    }
    const std::string key = camel(f->name);
    auto add = [&](json v) {
      // push_back turns the null that out[key] creates into an array, so a list without elements
      // has no key at all. A single field that comes twice keeps its last value.
      if (f->repeated) {
        out[key].push_back(std::move(v));
      } else {
        out[key] = std::move(v);
      }
    };
    // Numeric lists may come packed into one length-prefixed block or as one tagged value each,
    // and both must be read. For explicit_bounds the block is a run of 8-byte doubles, and each is
    // added as if it had come alone.
    if (wt == 2 && wireTypeOf(f->kind) != 2) {
      // A packed run of scalars.
      HY_TRY_ASSIGN(std::string_view packed, r.bytes());
      Reader pr(packed);
      while (!pr.done()) {
        HY_TRY_ASSIGN(json v, scalar(pr, f->kind, wireTypeOf(f->kind)));
        add(std::move(v));
      }
      continue;
    }
    // A known field with the wrong wire type fails instead of being skipped, so its data is not
    // lost silently.
    if (wt != wireTypeOf(f->kind)) return Unexpected(malformed(Sprintf("wire type %d for field %s", wt, f->name)));
    if (wt != 2) {
      HY_TRY_ASSIGN(json v, scalar(r, f->kind, wt));
      add(std::move(v));
      continue;
    }
    HY_TRY_ASSIGN(std::string_view b, r.bytes());
    switch (f->kind) {
      case Kind::kString:
        add(std::string(b));
        break;
      case Kind::kBytes:
        add(util::Base64Encode(b));
        break;
      case Kind::kId:
        add(util::HexEncode(b));
        break;
      default: {
        // The nested call sees only the bytes of its own field, so a bad length inside it cannot
        // reach into the fields that follow.
        HY_TRY_ASSIGN(json v, decodeMessage(*f->msg, b, depth + 1));
        add(std::move(v));
      }
    }
  }
  return out;
}

// The JSON value of a field given under either spelling of its name.
const json* member(const json& j, const Field& f) {
  // An explicit null counts as absent, and camelCase wins when both spellings are there. The
  // pointer is into j and lives no longer than j does.
  if (!j.is_object()) return nullptr;
  auto it = j.find(camel(f.name));
  if (it == j.end()) it = j.find(f.name);
  return it == j.end() || it->is_null() ? nullptr : &*it;
}

// Unsigned values above the int64 range come back as the negative number with the same bits, and
// callers that want them unsigned cast back: "18446744073709551615" passes through here as -1.
Result<int64_t> jsonInteger(const json& v, const char* name) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    const bool negative = !s.empty() && s[0] == '-';
    uint64_t u = 0;
    auto [p, ec] = std::from_chars(s.data() + (negative ? 1 : 0), s.data() + s.size(), u);
    // The whole string must be digits after the optional minus, so "", "12x" and "+5" all fail.
    if (ec == std::errc() && p == s.data() + s.size()) {
      return negative ? -static_cast<int64_t>(u) : static_cast<int64_t>(u);
    }
  }
  return Unexpected(errors::New(Sprintf("field %s: %s is not an integer", name, v.dump())));
}

Result<double> jsonDouble(const json& v, const char* name) {
  if (v.is_number()) return v.get<double>();
  if (v == "NaN") return std::nan("");
  if (v == "Infinity") return HUGE_VAL;
  if (v == "-Infinity") return -HUGE_VAL;
  return Unexpected(errors::New(Sprintf("field %s: %s is not a number", name, v.dump())));
}

// A break out of the switch means the value has the wrong type and leads to the error at the end;
// every accepted value returns from its case.
Result<json> normalizeScalar(const Field& f, const json& v) {
  switch (f.kind) {
    case Kind::kString:
      if (!v.is_string()) break;
      return v;
    case Kind::kBytes: {
      // Decoded only as a check; the text is passed on as it came.
      if (!v.is_string() || !util::Base64Decode(v.get<std::string>())) break;
      return v;
    }
    case Kind::kId: {
      if (!v.is_string()) break;
      auto raw = util::HexDecode(v.get<std::string>());
      if (!raw) break;
      // Encoded again so that the letter case matches what decodeMessage writes, and an id
      // compares equal whichever way it came in.
      return json(util::HexEncode(*raw));
    }
    case Kind::kBool:
      if (!v.is_boolean()) break;
      return v;
    case Kind::kDouble: {
      HY_TRY_ASSIGN(double d, jsonDouble(v, f.name));
      return doubleValue(d);
    }
    case Kind::kInt64:
    case Kind::kSfixed64: {
      HY_TRY_ASSIGN(int64_t i, jsonInteger(v, f.name));
      return json(std::to_string(i));
    }
    case Kind::kUint64:
    case Kind::kFixed64: {
      HY_TRY_ASSIGN(int64_t i, jsonInteger(v, f.name));
      return json(std::to_string(static_cast<uint64_t>(i)));
    }
    case Kind::kInt32:
    // Enum fields such as kind and severity_number have this kind too, so they are taken as
    // numbers; an enum name in a string is refused by jsonInteger.
    case Kind::kSint32: {
      HY_TRY_ASSIGN(int64_t i, jsonInteger(v, f.name));
      return json(static_cast<int32_t>(i));
    }
    default: {
      HY_TRY_ASSIGN(int64_t i, jsonInteger(v, f.name));
      return json(static_cast<uint32_t>(i));
    }
  }
  return Unexpected(errors::New(Sprintf("field %s: unexpected value %s", f.name, v.dump())));
}

// Builds a new object from the fields the table knows, so unknown keys drop out without an error,
// as unknown numbers do in decodeMessage.
Result<json> normalize(const Msg& m, const json& in, int depth) {
  if (!in.is_object()) return Unexpected(errors::New(Sprintf("expected an object, got %s", in.dump())));
  if (depth > 32) return Unexpected(errors::New("nested too deeply"));
  json out = json::object();
  for (const Field& f : m.fields) {
    const json* v = member(in, f);
    if (v == nullptr) continue;
    const std::string key = camel(f.name);
    auto one = [&](const json& item) -> Result<json> {
      if (f.kind == Kind::kMessage) return normalize(*f.msg, item, depth + 1);
      return normalizeScalar(f, item);
    };
    if (f.repeated) {
      // An empty list stays as an empty list here, where the protobuf path leaves the key out. A
      // null element is an error, unlike a null field.
      if (!v->is_array()) return Unexpected(errors::New(Sprintf("field %s: expected a list", f.name)));
      json list = json::array();
      for (const json& item : *v) {
        HY_TRY_ASSIGN(json n, one(item));
        list.push_back(std::move(n));
      }
      out[key] = std::move(list);
    } else {
      HY_TRY_ASSIGN(out[key], one(*v));
    }
  }
  return out;
}

// Expects the JSON types the decoders produce: get throws on any other, while number text that
// does not parse is written as 0.
void encodeScalar(otel::otlp::Writer& w, const Field& f, const json& v) {
  switch (f.kind) {
    case Kind::kString:
      w.String(f.num, v.get<std::string>());
      break;
    case Kind::kBytes:
      w.String(f.num, util::Base64Decode(v.get<std::string>()).value_or(""));
      break;
    case Kind::kId:
      w.String(f.num, util::HexDecode(v.get<std::string>()).value_or(""));
      break;
    case Kind::kBool:
      w.Bool(f.num, v.get<bool>());
      break;
    case Kind::kDouble:
      w.Double(f.num, jsonDouble(v, f.name).value_or(0));
      break;
    case Kind::kFixed64:
    case Kind::kSfixed64:
      w.Fixed64(f.num, static_cast<uint64_t>(jsonInteger(v, f.name).value_or(0)));
      break;
    case Kind::kFixed32:
      w.Fixed32(f.num, static_cast<uint32_t>(jsonInteger(v, f.name).value_or(0)));
      break;
    case Kind::kInt32:
      // Negative int32 values are sign-extended to ten bytes on the wire.
      w.Varint(f.num, static_cast<uint64_t>(static_cast<int64_t>(jsonInteger(v, f.name).value_or(0))));
      break;
    case Kind::kSint32: {
      const auto i = static_cast<int32_t>(jsonInteger(v, f.name).value_or(0));
      // Zigzag, the reverse of the step in scalar: i >> 31 is all ones for a negative i, so -2
      // gives 0xFFFFFFFC ^ 0xFFFFFFFF = 3, and 2 gives 4.
      w.Varint(f.num, (static_cast<uint32_t>(i) << 1) ^ static_cast<uint32_t>(i >> 31));
      break;
    }
    default:
      w.Varint(f.num, static_cast<uint64_t>(jsonInteger(v, f.name).value_or(0)));
  }
}

// Goes by the table, so a key that a processor added and the table does not know is left out of
// the bytes. A j that is not an object adds no fields.
void encodeMessage(otel::otlp::Writer& w, const Msg& m, const json& j) {
  for (const Field& f : m.fields) {
    const json* v = member(j, f);
    if (v == nullptr) continue;
    auto one = [&](const json& item) {
      if (f.kind == Kind::kMessage) {
        w.Message(f.num, [&](otel::otlp::Writer& inner) { encodeMessage(inner, *f.msg, item); });
      } else {
        encodeScalar(w, f, item);
      }
    };
    if (!f.repeated) {
      one(*v);
    } else if (f.kind == Kind::kFixed64) {
      std::vector<uint64_t> vs;
      for (const json& item : *v) vs.push_back(static_cast<uint64_t>(jsonInteger(item, f.name).value_or(0)));
      w.PackedFixed64(f.num, vs);
    } else if (f.kind == Kind::kDouble) {
      std::vector<double> vs;
      for (const json& item : *v) vs.push_back(jsonDouble(item, f.name).value_or(0));
      w.PackedDouble(f.num, vs);
    } else {
      for (const json& item : *v) one(item);
    }
  }
}

}  // namespace

std::string_view SignalName(Signal s) {
  switch (s) {
    case Signal::kTraces:
      return "traces";
    case Signal::kLogs:
      return "logs";
    case Signal::kMetrics:
      break;
  }
  return "metrics";
}

// Must equal camel of the one field in the matching request table, since that is the key the
// decoders write.
std::string_view ResourceKey(Signal s) {
  switch (s) {
    case Signal::kTraces:
      return "resourceSpans";
    case Signal::kLogs:
      return "resourceLogs";
    case Signal::kMetrics:
      break;
  }
  return "resourceMetrics";
}

// An empty body is a valid message without fields and gives an empty object, not an error.
Result<json> DecodeProtobuf(Signal s, std::string_view body) { return decodeMessage(request(s), body, 0); }

Result<json> DecodeJSON(Signal s, std::string_view body) {
  // With exceptions turned off, a syntax error gives a discarded value, which must be tested
  // before normalize looks at it.
  json in = json::parse(body, nullptr, false);
  if (in.is_discarded()) return Unexpected(errors::New("malformed JSON body"));
  return normalize(request(s), in, 0);
}

std::string EncodeProtobuf(Signal s, const json& j) {
  otel::otlp::Writer w;
  encodeMessage(w, request(s), j);
  return w.Bytes();
}

}  // namespace halyard::otelcol
