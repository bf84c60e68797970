/*
 * Checks three layers of the session payload: the sealed form of a value, the JSON text of
 * InputPayload, and the functions that seal variables into it. One encrypter both seals and opens,
 * so the entries added can be read back and compared. The last test swaps the process-wide tracer
 * provider for a recorder, makes five calls, and matches the ended spans against them in call
 * order. The provider has to be installed before the first call and is taken out again before the
 * spans are read.
 */
#include "job/session/payload.h"

#include <gtest/gtest.h>

#include "keysmith/crypt/crypter.h"
#include "otel/api/testing/recording.h"
#include "util/encoding.h"

namespace halyard::job::session {
namespace {

std::shared_ptr<DefaultEncrypter> Sealer(char fill = 'k') { return NewEncrypter(std::string(32, fill)).value(); }

TEST(Encrypter, SealsWithAFreshNonceAndOpensOnlyUnderItsKey) {
  auto enc = Sealer();
  auto empty = enc->Encrypt("");
  ASSERT_TRUE(empty);
  // Padded base64 writes 4 characters for every started group of 3 bytes: 40 bytes make 14 groups,
  // hence 56.
  EXPECT_EQ(empty->size(), 56u);  // 40 bytes
  auto a = enc->Encrypt("s3cret <&>");
  auto b = enc->Encrypt("s3cret <&>");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(util::Base64Decode(*a)->size(), 40u + 10u);
  EXPECT_EQ(enc->Decrypt(*a).value(), "s3cret <&>");
  EXPECT_EQ(enc->Decrypt(*empty).value(), "");
  // Wrong key, broken base64, and 39 bytes, one short of the 40 that even an empty text takes. All
  // three give the same message, so a caller cannot tell them apart.
  for (const std::string& bad : {Sealer('x')->Encrypt("v").value(), std::string("not base64!"),
                                 util::Base64Encode(std::string(39, 'a'))}) {
    SCOPED_TRACE(bad);
    auto r = enc->Decrypt(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "unable to decrypt session value");
  }
  auto shortKey = NewEncrypter("short");
  ASSERT_FALSE(shortKey);
  EXPECT_EQ(shortKey.error().Message(), "the session payload key must be 32 bytes, not 5");
}

TEST(InputPayload, NullWithoutAListAndEmptyArrayWithAnEmptyOne) {
  InputPayload none;
  none.Stdin = "<in>";
  EXPECT_EQ(none.JSON(), R"({"Environment":null,"Stdin":"\u003cin\u003e"})");
  InputPayload made;
  made.Environment.emplace();
  EXPECT_EQ(made.JSON(), R"({"Environment":[],"Stdin":""})");
  made.Environment->push_back({"A", "sealed"});
  EXPECT_EQ(made.JSON(), R"({"Environment":[{"name":"A","value":"sealed"}],"Stdin":""})");
}

class mapDecrypter final : public keysmith::crypt::Decrypter {
 public:
  Result<std::string> Decrypt(std::string_view payload) const override {
    if (payload == "enc:bad") return Unexpected(errors::New("cipher: message authentication failed"));
    // Drops the four characters of "enc:", so "enc:3" opens to "3"; substr would throw on a
    // payload shorter than four characters.
    return std::string(payload.substr(4));
  }
  Result<std::vector<std::uint8_t>> DecryptBytes(std::string_view) const override { return std::vector<std::uint8_t>{}; }
};

class failingEncrypter final : public Encrypter {
 public:
  Result<std::string> Encrypt(std::string_view) const override { return Unexpected(errors::New("no entropy")); }
};

TEST(InputPayload, VariablesAreSealedInOrderAndFailuresNamed) {
  auto recorder = std::make_shared<otel::api::testing::RecordingTracerProvider>();
  otel::api::SetTracerProvider(recorder);
  auto enc = Sealer();
  InputPayload p;
  // An empty list succeeds and leaves Environment unset, yet it still produces a span, the one
  // with count 0 below.
  ASSERT_TRUE(HalyardSessionAdd(Context::Background(), *enc, p, {}));
  EXPECT_FALSE(p.Environment.has_value());
  ASSERT_TRUE(HalyardSessionAdd(Context::Background(), *enc, p, {{"B", "2"}, {"A", "1"}}));
  ASSERT_TRUE(HalyardSessionAddFromEncrypted(Context::Background(), *enc, p, mapDecrypter(), {{"C", "enc:3"}}));
  ASSERT_EQ(p.Environment->size(), 3u);
  const char* names[] = {"B", "A", "C"};
  const char* values[] = {"2", "1", "3"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*p.Environment)[i].Name, names[i]);
    EXPECT_EQ(enc->Decrypt((*p.Environment)[i].Value).value(), values[i]);
  }

  Status bad = HalyardSessionAddFromEncrypted(Context::Background(), *enc, p, mapDecrypter(), {{"D", "enc:bad"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unable to decrypt environment variable: D: cipher: message authentication failed");
  Status sealFail = HalyardSessionAdd(Context::Background(), failingEncrypter(), p, {{"E", "5"}});
  ASSERT_FALSE(sealFail);
  // The sealing error names the variable but not the cause "no entropy", unlike the decrypt error
  // above, which carries its cause.
  EXPECT_EQ(sealFail.error().Message(), "unable to add to the runtime environment: E");
  EXPECT_EQ(p.Environment->size(), 3u);

  otel::api::SetTracerProvider(nullptr);
  auto spans = recorder->Ended();
  ASSERT_EQ(spans.size(), 5u);
  struct Want {
    std::string name;
    // The number of variables passed in, not of those added: both failing calls add nothing and
    // still report 1.
    int64_t count;
    bool failed;
  } want[] = {{"session.payload.env.add", 0, false},
              {"session.payload.env.add", 2, false},
              {"session.payload.env.decrypt", 1, false},
              {"session.payload.env.decrypt", 1, true},
              {"session.payload.env.add", 1, true}};
  for (size_t i = 0; i < spans.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(spans[i].name, want[i].name);
    EXPECT_EQ(spans[i].attributes, (std::vector<otel::api::KeyValue>{otel::api::Int64Attr("variable.count", want[i].count)}));
    EXPECT_EQ(spans[i].status, want[i].failed ? otel::api::StatusCode::Error : otel::api::StatusCode::Unset);
  }
}

}  // namespace
}  // namespace halyard::job::session
