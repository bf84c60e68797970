/*
 * Checks how failures become API errors and then HTTP replies, and how values and collections are
 * written as JSON. Errors are opened through apiOf to compare their fields, or passed through the
 * fixture's reply to PrepareErrorReply for status, body and log line. The fixture puts a counting
 * hook in the process-wide slot before each of its tests and clears it afterwards. Expected texts
 * copy the error table's messages and statuses, so a change to those rows needs one here.
 */
#include "api/api_error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "api/result_collection.h"
#include "api/value_json.h"
#include "util/fmt.h"
#include "util/io.h"

namespace halyard::api {
namespace {

// Throws because a gtest ASSERT needs a function returning void; the exception fails the calling
// test. The result refers to the detail held by err, so keep err alive while using it.
const ApiError& apiOf(const Error& err) {
  const ApiError* api = AsApiError(err);
  if (api == nullptr) throw std::logic_error("not an ApiError: " + err.Message());
  return *api;
}

// Codes 9999, 0 and 64 have no table row, so each falls back to status 500; a custom message still
// replaces the unknown-error text, while an appended one follows it.
TEST(ApiErrorTest, ConstructorsTakeStatusAndMessageFromTheTable) {
  struct Case {
    const char* name;
    Error err;
    ApiErrorCode code;
    int status;
    std::string message;
    bool isUser;
  } cases[] = {
      {"user", NewApiUserError(4), 4, 404, "The requested object does not exist.", true},
      {"unknown code", NewApiUserError(9999), 9999, 500, "An unknown error occurred.", true},
      {"custom", NewApiUserErrorWithCustomMessage(13, "bad range"), 13, 400, "bad range", true},
      {"custom unknown", NewApiUserErrorWithCustomMessage(0, "x"), 0, 500, "x", true},
      {"appended", NewApiUserErrorWithAppendedMessage(3, "abc"), 3, 400,
       "The requested object ID is invalid. abc", true},
      {"appended unknown", NewApiUserErrorWithAppendedMessage(64, "abc"), 64, 500,
       "An unknown error occurred. abc", true},
      {"server", NewServerErrorFromString("Cannot unmarshal into struct field a: b"), 1, 500,
       "Cannot unmarshal into struct field a: b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ApiError& api = apiOf(c.err);
    EXPECT_EQ(api.Code, c.code);
    EXPECT_EQ(api.ResponseCode, c.status);
    EXPECT_EQ(api.Message(), c.message);
    EXPECT_EQ(c.err.Message(), c.message);
    EXPECT_EQ(api.IsUser, c.isUser);
    EXPECT_TRUE(api.Payload.IsNil());
  }
  // Codes 30 and 98 share status and text but stay distinct.
  EXPECT_EQ(apiOf(NewApiUserError(30)).Message(), apiOf(NewApiUserError(98)).Message());
  EXPECT_EQ(apiOf(NewApiUserError(98)).Code, 98);
}

TEST(ApiErrorTest, UserBodyHasCodeErrorAndPayloadInOrder) {
  // A table code with its own message and no payload takes the row's prepared body; the payload
  // case below is encoded afresh.
  EXPECT_EQ(apiOf(NewApiUserError(4)).MarshalJSON().value(),
            R"({"code":4,"error":"The requested object does not exist.","payload":null})");
  Error withPayload = NewApiUserErrorWithCustomMessageAndPayload(
      25, "bad <name> & \"more\"", ValueMap{{"z", 1}, {"a", ValueList{"x", true}}});
  // The map was given z before a, yet its keys come out sorted.
  EXPECT_EQ(apiOf(withPayload).MarshalJSON().value(),
            R"({"code":25,"error":"bad \u003cname\u003e \u0026 \"more\"","payload":{"a":["x",true],"z":1}})");
}

struct HookCount {
  int calls = 0;
  std::string reason, type;
};

class ErrorReplyTest : public testing::Test {
 protected:
  void SetUp() override {
    SetRejectedRequestHook([this](const Context&, std::string_view reason, std::string_view type) {
      ++count_.calls;
      count_.reason = reason;
      count_.type = type;
    });
  }
  // The installed lambda holds this and the slot outlives the fixture, so a hook left behind would
  // write to a destroyed object at the next counted rejection.
  void TearDown() override { SetRejectedRequestHook(nullptr); }

  ErrorReply reply(const Error& err) {
    return PrepareErrorReply(Context::Background(), "GET", "/v1/content", err);
  }

  HookCount count_;
};

TEST_F(ErrorReplyTest, UserErrorsAnswerWithTheirStatusAndJSON) {
  ErrorReply r = reply(NewApiUserError(4));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.contentType, "application/json; charset=utf-8");
  EXPECT_EQ(r.Body(), R"({"code":4,"error":"The requested object does not exist.","payload":null})");
  EXPECT_EQ(r.logLine, "");

  r = reply(NewApiUserError(9999));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Body(), R"({"code":9999,"error":"An unknown error occurred.","payload":null})");

  r = reply(errors::Make<ApiError>(12, 0, "missing", true));
  EXPECT_EQ(r.status, 400);

  // 204 carries no body.
  r = reply(NewApiUserError(231));
  EXPECT_EQ(r.status, 204);
  // With status 204 neither tableBody nor body is filled, so Body() gives the empty string.
  EXPECT_EQ(r.Body(), "");
}

