/*
 * Exercises the traceparent and baggage formats, first as plain strings and then through a
 * MapCarrier. The string tests run tables of accepted and refused values. The map tests inject
 * from one context, look at the raw fields, and extract into a background context to see that the
 * same values come back.
 */
#include "otel/api/propagation.h"

#include <gtest/gtest.h>

#include "otel/api/baggage.h"

namespace halyard::otel::api {
namespace {

TEST(TraceParentTest, ParsesOnlyWellFormedValues) {
  struct Case {
    std::string value;
    bool ok;
  };
  const std::string good = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
  // Each refused value is close to a valid one, so that it fails on one particular rule. For
  // example, the value without flags has 52 characters and fails on length, while "-01x" has a
  // 56th character that is not a dash. The version 01 value passes because its extra text starts
  // with a dash.
  const std::vector<Case> cases = {
      {good, true},
      {"01-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-00-future", true},
      {"ff-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01", false},
      {good + "-x", false},  // version 00 has nothing after the flags
      {"01-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01x", false},
      {"00-0AF7651916CD43DD8448EB211C80319C-b7ad6b7169203331-01", false},
      {"00-00000000000000000000000000000000-b7ad6b7169203331-01", false},
      {"00-0af7651916cd43dd8448eb211c80319c-0000000000000000-01", false},
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331", false},
      {"00_0af7651916cd43dd8448eb211c80319c_b7ad6b7169203331_01", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // Adds the value under test to a failure message, as the cases share the same assertions.
    SCOPED_TRACE(c.value);
    auto sc = ParseTraceParent(c.value);
    EXPECT_EQ(sc.has_value(), c.ok);
    if (sc) {
      EXPECT_TRUE(sc->IsRemote());
      EXPECT_EQ(sc->GetTraceID().String(), "0af7651916cd43dd8448eb211c80319c");
    }
  }
  auto sc = ParseTraceParent(good);
  ASSERT_TRUE(sc.has_value());
  EXPECT_TRUE(sc->IsSampled());
  // The round trip is exact only for version 00, because FormatTraceParent writes "00" whatever
  // version was parsed.
  EXPECT_EQ(FormatTraceParent(*sc), good);
}

TEST(TraceParentTest, InjectAndExtractCarryTheSpanContextThroughAMap) {
  std::map<std::string, std::string> fields;
  MapCarrier carrier(fields);
  InjectTraceContext(Context::Background(), carrier);
  EXPECT_TRUE(fields.empty());  // no span, nothing written

  // Flags of 0 make the span unsampled, which must survive the trip just as a set flag does.
  SpanContext sc(*TraceIDFromHex("4bf92f3577b34da6a3ce929d0e0e4736"), *SpanIDFromHex("00f067aa0ba902b7"), 0);
  InjectTraceContext(ContextWithSpanContext(Context::Background(), sc), carrier);
  EXPECT_EQ(fields.at("traceparent"), "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00");

  SpanContext back = SpanContextFromContext(ExtractTraceContext(Context::Background(), carrier));
  EXPECT_EQ(back.GetTraceID(), sc.GetTraceID());
  EXPECT_EQ(back.GetSpanID(), sc.GetSpanID());
  EXPECT_FALSE(back.IsSampled());

  // Seven characters fail the length check, so extraction returns the background context
  // unchanged, which has no span.
  fields["traceparent"] = "garbage";
  EXPECT_FALSE(SpanContextFromContext(ExtractTraceContext(Context::Background(), carrier)).IsValid());
}

}  // namespace
}  // namespace halyard::otel::api

namespace halyard::otel::api {
namespace {

TEST(BaggageTest, FieldsParseLenientlyAboutBlanksButRefuseMalformedMembers) {
  struct Case {
    std::string field;
    // An empty Baggage and nullopt differ: an empty field is valid and has no members, a malformed
    // one is refused as a whole.
    std::optional<Baggage> want;
  };
  const std::vector<Case> cases = {
      {"contentGuid=abc,jobId=42", Baggage{{"contentGuid", "abc"}, {"jobId", "42"}}},
      {" k = v%20w ; prop=1 , x=", Baggage{{"k", "v w"}, {"x", ""}}},
      {"", Baggage{}},
      {"novalue", std::nullopt},
      {"bad key=v", std::nullopt},
      {"k=%zz", std::nullopt},
      {"=v", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(ParseBaggage(c.field), c.want);
  }
  // Members come out in key order, j before k, though k was given first. Blank, comma and percent
  // sign are escaped because they would not survive parsing as they are.
  EXPECT_EQ(FormatBaggage({{"k", "a b,c%"}, {"j", "1"}}), "j=1,k=a%20b%2Cc%25");
}

TEST(BaggageTest, TravelsWithTheTraceThroughAMap) {
  Context ctx = ContextWithBaggage(Context::Background(), {{"contentGuid", "g-1"}});
  EXPECT_EQ(BaggageMember(ctx, "contentGuid"), "g-1");
  EXPECT_EQ(BaggageMember(Context::Background(), "contentGuid"), std::nullopt);
  std::map<std::string, std::string> fields;
  MapCarrier carrier(fields);
  InjectTraceContext(ctx, carrier);
  EXPECT_EQ(fields.count("traceparent"), 0u);  // no span, only baggage
  EXPECT_EQ(fields.at("baggage"), "contentGuid=g-1");
  Context back = ExtractTraceContext(Context::Background(), carrier);
  EXPECT_EQ(BaggageMember(back, "contentGuid"), "g-1");
}

}  // namespace
}  // namespace halyard::otel::api
