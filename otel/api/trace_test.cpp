#include "otel/api/trace.h"

#include <gtest/gtest.h>

#include "util/trace_context.h"

namespace halyard::otel::api {
namespace {

TEST(TraceIDTest, HexFormsRoundTripAndZeroOrMalformedTextIsRefused) {
  auto t = TraceIDFromHex("4BF92F3577B34DA6A3CE929D0E0E4736");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->String(), "4bf92f3577b34da6a3ce929d0e0e4736");
  auto s = SpanIDFromHex("00f067aa0ba902b7");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->String(), "00f067aa0ba902b7");

  for (std::string_view bad : {"00000000000000000000000000000000", "4bf92f3577b34da6a3ce929d0e0e473",
                               "4bf92f3577b34da6a3ce929d0e0e47zz", ""}) {
    SCOPED_TRACE(bad);
    auto r = TraceIDFromHex(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(errors::Is(r.error(), ErrInvalidTraceID));
  }
  EXPECT_TRUE(errors::Is(SpanIDFromHex("0000000000000000").error(), ErrInvalidSpanID));
}

TEST(SpanContextTest, ASpanPutIntoAContextIsWhatTheLoggerSees) {
  SpanContext sc(*TraceIDFromHex("abababababababababababababababab"), *SpanIDFromHex("0101010101010101"), 0);
  Context ctx = ContextWithSpanContext(Context::Background(), sc);

  halyard::SpanContext carried = halyard::SpanContextFromContext(ctx);
  EXPECT_TRUE(carried.IsValid());
  EXPECT_EQ(carried.TraceIDHex(), "abababababababababababababababab");
  EXPECT_EQ(carried.SpanIDHex(), "0101010101010101");

  SpanContext back = api::SpanContextFromContext(ctx);
  EXPECT_TRUE(back.IsValid());
  EXPECT_FALSE(back.IsSampled());
  EXPECT_EQ(back.GetSpanID(), sc.GetSpanID());
}

TEST(SpanContextTest, AContextWithoutASpanGivesAnInvalidNonRecordingSpan) {
  auto span = SpanFromContext(Context::Background());
  EXPECT_FALSE(span->IsRecording());
  EXPECT_FALSE(span->GetSpanContext().IsValid());
}

TEST(SpanContextTest, ACarrierSetWithoutThisApiIsReadToo) {
  halyard::SpanContext c;
  c.trace_id.fill(0x11);
  c.span_id.fill(0x22);
  c.sampled = true;
  SpanContext sc = api::SpanContextFromContext(halyard::ContextWithSpan(Context::Background(), c));
  EXPECT_TRUE(sc.IsValid());
  EXPECT_TRUE(sc.IsSampled());
  EXPECT_EQ(sc.GetTraceID().String(), std::string(32, '1'));
}

}  // namespace
}  // namespace halyard::otel::api
