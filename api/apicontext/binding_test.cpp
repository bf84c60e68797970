/*
 * Exercises the binding of HTTP request data into plain records: JSON bodies through JsonContent
 * and JsonContentStrict, query strings through ExtractQueryParams, and string members through
 * DecodeStringMembers. Most tests walk a table of inputs, build a request context with
 * bodyContext, run one binding call and compare the error code and the exact message. The records
 * describe their own fields with Fields() and tags, so changing a tag changes what the tables must
 * expect. Two kinds of failure are kept apart: faults of the request, with codes such as 25, 104
 * and 121, and faults of the record or the server.
 */
#include "api/apicontext/binding.h"

#include <gtest/gtest.h>

#include "api/apicontext/apicontext.h"
#include "api/apitypes/apitypes.h"
#include "util/errors.h"

namespace halyard::api::apicontext {
namespace {

// Hands out its text in small pieces so that bodies arrive over several reads.
class pieceReader final : public io::Reader {
 public:
  explicit pieceReader(std::string s) : s_(std::move(s)) {}
  io::IOResult Read(std::span<char> buf) override {
    // End of input is reported by a separate call that carries no bytes, so an empty body gives
    // ErrEOF on the first read.
    if (pos_ == s_.size()) return {0, io::ErrEOF};
    // The piece is the smallest of the buffer, the remainder and 7000 bytes. A 15000 byte body
    // read with a large buffer arrives as 7000, 7000 and 1000 bytes, so a reader that stops after
    // one call would see a cut body.
    size_t n = std::min({buf.size(), s_.size() - pos_, size_t{7000}});
    std::copy_n(s_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, std::nullopt};
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

// Builds the request context for one case. An empty checksum means that the header is not set at
// all, rather than set to an empty value.
Context bodyContext(std::string body, std::string checksum = "", std::string query = "") {
  RequestParts p;
  p.Body = std::make_shared<pieceReader>(std::move(body));
  if (!checksum.empty()) p.Request.Header.Set("X-Content-Checksum", checksum);
  p.RawQuery = std::move(query);
  return NewRequestContext(Context::Background(), p);
}

// A small body record: lenient decoding ignores unknown members itself.
struct nameInput {
  std::string Name;
  int64_t Count = 0;
  static constexpr auto Fields() {
    return std::tuple{util::Field("Name", &nameInput::Name, "name"), util::Field("Count", &nameInput::Count, "count")};
  }
  // Stands in for a record's own decoder: it fills Name and leaves Count at 0 even when "count" is
  // present. Strict cases therefore show which member names are accepted, not that Count is
  // decoded.
  Status UnmarshalJSON(std::string_view json) {
    std::string text = std::string(json);
    // Just enough decoding for the tests: "name" as a string.
    size_t at = text.find("\"name\":\"");
    // This plain error must come back wrapped as code 121 with its text after the common prefix,
    // which the "decoder's own failure" case checks.
    if (at == std::string::npos) return std::unexpected(errors::New("missing name"));
    // The searched text is 8 characters long, so the value starts at at + 8. For {"name":"a"} at
    // is 1, the value starts at 9, the closing quote is at 10, and the length is 10 - 1 - 8 = 1.
    // Escaped quotes are not handled.
    Name = text.substr(at + 8, text.find('"', at + 8) - at - 8);
    return {};
  }
};

// Folds a status into one number for the tables: -1 for success, 0 for an error that is not an
// ApiError, otherwise the ApiError's code.
int codeOf(const Status& s) {
  if (s) return -1;
  const ApiError* a = AsApiError(s.error());
  return a ? a->Code : 0;
}

TEST(JsonContent, ChecksumsSizesAndStrictness) {
  const std::string body = R"({"name":"a"})";
  const std::string md5 = "iBSOQRubQkouDd8QjLArqg==";  // base64 MD5 of body
  // Some rows fix an order of checks. The malformed body comes with a checksum that belongs to
  // another body, yet 121 is expected and not 104, so the parse failure wins over the mismatch.
  // The oversized body wraps kMaxJSONBodyBytes letters in 11 more bytes, which puts it 11 over the
  // limit. Bytes after a complete value are accepted in lenient mode.
  const struct {
    std::string name, body, checksum;
    bool strict;
    int wantCode;
    std::string wantMessage;
  } cases[] = {
      {"valid checksum", body, md5, false, -1, ""},
      {"no checksum", body, "", false, -1, ""},
      {"one byte changed", R"({"name":"b"})", md5, false, 104,
       "The content checksum header and body MD5 sum are not equal."},
      {"hex checksum", body, "88148e411b9b424a2e0ddf108cb02baa", false, 104,
       "The content checksum header and body MD5 sum are not equal."},
      {"malformed with checksum", R"({"name":)", md5, false, 121,
       "The request JSON cannot be parsed: unexpected end of JSON input"},
      {"empty", "", "", false, 121, "The request JSON cannot be parsed: unexpected end of JSON input"},
      {"extra member lenient", R"({"name":"a","x":1})", "", false, -1, ""},
      {"extra member strict", R"({"name":"a","x":1})", "", true, 121,
       "The request JSON cannot be parsed: json: unknown field \"x\""},
      {"known members strict", R"({"name":"a","count":2})", "", true, -1, ""},
      {"trailing bytes after the value", R"({"name":"a"} tail)", "", false, -1, ""},
      {"decoder's own failure", R"({"other":"a"})", "", false, 121,
       "The request JSON cannot be parsed: missing name"},
      {"oversized", "{\"name\":\"" + std::string(kMaxJSONBodyBytes, 'a') + "\"}", "", false, 121,
       "The request JSON cannot be parsed: the body is larger than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nameInput in;
    Context ctx = bodyContext(c.body, c.checksum);
    Status s = c.strict ? JsonContentStrict(ctx, in) : JsonContent(ctx, in);
    EXPECT_EQ(codeOf(s), c.wantCode);
    // A refused body must leave the record as it was, so a checksum mismatch has to be found
    // before the decoded name reaches it.
    if (!s) {
      EXPECT_EQ(s.error().Message(), c.wantMessage);
      EXPECT_EQ(in.Name, "");  // nothing changed
    }
  }
  nameInput in;
  EXPECT_EQ(codeOf(JsonContent(Context::Background(), in)), 0);  // no body stream: a server fault
}

// Embedded in listInput, so its parameters are read from the same query as the outer record's.
// Both numbers have defaults, which lets a query leave them out.
struct pageInput {
  int64_t PageNumber = 0;
  int64_t PageSize = 0;
  static constexpr std::string_view kTypeName = "apitypes.Pageable";
  static constexpr auto Fields() {
    return std::tuple{
        util::Field("PageNumber", &pageInput::PageNumber).Tags(R"(param:"page_number" default:"1" min:"1")"),
        util::Field("PageSize", &pageInput::PageSize).Tags(R"(param:"limit" default:"20" min:"1" max:"500")")};
  }
};

// Covers one field of each supported manner: embedded, defaulted, required, nullable and untagged.
// Since and Filter need neither a default nor "required", because their types can express absence
// themselves. Filter's param tag names the query value, not its json tag.
struct listInput {
  pageInput Page;
  std::string Name;
  bool Flag = false;
  apitypes::NullTime Since;
  apitypes::NullString Filter;
  int8_t Small = 0;
  std::string Untagged = "kept";
  static constexpr std::string_view kTypeName = "users.listInput";
  static constexpr auto Fields() {
    return std::tuple{util::Embedded("Pageable", &listInput::Page),
                      util::Field("Name", &listInput::Name).Tags(R"(param:"name" default:"dflt")"),
                      util::Field("Flag", &listInput::Flag).Tags(R"(param:"flag" required:"true")"),
                      util::Field("Since", &listInput::Since).Tags(R"(param:"since")"),
                      util::Field("Filter", &listInput::Filter).Tags(R"(json:"x" param:"filter")"),
                      util::Field("Small", &listInput::Small).Tags(R"(param:"small" default:"0" max:"100")"),
                      util::Field("Untagged", &listInput::Untagged)};
  }
};

TEST(ExtractQueryParams, BindsTaggedFieldsWithDefaultsAndBounds) {
  // The rows separate three stages: presence, decoding into the field's type, then bounds.
  // small=128 does not fit int8, whose largest value is 127, so it fails as a decoding error and
  // never reaches the max of 100. Integers must be written as plain digits: 1.0 and 1e2 are
  // refused although their values are whole.
  const struct {
    std::string query;
    int wantCode;  // -1 ok
    std::string wantMessage;
  } cases[] = {
      {"flag=true", -1, ""},
      {"flag=false&limit=500&page_number=3&name=&since=2024-05-01T12:30:00Z&filter=", -1, ""},
      {"flag=true&limit=600", 25, "The parameter limit=600 is greater than the allowed maximum 500"},
      {"flag=true&limit=0", 25, "The parameter limit=0 is less than the allowed minimum 1"},
      {"flag=true&page_number=0", 25, "The parameter page_number=0 is less than the allowed minimum 1"},
      {"flag=true&limit=", 25, "The parameter limit cannot be deserialized: unexpected end of JSON input"},
      {"flag=true&limit=1.0", 25, "The parameter limit cannot be deserialized: cannot unmarshal \"1.0\" into int64"},
      {"flag=true&limit=1e2", 25, "The parameter limit cannot be deserialized: cannot unmarshal \"1e2\" into int64"},
      {"flag=1", 25, "The parameter flag cannot be deserialized: cannot unmarshal \"1\" into bool"},
      {"flag=True", 25, "The parameter flag cannot be deserialized: cannot unmarshal \"True\" into bool"},
      {"", 25, "The required parameter flag is blank"},
      {"flag=true&since=yesterday", 25,
       "The parameter since cannot be deserialized: parsing time \"yesterday\" as \"2006-01-02T15:04:05Z07:00\": "
       "cannot parse \"yesterday\" as \"2006\""},
      {"flag=true&small=128", 25, "The parameter small cannot be deserialized: cannot unmarshal \"128\" into int8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    listInput in;
    Status s = ExtractQueryParams(bodyContext("", "", c.query), in);
    EXPECT_EQ(codeOf(s), c.wantCode);
    if (!s) {
      EXPECT_EQ(s.error().Message(), c.wantMessage);
    }
  }

  listInput in;
  ASSERT_TRUE(ExtractQueryParams(bodyContext("", "", "flag=true&limit=7&limit=9"), in));
  EXPECT_EQ(in.Page.PageSize, 7);  // the first of repeated values
  EXPECT_EQ(in.Page.PageNumber, 1);
  EXPECT_EQ(in.Name, "dflt");
  EXPECT_FALSE(in.Since.Valid);
  // A field without a param tag is skipped, so it keeps the value it had before the call.
  EXPECT_EQ(in.Untagged, "kept");

  listInput given;
  ASSERT_TRUE(ExtractQueryParams(bodyContext("", "", "flag=true&name=&filter=&since=2024-05-01T12:30:00Z"), given));
  EXPECT_EQ(given.Name, "");  // present though empty: not the default
  EXPECT_TRUE(given.Filter.Valid);
  EXPECT_TRUE(given.Since.Valid);
}

// A plain integer cannot show that its parameter was absent, so the record must say what absence
// means. Binding refuses it even when the query does give n.
struct noDefault {
  int64_t N = 0;
  static constexpr std::string_view kTypeName = "x.noDefault";
  static constexpr auto Fields() { return std::tuple{util::Field("N", &noDefault::N).Tags(R"(param:"n")")}; }
};
struct badDefault {
  int32_t N = 0;
  static constexpr std::string_view kTypeName = "x.badDefault";
  static constexpr auto Fields() {
    return std::tuple{util::Field("N", &badDefault::N).Tags(R"(param:"n" default:"ten")")};
  }
};
// The default 1 fits int32 but the max does not, since 5000000000 is above 2147483647. The error
// shows that bounds are parsed in the field's own type.
struct badBound {
  int32_t N = 0;
  static constexpr std::string_view kTypeName = "x.badBound";
  static constexpr auto Fields() {
    return std::tuple{util::Field("N", &badBound::N).Tags(R"(param:"n" default:"1" max:"5000000000")")};
  }
};
struct listField {
  std::vector<std::string> L;
  static constexpr std::string_view kTypeName = "x.listField";
  static constexpr auto Fields() { return std::tuple{util::Field("L", &listField::L).Tags(R"(param:"l")")}; }
};
struct pointerField {
  int* P = nullptr;
  static constexpr std::string_view kTypeName = "x.pointerField";
  static constexpr auto Fields() { return std::tuple{util::Field("P", &pointerField::P).Tags(R"(param:"p")")}; }
};

// Binds a wrongly declared record and returns the error message, or "ok" if binding unexpectedly
// succeeds. It also checks that the failure has code 1 and is not marked as the user's, since no
// change to the request could cure it.
template <class T>
std::string misuse(std::string query) {
  T rec;
  Status s = ExtractQueryParams(bodyContext("", "", std::move(query)), rec);
  if (s) return "ok";
  const ApiError* a = AsApiError(s.error());
  EXPECT_TRUE(a && a->Code == 1 && !a->IsUser);
  return s.error().Message();
}

TEST(ExtractQueryParams, RecordMisuseIsAServerError) {
  EXPECT_EQ(misuse<noDefault>("n=1"), "Basic types must be required or have a default: x.noDefault.N");
  EXPECT_EQ(misuse<badDefault>(""), "Cannot parse the default parameter for x.badDefault.N: cannot unmarshal \"ten\" into int32");
  EXPECT_EQ(misuse<badBound>(""), "Cannot parse the max parameter for x.badBound.N: strconv.ParseInt: parsing \"5000000000\": invalid syntax");
  EXPECT_EQ(misuse<listField>(""), "ExtractQueryParams supports only basic types and custom types: x.listField.L");
  EXPECT_EQ(misuse<pointerField>(""), "ExtractQueryParams does not support pointer fields: x.pointerField.P");
  // A context without query values fails before the default is looked at, so the message is about
  // the missing data and not about "ten".
  badDefault rec;
  Status s = ExtractQueryParams(Context::Background(), rec);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "Cannot load query value from context for x.badDefault.N: Data missing from API context: queryVals");
}

TEST(DecodeStringMembers, TakesTextsAndRefusesTheWholeBodyForAnotherKind) {
  struct Case {
    std::string json;
    bool ok;
    std::string a, b;
  } cases[] = {
      {R"({"a":"x","b":"y","c":3})", true, "x", "y"},
      {R"({"a":null})", true, "", ""},
      {R"({})", true, "", ""},
      {R"({"a":"x","b":7})", false, "kept", "kept"},
      {R"(["a"])", false, "kept", "kept"},
      {R"({"a":)", false, "kept", "kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // The starting text tells "left alone" from "set to empty": null and absent members must
    // become "", while a refused body must leave "kept". In the row with "b":7 the valid "a" must
    // not be stored either, so the members are checked before the first one is written.
    std::string a = "kept", b = "kept";
    Status s = DecodeStringMembers(c.json, {{&a, "a"}, {&b, "b"}});
    EXPECT_EQ(s.has_value(), c.ok);
    EXPECT_EQ(a, c.a);
    EXPECT_EQ(b, c.b);
  }
}

}  // namespace
}  // namespace halyard::api::apicontext
