/*
 * Tests sort validation, the page bounds bound from a query string, the JSON of the paging block,
 * and sealed tickets. The ticket test seals one record, then opens it correctly, damaged, with
 * another key and as another type, and compares the error each case gives.
 */
#include "api/apitypes/paging.h"

#include <gtest/gtest.h>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "keysmith/crypt/key.h"

namespace halyard::api::apitypes {
namespace {

TEST(Sortable, DirectionBeforeSortAndExactWords) {
  // Listing "" here makes a missing sort acceptable; noEmpty leaves it out, and the same input is
  // refused.
  const std::string_view allowed[] = {"", "name", "created_time"};
  const std::string_view noEmpty[] = {"name"};
  const struct {
    Sortable in;
    std::span<const std::string_view> allowed;
    std::string want;  // "sort/order" or the error
  } cases[] = {
      {{"name", "asc"}, allowed, "name/2"},
      {{"name", "desc"}, allowed, "name/1"},
      {{"", ""}, allowed, "/0"},
      {{"", ""}, noEmpty, "invalid sort value: "},
      {{"Name", ""}, allowed, "invalid sort value: Name"},
      {{"title", "ASC"}, allowed, "invalid order value: ASC"},
  };
  for (const auto& c : cases) {
    auto got = c.in.Validate(c.allowed);
    // The direction appears as its stored number: 2 for ascending, 1 for descending, 0 for none.
    // In the row with "title" and "ASC" both fields are wrong, and the order error has to win.
    std::string text = got ? got->first + "/" + std::to_string(got->second.Int64()) : got.error().Message();
    EXPECT_EQ(text, c.want);
  }
  EXPECT_EQ(Orderable{"Desc"}.Validate().error().Message(), "invalid order value: Desc");
}

// Combines both inputs as an endpoint's parameter record would, so the test goes through the real
// binding.
struct listing {
  Pageable Page;
  Sortable Sort;
  static constexpr std::string_view kTypeName = "apitypes_test.listing";
  static constexpr auto Fields() {
    return std::tuple{util::Embedded("Pageable", &listing::Page), util::Embedded("Sortable", &listing::Sort)};
  }
};

// The limits come from the tags in Pageable::Fields. An empty query takes the defaults 1 and 20;
// 500 is still accepted and 501 is not.
TEST(Pageable, BoundsFromTheQuery) {
  const struct {
    std::string query;
    std::string want;  // "number/size" or the message
  } cases[] = {
      {"", "1/20"},
      {"page_size=500&page_number=3", "3/500"},
      {"page_size=501", "The parameter page_size=501 is greater than the allowed maximum 500"},
      {"page_size=0", "The parameter page_size=0 is less than the allowed minimum 1"},
      {"page_number=0", "The parameter page_number=0 is less than the allowed minimum 1"},
  };
  for (const auto& c : cases) {
    apicontext::RequestParts p;
    p.RawQuery = c.query;
    listing in;
    Status s = apicontext::ExtractQueryParams(apicontext::NewRequestContext(Context::Background(), p), in);
    std::string text = s ? std::to_string(in.Page.PageNumber) + "/" + std::to_string(in.Page.PageSize)
                         : s.error().Message();
    EXPECT_EQ(text, c.want) << c.query;
  }
}

TEST(PagingInfo, WithoutNeighboursEverythingIsNull) {
  EXPECT_EQ(PagingInfo{}.MarshalJSON(),
            "{\"cursors\":{\"previous\":null,\"next\":null},\"first\":null,\"previous\":null,\"next\":null,"
            "\"last\":null}");
  PagingInfo p;
  // The inner braces fill the Int64Str and true sets Valid. The 42 is expected as the string "42",
  // not as a bare number.
  p.Cursors.Next = {{42}, true};
  p.Links.NextLink = {"http://x/?page=2", true};
  EXPECT_EQ(p.MarshalJSON(),
            "{\"cursors\":{\"previous\":null,\"next\":\"42\"},\"first\":null,\"previous\":null,\"next\":"
            "\"http://x/?page=2\",\"last\":null}");
}

// Has the type name and both JSON methods, which is what SecureSerialize and Decode ask of a
// record.
struct found {
  NullString Name;
  static constexpr std::string_view kTypeName = "apitypes_test.found";
  std::string MarshalJSON() const { return Name.MarshalJSON(); }
  Status UnmarshalJSON(std::string_view json) { return Name.UnmarshalJSON(json); }
};
// Its UnmarshalJSON accepts anything, so a refusal can only come from the type name check.
struct other {
  static constexpr std::string_view kTypeName = "apitypes_test.other";
  Status UnmarshalJSON(std::string_view) { return {}; }
};

// Gives -1 for success and 0 for an error that is not an ApiError, so neither can be mistaken for
// code 127.
int codeOf(const Status& s) {
  if (s) return -1;
  const ApiError* a = AsApiError(s.error());
  return a ? a->Code : 0;
}

TEST(SecureTickets, RoundTripAndRefusals) {
  auto crypter = keysmith::crypt::NewCrypter(keysmith::crypt::NewKey(), nullptr, false);
  // A second key, to show that an intact ticket opens only with the key that sealed it.
  auto foreign = keysmith::crypt::NewCrypter(keysmith::crypt::NewKey(), nullptr, false);
  found in{{"alice", true}};
  auto ticket = SecureSerialize(*crypter, in);
  ASSERT_TRUE(ticket.has_value());

  found out;
  ASSERT_TRUE(SecureDeserialize(*crypter, *ticket, [&](const Decoder& d) { return d.Decode(out); }));
  EXPECT_EQ(out.Name, in.Name);

  std::string changed = *ticket;
  // Writes 'B' over an 'A' and 'A' over anything else, so the byte is sure to change while the
  // length stays the same.
  changed[changed.size() / 2] = changed[changed.size() / 2] == 'A' ? 'B' : 'A';
  for (const std::string& bad : {changed, ticket->substr(0, 10), std::string()}) {
    Status s = SecureDeserialize(*crypter, bad, [&](const Decoder& d) { return d.Decode(out); });
    EXPECT_EQ(codeOf(s), 127);
    EXPECT_EQ(s.error().Message(), "The temp_ticket is invalid.");
  }
  Status s = SecureDeserialize(*foreign, *ticket, [&](const Decoder& d) { return d.Decode(out); });
  EXPECT_EQ(s.error().Message(), "The temp_ticket is invalid.");

  other o;
  // The key is right and decryption succeeds; the refusal comes from Decode. The code is still
  // 127, but the message is the decoder's own.
  s = SecureDeserialize(*crypter, *ticket, [&](const Decoder& d) { return d.Decode(o); });
  EXPECT_EQ(codeOf(s), 127);
  EXPECT_EQ(s.error().Message(), "the ticket does not hold a apitypes_test.other");
}

}  // namespace
}  // namespace halyard::api::apitypes