TEST_F(ErrorReplyTest, HiddenErrorsAnswerWithEmptyBodyAndALogLine) {
  ErrorReply r = reply(NewServerErrorFromString("db down"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(r.Body(), "");
  EXPECT_EQ(r.logLine, "GET to /v1/content caused a non-user error: db down");

  // A hidden error keeps a status of its own, 503 here, and 0 turns into 500, where a user error's
  // 0 turns into 400.
  r = reply(errors::Make<ApiError>(1, 503, "busy", false));
  EXPECT_EQ(r.status, 503);
  r = reply(errors::Make<ApiError>(1, 0, "zero", false));
  EXPECT_EQ(r.status, 500);

  // Wrapping hides the ApiError: the reply looks at the error itself.
  r = reply(Errorf("loading: %w", NewApiUserError(4)));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Body(), "");
  EXPECT_EQ(r.logLine,
            "GET to /v1/content caused a non-API error: loading: The requested object does not exist.");
}

TEST_F(ErrorReplyTest, AMalformedRequestBodyIsTheClientsFault) {
  // errors::Is looks through wrapping, unlike AsApiError, so both errors here are swapped for user
  // error 87; their own text reaches neither the body nor the log line.
  ErrorReply r = reply(errors::Wrap("request body: bad chunk", io::ErrBadInput));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Body(), R"({"code":87,"error":"The request body cannot be parsed","payload":null})");
  EXPECT_EQ(r.logLine, "");
  // Wrapped on its way out of an endpoint, too.
  r = reply(Errorf("writing the bundle: %w", errors::Wrap("request body: i/o timeout", io::ErrBadInput)));
  EXPECT_EQ(r.status, 400);
}

TEST_F(ErrorReplyTest, UnencodablePayloadKeepsTheStatusWithoutBody) {
  // A NaN payload is not nil, so TableBody gives null and MarshalJSON then fails; the reply keeps
  // the 400 of code 25.
  ErrorReply r = reply(NewApiUserErrorWithCustomMessageAndPayload(25, "bad", std::nan("")));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Body(), "");
}

TEST_F(ErrorReplyTest, OnlyUserAuthRejectionsAreCounted) {
  for (ApiErrorCode code : {22, 30, 50, 98}) {
    SCOPED_TRACE(code);
    const int before = count_.calls;
    reply(NewApiUserError(code));
    EXPECT_EQ(count_.calls, before + 1);
  }
  EXPECT_EQ(count_.reason, "auth");
  EXPECT_EQ(count_.type, "api");
  const int before = count_.calls;
  // Three near misses: 24 is not a counted code, the second has code 22 but is not a user error,
  // and wrapping hides the third's code 30.
  reply(NewApiUserError(24));
  reply(errors::Make<ApiError>(22, 403, "x", false));
  reply(Errorf("%w", NewApiUserError(30)));
  EXPECT_EQ(count_.calls, before);
}

// Byte FF is not valid UTF-8 and becomes an escaped U+FFFD, while the pair C3 A9 passes unchanged.
// Bytes are written as base64, a duration as its bare count.
TEST(ValueJSONTest, EncodesLikeTheAPIClientsExpect) {
  struct Case {
    const char* name;
    Value in;
    std::string want;
  } cases[] = {
      {"nil", Value(), "null"},
      {"escapes", Value("a<b>&\"\\\n\t\x01"), R"("a\u003cb\u003e\u0026\"\\\n\t\u0001")"},
      {"utf8 kept, invalid replaced", Value("\xC3\xA9\xFF"), "\"\xC3\xA9\\ufffd\""},
      {"separators", Value("\xE2\x80\xA8"), R"("\u2028")"},
      {"float", Value(1.5), "1.5"},
      {"small float", Value(1e-7), "1e-7"},
      {"large float", Value(1e21), "1e+21"},
      {"integral float", Value(3.0), "3"},
      {"bytes", Value::Bytes("hi!?"), R"("aGkhPw==")"},
      {"empty list", Value(ValueList{}), "[]"},
      {"duration", Value(Duration(1500)), "1500"},
      {"sorted map", Value(ValueMap{{"b", 2}, {"a", -1}}), R"({"a":-1,"b":2})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = EncodeJSON(c.in);
    // Stops the test here, since reading *got without a value is undefined.
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  auto nan = EncodeJSON(Value(ValueList{std::nan("")}));
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().Message(), "json: unsupported value: NaN");
}

TEST(ResultCollectionTest, EnvelopeListsTheCollectionUnderItsName) {
  ResultCollection empty{"applications", ValueList{}, 0, 0, ""};
  EXPECT_EQ(empty.MarshalJSON().value(),
            "{\n\t\t\"applications\":[],\n\t\t\"count\":0,\n\t\t\"total\":0,\n\t\t\"continuation\":\"\"}");
  // Count 1 and total 7 differ so that swapping the two would show.
  ResultCollection quoted{"users", ValueList{"a"}, 1, 7, "tok\"en"};
  EXPECT_EQ(quoted.MarshalJSON().value(),
            "{\n\t\t\"users\":[\"a\"],\n\t\t\"count\":1,\n\t\t\"total\":7,\n\t\t\"continuation\":\"tok\\\"en\"}");
  ResultCollection bad{"x", ValueList{std::nan("")}, 1, 1, ""};
  EXPECT_FALSE(bad.MarshalJSON());
}

}  // namespace
}  // namespace halyard::api
