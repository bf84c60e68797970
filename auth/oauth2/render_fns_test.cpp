#include "auth/oauth2/render_fns.h"

#include <gtest/gtest.h>

#include "api/api_error.h"

namespace halyard::auth::oauth2 {
namespace {

void expectConfigInvalid(const Error& err, const std::string& message) {
  const api::ApiError* e = api::AsApiError(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, 228);
  EXPECT_TRUE(e->IsUser);
  EXPECT_EQ(e->Message(), message);
}

TEST(RenderFnsTest, IntFieldTakesSignedDecimalTextOnly) {
  const IntFieldRenderFn fn = IntFieldTemplate("duration");
  struct Case {
    Value value;
    std::optional<int64_t> want;
    const char* message;
  };
  const Case cases[] = {
      {"3600", 3600, ""},
      {"-5", -5, ""},
      {"+7", 7, ""},
      {"3600s", std::nullopt, "non-int config duration = 3600s (type string)"},
      {"", std::nullopt, "non-int config duration =  (type string)"},
      {"+-5", std::nullopt, "non-int config duration = +-5 (type string)"},
      {"99999999999999999999", std::nullopt, "non-int config duration = 99999999999999999999 (type string)"},
      {3600.0, std::nullopt, "non-int config duration = 3600 (type float64)"},
      {true, std::nullopt, "non-int config duration = true (type bool)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.String());
    auto got = fn(ValueMap{{"duration", c.value}});
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      expectConfigInvalid(got.error(), std::string("OAuth template render failed: ") + c.message);
    }
  }
  auto missing = fn(ValueMap{{"other", "1"}});
  ASSERT_FALSE(missing.has_value());
  expectConfigInvalid(missing.error(), "OAuth template render failed: missing config duration");
}

TEST(RenderFnsTest, BoolOptionTakesBooleansOnly) {
  const BoolOptionRenderFn fn = BoolOptionTemplate("use_pkce");
  for (bool b : {true, false}) {
    auto got = fn(ValueMap{{"use_pkce", b}});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, b);
  }
  auto text = fn(ValueMap{{"use_pkce", "true"}});
  ASSERT_FALSE(text.has_value());
  expectConfigInvalid(text.error(), "OAuth template render failed: non-bool config use_pkce = true (type string)");
  auto null = fn(ValueMap{{"use_pkce", nullptr}});
  ASSERT_FALSE(null.has_value());
  expectConfigInvalid(null.error(), "OAuth template render failed: non-bool config use_pkce = <nil> (type <nil>)");
  auto missing = fn(ValueMap{});
  ASSERT_FALSE(missing.has_value());
  expectConfigInvalid(missing.error(), "OAuth template render failed: missing config use_pkce");
}

}  // namespace
}  // namespace halyard::auth::oauth2
