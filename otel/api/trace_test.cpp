/*
 * Checks trace and span ids as hex text and span contexts carried in a Context. The tests parse
 * ids with TraceIDFromHex and SpanIDFromHex or fill their bytes directly, put a SpanContext into a
 * Context and read it back. A span context counts as valid here when both of its ids are non-zero.
 */
#include "otel/api/trace.h"

#include <gtest/gtest.h>


namespace halyard::otel::api {
namespace {

TEST(TraceIDTest, HexFormsRoundTripAndZeroOrMalformedTextIsRefused) {
  // Upper-case digits are accepted, but String() prints lower case, so the text that comes back
  // differs from the text that went in.
  auto t = TraceIDFromHex("4BF92F3577B34DA6A3CE929D0E0E4736");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->String(), "4bf92f3577b34da6a3ce929d0e0e4736");
  auto s = SpanIDFromHex("00f067aa0ba902b7");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->String(), "00f067aa0ba902b7");

  // One case for each way to fail: all zeros, 31 digits instead of 32, two characters that are not
  // hex, and no text.
  for (std::string_view bad : {"00000000000000000000000000000000", "4bf92f3577b34da6a3ce929d0e0e473",
                               "4bf92f3577b34da6a3ce929d0e0e47zz", ""}) {
    SCOPED_TRACE(bad);
    auto r = TraceIDFromHex(bad);
    // A fatal assertion, since error() on the next line is meaningful only for a failed result.
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(errors::Is(r.error(), ErrInvalidTraceID));
  }
  EXPECT_TRUE(errors::Is(SpanIDFromHex("0000000000000000").error(), ErrInvalidSpanID));
}

TEST(SpanContextTest, ASpanPutIntoAContextIsWhatTheLoggerSees) {
  SpanContext sc(*TraceIDFromHex("abababababababababababababababab"), *SpanIDFromHex("0101010101010101"), 0);
  Context ctx = ContextWithSpanContext(Context::Background(), sc);

  SpanContext back = api::SpanContextFromContext(ctx);
  EXPECT_TRUE(back.IsValid());
  // The flags were 0, so the context is valid yet not sampled.
  EXPECT_FALSE(back.IsSampled());
  EXPECT_EQ(back.GetSpanID(), sc.GetSpanID());
}

TEST(SpanContextTest, AContextWithoutASpanGivesAnInvalidNonRecordingSpan) {
  auto span = SpanFromContext(Context::Background());
  EXPECT_FALSE(span->IsRecording());
  EXPECT_FALSE(span->GetSpanContext().IsValid());
}

TEST(SpanContextTest, SpanTravelsInContextAsHexWithItsFlags) {
  EXPECT_FALSE(api::SpanContextFromContext(Context::Background()).IsValid());
  TraceID trace;
  trace.bytes = {0x4b, 0xf9, 0x2f, 0x35, 0x77, 0xb3, 0x4d, 0xa6, 0xa3, 0xce, 0x92, 0x9d, 0x0e, 0x0e, 0x47, 0x36};
  // A trace id alone is not enough.
  EXPECT_FALSE(SpanContext(trace, SpanID{}).IsValid());  // span id still zero
  SpanID span;
  span.bytes = {0x00, 0xf0, 0x67, 0xaa, 0x0b, 0xa9, 0x02, 0xb7};
  Context ctx = ContextWithSpanContext(Context::Background(), SpanContext(trace, span, FlagsSampled, true));
  SpanContext got = api::SpanContextFromContext(ctx);
  EXPECT_TRUE(got.IsValid());
  EXPECT_TRUE(got.IsSampled());
  EXPECT_TRUE(got.IsRemote());
  EXPECT_EQ(got.GetTraceID().String(), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(got.GetSpanID().String(), "00f067aa0ba902b7");
}

}  // namespace
}  // namespace halyard::otel::api
