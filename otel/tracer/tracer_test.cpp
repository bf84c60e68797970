/*
 * Runs the real pipeline against a test receiver and reads back the JSON it holds, so the exported
 * form of the spans is checked. One test covers trace context in maps before and after a provider
 * is installed, the other the tree, status, resource and public mark of exported spans. Each call
 * of New installs its own provider process-wide, and the export test shuts its service down before
 * reading, since spans may wait in a batch until then.
 */
#include "otel/tracer/tracer.h"

#include <gtest/gtest.h>

#include "otel/api/baggage.h"
#include "otel/otlp/testing/receiver.h"
#include "util/fmt.h"
#include "util/nlohmann_json.h"
#include "util/testing/fs.h"
#include "zqlog/capturing_logger.h"

namespace halyard::otel::tracer {
namespace {

using nlohmann::json;

// The innermost error, shared so that errors::Is can look for it inside the wrapped one.
const Error kBoom = errors::New("boom");

// The spans of every batch the receiver holds, by name.
std::map<std::string, json> spansByName(const otlp::testing::Receiver& rx) {
  std::map<std::string, json> out;
  for (const std::string& b : rx.Batches("traces")) {
    const json batch = json::parse(b);
    for (const json& rs : batch["resource_spans"]) {
      for (const json& ss : rs["scope_spans"]) {
        for (json s : ss["spans"]) {
          // The resource and scope sit on the enclosing levels, so they are copied into the span
          // to be checked from it alone.
          s["resource"] = rs["resource"];
          s["scope"] = ss["scope"];
          // A later span of the same name would replace an earlier one, so names must differ
          // within a test.
          out[s["name"].get<std::string>()] = s;
        }
      }
    }
  }
  return out;
}

// True only for a boolean true under "is_public"; the first attribute with that key decides, and a
// span without attributes counts as unmarked.
bool marked(const json& span) {
  for (const json& kv : span.value("attributes", json::array())) {
    if (kv["key"] == "is_public") return kv["value"] == json({{"bool_value", true}});
  }
  return false;
}

Options options(const otlp::testing::Receiver& rx, bool publicOnly) {
  Options o;
  o.CollectorEndpoint = rx.Endpoint();
  o.NodeName = "node1";
  o.PublicTracesOnly = publicOnly;
  return o;
}

// The tests share the process-wide provider: the first runs before any is
// installed.
TEST(TracerTest, MapsStayEmptyUntilAProviderIsInstalledThenCarryTheSpanAndBaggage) {
  // The parent has valid IDs, so the map below does not stay empty merely for want of a trace
  // context.
  auto [withSpan, span] = api::GetTracer("t")->Start(
      api::ContextWithSpanContext(Context::Background(),
                                  api::SpanContext(api::TraceIDFromHex("0af7651916cd43dd8448eb211c80319c").value(),
                                                   api::SpanIDFromHex("b7ad6b7169203331").value(), 1)),
      "before");
  std::map<std::string, std::string> before;
  InjectTraceContextIntoMap(withSpan, before);
  EXPECT_TRUE(before.empty());

  util::testing::TempDir dir;
  otlp::testing::Receiver rx(dir.path());
  ASSERT_TRUE(rx.Ready());
  auto svc = New(Context::Background(), zqlog::NewCapturingLogger({}), options(rx, true));
  ASSERT_TRUE(svc) << svc.error().Message();
  auto [ctx, s] = api::GetTracer("t")->Start(api::ContextWithBaggage(Context::Background(), {{"job", "j 1"}}), "work");
  std::map<std::string, std::string> m;
  InjectTraceContextIntoMap(ctx, m);
  EXPECT_EQ(m.count("traceparent"), 1u);
  // The space is percent-encoded on the way out, "j 1" becoming "j%201", and decoded again by the
  // extraction below.
  EXPECT_EQ(m["baggage"], "job=j%201");
  const Context back = ExtractTraceContextFromMap(m);
  const api::SpanContext sc = api::SpanContextFromContext(back);
  EXPECT_EQ(sc.GetTraceID(), s->GetSpanContext().GetTraceID());
  EXPECT_EQ(sc.GetSpanID(), s->GetSpanContext().GetSpanID());
  EXPECT_TRUE(sc.IsRemote());
  EXPECT_TRUE(sc.IsSampled());
  EXPECT_EQ(api::BaggageMember(back, "job"), "j 1");
  s->End();
  ASSERT_TRUE((*svc)->Shutdown(Context::Background()));
}

TEST(TracerTest, ExportsSpansWithTheirTreeStatusAndResourceAndMarksOnlyPublicNames) {
  // The mark needs both the option and a public name: "store.query" fails on the name, the last
  // row on the option.
  struct Case {
    bool publicOnly;
    std::string name;
    bool wantMark;
  } cases[] = {
      {true, "queue.item.process", true},
      {true, "store.query", false},
      {false, "queue.item.process", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.publicOnly ? " public only" : ""));
    util::testing::TempDir dir;
    // A receiver for each case keeps the spans of one case out of the next.
    otlp::testing::Receiver rx(dir.path());
    ASSERT_TRUE(rx.Ready());
    auto logger = zqlog::NewCapturingLogger({});
    auto svc = New(Context::Background(), logger, options(rx, c.publicOnly));
    ASSERT_TRUE(svc) << svc.error().Message();
    auto tracer = api::GetTracer("halyard/queue");
    std::string childSpanId;
    Status st = WithSpanFromTracer(Context::Background(), *tracer, c.name, [&](const Context& ctx, api::Span&) -> Status {
      api::SpanStartOptions client;
      client.kind = api::SpanKind::Client;
      auto [childCtx, child] = tracer->Start(ctx, "child", client);
      child->SetAttributes(std::vector{api::Int64Attr("rows", -3), api::StringAttr("db", "sqlite3")});
      child->End();
      // Wrapping with %w prefixes the message but keeps kBoom reachable for errors::Is.
      return Unexpected(Errorf("queue item 7: %w", kBoom));
    });
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::Is(st.error(), kBoom));
    EXPECT_EQ(st.error().Message(), "queue item 7: boom");
    // Shutdown flushes the batch processor; without it the receiver might not hold the spans yet.
    ASSERT_TRUE((*svc)->Shutdown(Context::Background()));

