#include "config/schema/ini.h"

#include <gtest/gtest.h>

namespace halyard::config {
namespace {

using K = IniToken::Kind;

std::string show(const std::vector<IniToken>& tokens) {
  static const char* const names[] = {"EOF", "#", "N", "S", "V", "=", "[", "]", "EOL", "?"};
  std::string out;
  for (const IniToken& t : tokens) {
    if (t.kind == K::kEOL || t.kind == K::kEOF) continue;
    out += std::string(names[static_cast<int>(t.kind)]) + "(" + t.literal + ") ";
  }
  return out;
}

TEST(IniTokensTest, KeepsLiteralTextsAndNeverFails) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"[Sec \"sub\\\"x\"]\n", "[() N(Sec) S(\"sub\\\"x\") ]() "},
      {"a = b ; note\n", "N(a) =() V(b) #(; note) "},
      {"a=\"b;c\" # x", "N(a) =() V(\"b;c\") #(# x) "},
      {"a = \"x\" \"y\"  \r\n", "N(a) =() V(\"x\" \"y\") "},
      {"a = x\\\"y\n", "N(a) =() V(x\\\"y) "},
      {"a = one\\\ntwo\n", "N(a) =() V(one\\\ntwo) "},
      {"a = x\\y z\n", "N(a) =() V(x) ?(\\) N(y) N(z) "},
      {"a = \"open;\n", "N(a) =() V(\"open;) "},
      {"a =\n", "N(a) =() V() "},
      {"a\n", "N(a) "},
      {"n\xC3\xA4me-2 = v", "N(n\xC3\xA4me-2) =() V(v) "},
      {"\x01 [", "?(\x01) [() "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<IniToken> tokens = ScanIniTokens(c.text);
    ASSERT_FALSE(tokens.empty());
    EXPECT_EQ(tokens.back().kind, K::kEOF);
    EXPECT_EQ(show(tokens), c.want);
  }
}

}  // namespace
}  // namespace halyard::config
