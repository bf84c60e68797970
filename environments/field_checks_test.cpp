#include "environments/field_checks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace halyard::environments {
namespace {

std::string MessageOf(const Status& st) { return st ? "" : st.error().Message(); }

TEST(FieldChecksTest, EachCheckReportsItsFirstFailureWithTheExactMessage) {
  using Check = std::function<Status(std::string_view)>;
  const Check name = ValidateName, title = ValidateTitle, description = ValidateDescription,
              cluster = ValidateClusterName, matching = ValidateMatchingType, path = ValidateInstallationPath;
  const std::string threeByte = "\xe2\x82\xac";  // one character, three bytes
  std::string twentyTwoThreeByte;
  for (int i = 0; i < 22; ++i) twentyTwoThreeByte += threeByte;
  std::string description4096;
  for (int i = 0; i < 1024; ++i) description4096 += "abc\n";

  struct Case {
    const char* label;
    Check check;
    std::string input;
    std::string want;  // "" when valid
  };
  const std::vector<Case> cases = {
      {"name ok", name, "ghcr.io/team/image:1.0", ""},
      {"name empty", name, "", "name must not be empty"},
      {"name blank inside", name, "my image", "name must not contain whitespace"},
      {"name backspace", name, "a\bb", "name must not contain whitespace"},
      {"name vertical tab is not in the set", name, "a\vb", ""},

      {"title 64 bytes", title, std::string(64, 't'), ""},
      {"title 65 bytes", title, std::string(65, 't'), "title must be between 1 and 64 characters"},
      {"title empty", title, "", "title must be between 1 and 64 characters"},
      {"title 22 three-byte characters", title, twentyTwoThreeByte, "title must be between 1 and 64 characters"},
      {"title line feed", title, "a\nb", "title must not contain control characters"},
      {"title too long wins over control", title, std::string(65, '\t'), "title must be between 1 and 64 characters"},

      {"description 4096 bytes with line feeds", description, description4096, ""},
      {"description 4097 bytes", description, description4096 + "x", "description must be at most 4096 characters"},
      {"description empty", description, "", ""},
      {"description tab", description, "a\tb",
       "description must not contain control characters other than newline"},
      {"description carriage return", description, "a\r\nb",
       "description must not contain control characters other than newline"},

      {"cluster ok", cluster, "Kubernetes", ""},
      {"cluster lower case", cluster, "kubernetes", "cluster_name must be \"Kubernetes\""},
      {"cluster empty", cluster, "", "cluster_name must be \"Kubernetes\""},

      {"matching empty", matching, "", ""},
      {"matching exact", matching, "exact", ""},
      {"matching none", matching, "none", ""},
      {"matching capitalised", matching, "Any", "invalid matching type \"Any\""},
      {"matching quoted in message", matching, "a\"b", "invalid matching type \"a\\\"b\""},

      {"path ok", path, "/opt/R/4.3.2/bin/R", ""},
      {"path root", path, "/", ""},
      {"path empty", path, "", "installation path must not be empty"},
      {"path control", path, "/opt/\tR", "installation path must not contain control characters"},
      {"path relative", path, "opt/R", "installation path must be absolute"},
      {"path trailing slash", path, "/opt/R/", "installation path must be clean (no relative components)"},
      {"path double slash", path, "/opt//R", "installation path must be clean (no relative components)"},
      {"path dot", path, "/opt/./R", "installation path must be clean (no relative components)"},
      {"path dot-dot", path, "/opt/../R", "installation path must be clean (no relative components)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(MessageOf(c.check(c.input)), c.want);
  }
}

}  // namespace
}  // namespace halyard::environments