    auto spans = spansByName(rx);
    ASSERT_TRUE(spans.contains(c.name) && spans.contains("child")) << ::testing::PrintToString(rx.Batches("traces"));
    const json& parent = spans[c.name];
    const json& child = spans["child"];
    EXPECT_EQ(marked(parent), c.wantMark);
    EXPECT_FALSE(marked(child));
    EXPECT_EQ(child["trace_id"], parent["trace_id"]);
    EXPECT_EQ(child["parent_span_id"], parent["span_id"]);
    // A root span leaves the field out instead of sending an empty ID.
    EXPECT_EQ(parent.count("parent_span_id"), 0u);
    EXPECT_EQ(child["kind"], "SPAN_KIND_CLIENT");
    // 64-bit integers are strings in protobuf's JSON form, so -3 arrives as "-3".
    EXPECT_EQ(child["attributes"], json::parse(R"([{"key":"rows","value":{"int_value":"-3"}},
                                                    {"key":"db","value":{"string_value":"sqlite3"}}])"));
    EXPECT_EQ(parent["status"], json({{"code", "STATUS_CODE_ERROR"}, {"message", "queue item 7: boom"}}));
    EXPECT_EQ(parent["events"][0]["name"], "exception");
    EXPECT_EQ(parent["events"][0]["attributes"][0]["value"]["string_value"], "queue item 7: boom");
    EXPECT_EQ(parent["scope"]["name"], "halyard/queue");
    // The times are strings as well and are compared as numbers. The child ends inside f, before
    // the wrapper ends the parent.
    EXPECT_GE(std::stoull(parent["end_time_unix_nano"].get<std::string>()),
              std::stoull(child["end_time_unix_nano"].get<std::string>()));
    const std::string resource = parent["resource"].dump();
    EXPECT_NE(resource.find(R"({"key":"service.name","value":{"string_value":"orvane-halyard"}})"), std::string::npos)
        << resource;
    EXPECT_NE(resource.find(R"({"key":"halyard.node.name","value":{"string_value":"node1"}})"), std::string::npos);
    const auto lines = logger->Messages();
    const bool said = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("Public trace filtering enabled");
    });
    EXPECT_EQ(said, c.publicOnly);
  }
}

}  // namespace
}  // namespace halyard::otel::tracer
