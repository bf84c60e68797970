// The span and log encodings against the reference SDK: its requests read
// back through share/otel/otlp.proto without a field it does not know, and
// ours carry the same fields under the same numbers.
#include <gtest/gtest.h>

#include <fstream>

#include "otel/otlp/logs.h"
#include "otel/otlp/testing/receiver.h"
#include "otel/otlp/traces.h"
#include "util/nlohmann_json.h"
#include "util/testing/fs.h"
#include "util/testing/shell.h"

namespace halyard::otel::otlp {
namespace {

using nlohmann::json;

// Our request written to dir/ours.<signal> and read back by receiver.py.
json readBack(const std::string& dir, const std::string& signal, const std::string& body) {
  // The signal in the name keeps the traces and logs bodies apart in the one folder.
  const std::string file = dir + "/ours." + signal;
  // The stream is a temporary, destroyed at the end of this statement; that flushes and closes the
  // file before the script reads it.
  std::ofstream(file, std::ios::binary) << body;
  auto r = util::testing::RunShell("/usr/bin/python3 " + util::testing::ShellQuote(HALYARD_OTLP_RECEIVER) + " " +
                                   util::testing::ShellQuote(HALYARD_OTLP_PROTO_DIR) + " " +
                                   util::testing::ShellQuote(dir) + " --decode " + util::testing::ShellQuote(file));
  EXPECT_EQ(r.status, 0) << r.output;
  // With exceptions off, output that is not JSON gives a discarded value instead of a throw; a
  // failed script has already been reported above.
  return json::parse(r.output, nullptr, false);
}

// Names of the top-level fields only. The set makes the comparison independent of field order and
// leaves nested objects and values out of it.
std::set<std::string> keys(const json& j) {
  std::set<std::string> out;
  for (const auto& [k, v] : j.items()) out.insert(k);
  return out;
}

// Builds a span and a log record with the same content as the reference's samples, then compares
// field names and values. The literals below have to match those samples, since name, kind,
// attributes, status and the like are compared by value, while times are compared only by being
// present.
TEST(SignalsTest, SpansAndLogRecordsOfTheReferenceAndOursReadBackWithTheSameFields) {
  util::testing::TempDir dir;
  const std::string refTraces = testing::ReferenceJSON(dir.path(), "traces");
  const std::string refLogs = testing::ReferenceJSON(dir.path(), "logs");
  // An empty string means the helper failed; stopping here keeps json::parse below from throwing
  // on empty text.
  ASSERT_FALSE(refTraces.empty() || refLogs.empty()) << "node, the reference packages or protoc failed";
  const json refSpan = json::parse(refTraces)["resource_spans"][0]["scope_spans"][0]["spans"][0];
  const json refRecord = json::parse(refLogs)["resource_logs"][0]["scope_logs"][0]["log_records"][0];
  ASSERT_EQ(refSpan["name"], "child");
  EXPECT_EQ(refSpan["links"][0]["attributes"][0]["key"], "why");

  auto res = std::make_shared<const sdk::Resource>(
      sdk::Resource{{api::StringAttr("service.name", "orvane-halyard")}, "https://opentelemetry.io/schemas/1.40.0"});
  const api::SpanContext parent(api::TraceIDFromHex("5b8efff798038103d269b633813fc60c").value(),
                                api::SpanIDFromHex("eee19b7ec3c1b174").value(), api::FlagsSampled);
  // Same trace as the parent, with a span ID that differs in its last digit, so a mix-up of the
  // two would show.
  const api::SpanContext self(parent.GetTraceID(), api::SpanIDFromHex("eee19b7ec3c1b175").value(), api::FlagsSampled);
  auto span = std::make_shared<sdk::SpanData>();
  span->Scope = "halyard/queue";
  span->Name = "child";
  span->Context = self;
  span->Parent = parent;
  // A link here is a bare span context. The reference link's "why" attribute has no counterpart in
  // it, and keys() does not look that deep.
  span->Links = {parent};
  span->Kind = api::SpanKind::Client;
  span->Start = std::chrono::system_clock::now();
  span->End = span->Start + std::chrono::milliseconds(1);
  // One attribute each of boolean, integer and double type; the negative integer also checks that
  // the sign survives.
  span->Attributes = {api::BoolAttr("is_public", true), api::Int64Attr("rows", -3), api::Float64Attr("ratio", 0.5)};
  span->Events = {{"exception", span->Start, {api::StringAttr("exception.message", "boom")}}};
  span->Status = api::StatusCode::Error;
  span->StatusDescription = "boom";
  span->Res = res;
  const json ours = readBack(dir.path(), "traces", EncodeSpans({span}));
  const json oursSpan = ours["resource_spans"][0]["scope_spans"][0]["spans"][0];
  EXPECT_EQ(keys(oursSpan), keys(refSpan)) << oursSpan.dump() << "\n" << refSpan.dump();
  // Only fields that depend on neither the clock nor the IDs can be compared by value with the
  // reference.
  for (const char* same : {"name", "kind", "attributes", "status", "flags"}) {
    EXPECT_EQ(oursSpan[same], refSpan[same]) << same;
  }
  EXPECT_EQ(oursSpan["events"][0]["attributes"], refSpan["events"][0]["attributes"]);
  // The JSON form of a protobuf bytes field is base64: the trace ID's first bytes 5b 8e ff become
  // "W47/".
  EXPECT_EQ(oursSpan["trace_id"], "W47/95gDgQPSabYzgT/GDA==");
  // The span links to its own parent, so both fields must hold the same ID.
  EXPECT_EQ(oursSpan["links"][0]["span_id"], oursSpan["parent_span_id"]);
  EXPECT_EQ(ours["resource_spans"][0]["schema_url"], "https://opentelemetry.io/schemas/1.40.0");

  auto log = std::make_shared<sdk::LogData>();
  log->Scope = "halyard/zqlog";
  log->Record.SetTimestamp(std::chrono::system_clock::now());
  // Set by hand because the record goes straight to EncodeLogs, without the logger whose Emit
  // would fill it in.
  log->Record.SetObservedTimestamp(log->Record.Timestamp());
  log->Record.SetSeverity(api::Severity::Info);
  log->Record.SetSeverityText("info");
  log->Record.SetBody(api::AttrValue::String("Starting Halyard"));
  log->Record.SetEventName("start");
  const std::vector<api::KeyValue> pid = {api::Int64Attr("pid", 42)};
  log->Record.AddAttributes(pid);
  log->Span = self;
  log->Res = res;
  const json oursRecord = readBack(dir.path(), "logs", EncodeLogs({log}))["resource_logs"][0]["scope_logs"][0]["log_records"][0];
  EXPECT_EQ(keys(oursRecord), keys(refRecord)) << oursRecord.dump() << "\n" << refRecord.dump();
  for (const char* same : {"severity_number", "severity_text", "body", "attributes", "flags", "event_name"}) {
    EXPECT_EQ(oursRecord[same], refRecord[same]) << same;
  }
  // The record was given the span's own context, so both signals must carry one span ID for a
  // backend to join them.
  EXPECT_EQ(oursRecord["span_id"], oursSpan["span_id"]);
}

}  // namespace
}  // namespace halyard::otel::otlp
