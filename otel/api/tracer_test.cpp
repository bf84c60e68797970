/*
 * Checks that tracers from the process-wide provider follow whatever provider is installed at the
 * time of each Start. One test takes a tracer first, then installs a recording provider and
 * removes it again, starting a span at each stage. The other compares tracer pointers by scope
 * name.
 */
#include "otel/api/tracer.h"

#include <gtest/gtest.h>

#include "otel/api/testing/recording.h"

namespace halyard::otel::api {
namespace {

using testing::RecordingTracerProvider;

class TracerTest : public ::testing::Test {
 protected:
  // The provider is shared by the whole process, so a recorder left installed would collect spans
  // from later tests.
  void TearDown() override { SetTracerProvider(nullptr); }
};

TEST_F(TracerTest, ATracerTakenBeforeInstallationRecordsOnceAProviderIsInstalled) {
  auto tracer = GetTracer("halyard/test-early");
  auto parent = SpanContext(*TraceIDFromHex("0af7651916cd43dd8448eb211c80319c"), *SpanIDFromHex("b7ad6b7169203331"),
                            FlagsSampled, true);
  Context ctx = ContextWithSpanContext(Context::Background(), parent);

  // Nothing installed: the span records nothing and carries the parent on.
  auto [c0, s0] = tracer->Start(ctx, "before");
  EXPECT_FALSE(s0->IsRecording());
  // The span made without a provider has no id of its own: the returned context still names the
  // remote parent.
  EXPECT_EQ(SpanContextFromContext(c0).GetSpanID(), parent.GetSpanID());
  s0->End();

  auto rec = std::make_shared<RecordingTracerProvider>();
  SetTracerProvider(rec);
  // The same tracer object as before, not a newly taken one.
  auto [c1, s1] = tracer->Start(ctx, "after");
  EXPECT_TRUE(s1->IsRecording());
  const KeyValue attrs[] = {StringAttr("k", "v")};
  s1->SetAttributes(attrs);
  s1->SetStatus(StatusCode::Error, "broken");
  s1->RecordError(errors::New("boom"));
  s1->End();
  s1->End();  // a second end changes nothing

  auto ended = rec->Ended();
  // Fatal, because the lines below index ended[0].
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].scope, "halyard/test-early");
  EXPECT_EQ(ended[0].name, "after");
  EXPECT_EQ(ended[0].parent.GetSpanID(), parent.GetSpanID());
  EXPECT_EQ(ended[0].context.GetTraceID(), parent.GetTraceID());
  EXPECT_EQ(ended[0].attributes, std::vector<KeyValue>{StringAttr("k", "v")});
  EXPECT_EQ(ended[0].status, StatusCode::Error);
  EXPECT_EQ(ended[0].statusDescription, "broken");
  EXPECT_EQ(ended[0].errors, std::vector<std::string>{"boom"});
  EXPECT_EQ(SpanContextFromContext(c1).GetSpanID(), ended[0].context.GetSpanID());

  // Taking the provider away returns to recording nothing.
  SetTracerProvider(nullptr);
  auto [c2, s2] = tracer->Start(ctx, "gone");
  EXPECT_FALSE(s2->IsRecording());
  s2->End();
  // Still one span, the one named "after": "gone" never reached the recorder.
  EXPECT_EQ(rec->Ended().size(), 1u);
}

TEST_F(TracerTest, TheProcessWideProviderHandsOutOneTracerPerScope) {
  EXPECT_EQ(GetTracer("halyard/a"), GetTracerProvider()->GetTracer("halyard/a"));
  EXPECT_NE(GetTracer("halyard/a"), GetTracer("halyard/b"));
}

}  // namespace
}  // namespace halyard::otel::api
