/*
 * Checks the JSON forms of the API value types, both what they write and the exact error text for
 * input they refuse. The first test runs a table through roundTrip, which decodes into a fresh
 * object and encodes it again, so a row passes only when both directions agree with its expected
 * text. The second test looks at what a text round trip cannot show: the fields left behind after
 * null, plain-text input, a number JSON cannot hold, and the conversions from the store's GUIDs.
 */
#include "api/apitypes/apitypes.h"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

namespace halyard::api::apitypes {
namespace {

// Decodes input into a fresh T and writes it back: the round-trip text, or
// "error: <message>".
template <class T>
std::string roundTrip(std::string_view input) {
  // A new object per call keeps the fields set by one row from leaking into the next.
  T v;
  // The prefix keeps a refusal distinct from encoded output, so one string column can state either
  // outcome. After a failure v is not encoded, and its fields are not looked at.
  if (auto s = v.UnmarshalJSON(input); !s) return "error: " + s.error().Message();
  // NullFloat64 returns a Result from MarshalJSON, where the other types in the table return a
  // plain string. The choice must be made at compile time, because in an ordinary if both returns
  // would have to compile for each T.
  if constexpr (std::is_same_v<T, NullFloat64>) {
    return *v.MarshalJSON();
  } else {
    return v.MarshalJSON();
  }
}

TEST(ApiTypes, DecodeAndEncode) {
  const struct {
    std::string name;
    // Each instantiation of roundTrip has the same signature whatever its T, so types that have no
    // common base can share one table.
    std::function<std::string(std::string_view)> trip;
    std::string input, want;
  } cases[] = {
      {"Int64Str max", roundTrip<Int64Str>, "\"9223372036854775807\"", "\"9223372036854775807\""},
      {"Int64Str negative", roundTrip<Int64Str>, "\"-5\"", "\"-5\""},
      {"Int64Str from a number", roundTrip<Int64Str>, "5", "error: Can't decode '5' to Int64Str: not a JSON string"},
      {"Int64Str with a space", roundTrip<Int64Str>, "\" 5\"",
       "error: Can't decode ' 5' to Int64Str: strconv.ParseInt: parsing \" 5\": invalid syntax"},
      {"Int64Str from null", roundTrip<Int64Str>, "null", "error: Can't decode 'null' to Int64Str: not a JSON string"},
      {"Int64Str out of range", roundTrip<Int64Str>, "\"9223372036854775808\"",
       "error: Can't decode '9223372036854775808' to Int64Str: strconv.ParseInt: parsing \"9223372036854775808\": "
       "value out of range"},
      {"NullInt64Str null", roundTrip<NullInt64Str>, "null", "null"},
      {"NullInt64Str letters", roundTrip<NullInt64Str>, "\"abc\"",
       "error: Can't decode 'abc' to NullInt64Str: strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"NullInt32 in range", roundTrip<NullInt32>, "-2147483648", "-2147483648"},
      {"NullInt32 overflow", roundTrip<NullInt32>, "2147483648",
       "error: Can't decode '2147483648' to int32: value out of range"},
      {"NullInt64 fraction", roundTrip<NullInt64>, "1.5", "error: Can't decode '1.5' to int64: not an integer"},
      {"NullInt64 null", roundTrip<NullInt64>, "null", "null"},
      {"NullFloat64", roundTrip<NullFloat64>, "0.25", "0.25"},
      {"NullFloat64 string", roundTrip<NullFloat64>, "\"1\"", "error: Can't decode '\"1\"' to NullFloat64: not a JSON number"},
      {"NullString text", roundTrip<NullString>, "\"a<b\"", "\"a\\u003cb\""},
      {"NullString null", roundTrip<NullString>, "null", "null"},
      {"NullString number", roundTrip<NullString>, "3", "error: Type float64 can't be decoded to NullString"},
      {"NullString object", roundTrip<NullString>, "{}", "error: Type  can't be decoded to NullString"},
      {"NullBool true", roundTrip<NullBool>, "true", "true"},
      {"NullBool string", roundTrip<NullBool>, "\"true\"", "error: type string cannot be decoded to NullBool"},
      {"NullTime drops fraction", roundTrip<NullTime>, "\"2024-05-01T12:30:00.125Z\"", "\"2024-05-01T12:30:00Z\""},
      {"NullTime offset", roundTrip<NullTime>, "\"2024-05-01T12:30:00+02:00\"", "\"2024-05-01T10:30:00Z\""},
      {"NullTime null", roundTrip<NullTime>, "null", "null"},
      {"NullTime not a time", roundTrip<NullTime>, "\"yesterday\"",
       "error: parsing time \"yesterday\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"yesterday\" as \"2006\""},
      {"NullNanoTime keeps fraction", roundTrip<NullNanoTime>, "\"2024-05-01T12:30:00.120Z\"",
       "\"2024-05-01T12:30:00.12Z\""},
      {"NullNanoTime whole second", roundTrip<NullNanoTime>, "\"2024-05-01T12:30:00Z\"", "\"2024-05-01T12:30:00Z\""},
      {"Time zero", roundTrip<Time>, "\"0001-01-01T00:00:00Z\"", "\"0001-01-01T00:00:00Z\""},
      {"Time out of range", roundTrip<Time>, "\"0002-01-01T00:00:00Z\"",
       "error: parsing time \"0002-01-01T00:00:00Z\": year out of range"},
      {"NullGeneric", roundTrip<NullGeneric>, "{\"type\":\"x\",\"data\":1,\"extra\":2}", "{\"data\":1,\"type\":\"x\"}"},
      {"NullGeneric empty type", roundTrip<NullGeneric>, "{\"type\":\"\",\"data\":[1]}", "null"},
      {"NullGeneric null data", roundTrip<NullGeneric>, "{\"type\":\"t\",\"data\":null}", "{\"data\":null,\"type\":\"t\"}"},
      {"NullGeneric no type", roundTrip<NullGeneric>, "{\"data\":1}",
       "error: failed to unmarshal non-null generic with missing type name: {\"data\":1}"},
      {"NullGeneric no data", roundTrip<NullGeneric>, "{\"type\":\"t\"}",
       "error: failed to unmarshal non-null generic with missing data: {\"type\":\"t\"}"},
      {"NullGeneric numeric type", roundTrip<NullGeneric>, "{\"data\":1,\"type\":2}",
       "error: failed to unmarshal non-null generic with non-string type name: {\"data\":1,\"type\":2}"},
      {"GUID braced", roundTrip<GUID>, "\"{6F7B8C0E-5A3D-4C1E-9F2A-0123456789AB}\"",
       "\"6f7b8c0e-5a3d-4c1e-9f2a-0123456789ab\""},
      {"GUID urn", roundTrip<GUID>, "\"urn:uuid:6f7b8c0e5a3d4c1e9f2a0123456789ab\"",
       "\"6f7b8c0e-5a3d-4c1e-9f2a-0123456789ab\""},
      {"GUID nil is a value", roundTrip<GUID>, "\"00000000-0000-0000-0000-000000000000\"",
       "\"00000000-0000-0000-0000-000000000000\""},
      {"NullGUID null", roundTrip<NullGUID>, "null", "null"},
      {"AppPrincipal without mail", roundTrip<AppPrincipal>,
       "{\"app_role\":\"viewer\",\"guid\":\"6F7B8C0E-5A3D-4C1E-9F2A-0123456789AB\",\"send_email\":false}",
       "{\"guid\":\"6f7b8c0e-5a3d-4c1e-9f2a-0123456789ab\",\"app_role\":\"viewer\"}"},
      {"AppPrincipal with mail", roundTrip<AppPrincipal>,
       "{\"guid\":\"6f7b8c0e-5a3d-4c1e-9f2a-0123456789ab\",\"app_role\":\"owner\",\"send_email\":true}",
       "{\"guid\":\"6f7b8c0e-5a3d-4c1e-9f2a-0123456789ab\",\"app_role\":\"owner\",\"send_email\":true}"},
      {"AppPrincipal bad guid", roundTrip<AppPrincipal>, "{\"guid\":1}", "error: guid: not a JSON string"},
      {"SelectedPrincipal", roundTrip<SelectedPrincipal>, "{\"guid\":\"6f7b8c0e5a3d4c1e9f2a0123456789ab\"}",
       "{\"guid\":\"6f7b8c0e-5a3d-4c1e-9f2a-0123456789ab\"}"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure report, since the compared strings alone may not tell which
    // type was under test.
    SCOPED_TRACE(c.name);
    // EXPECT_EQ, not ASSERT_EQ, lets the remaining rows run after a mismatch.
    EXPECT_EQ(c.trip(c.input), c.want);
  }
}

// Covers behaviour that differs between types: null keeps the old value in NullBool but zeroes it
// in NullInt64.
TEST(ApiTypes, NullsKeepOrZeroTheirValues) {
  // Starts with Bool true, because a kept false would look the same as a reset one.
  NullBool b{true, true};
  ASSERT_TRUE(b.UnmarshalJSON("null"));
  EXPECT_FALSE(b.Valid);
  EXPECT_TRUE(b.Bool);  // kept
  // With Valid false the answer is the default passed in. Asking with false is the telling case,
  // as the kept Bool is still true and would give the wrong answer if it were read.
  EXPECT_FALSE(b.AsBool(false));
  EXPECT_TRUE(b.AsBool(true));
  // Starts at 7 so that zeroing shows. The comparison below covers both the number and the flag.
  NullInt64 i{7, true};
  ASSERT_TRUE(i.UnmarshalJSON("null"));
  EXPECT_EQ(i, (NullInt64{0, false}));
  NullString s;
  // Valid starts out false, so the call itself must set it, even for empty text.
  s.UnmarshalText("");
  EXPECT_TRUE(s.Valid);
  NullFloat64 nan{std::nan(""), true};
  // The Result holds no value here, so a caller has to check it before taking the text.
  EXPECT_FALSE(nan.MarshalJSON().has_value());
  // The store's flag says valid but the GUID is nil, and the GUID decides.
  EXPECT_FALSE(NewNullGUIDFromStoreNullGUID(store::NullGUID{store::NilGUID, true}).Valid);
  EXPECT_TRUE(NewNullGUIDFromStoreGUID(store::NewGUID()).Valid);
  // Text that is not a GUID gives the nil GUID and reports no error, so a caller cannot tell it
  // from a nil GUID that was really sent.
  EXPECT_EQ(NewGUIDFromStringOrNil("junk").G, store::NilGUID);
}

}  // namespace
}  // namespace halyard::api::apitypes
