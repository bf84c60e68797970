#include "util/text_template.h"

#include <gtest/gtest.h>

#include <sstream>

namespace halyard::util {
namespace {

Value sample() {
  return ValueMap{{"Name", "top"},
                  {"Count", 3},
                  {"Empty", ValueList{}},
                  {"Items", ValueList{ValueMap{{"Id", 0}, {"Tags", ValueList{"a", "b"}}},
                                      ValueMap{{"Id", 96}, {"Tags", ValueList{}}}}}};
}

TEST(TextTemplateTest, RendersFieldsConditionalsRangesAndTrimming) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"{{.Name}}/{{.Count}}", "top/3"},
      {"{{range .Items}}{{.Id}},{{end}}", "0,96,"},
      {"{{range .Items}}[{{range .Tags}}{{.}}{{else}}none{{end}}]{{end}}", "[ab][none]"},
      {"{{range .Empty}}x{{else}}empty{{end}}", "empty"},
      {"{{if .Empty}}yes{{else if .Count}}count{{else}}no{{end}}", "count"},
      {"{{if .Name}}{{.Name}}{{end}}", "top"},
      {"a  \n  {{- .Name -}}  \n  b", "atopb"},
      {"a {{- /* gone */ -}} b", "ab"},
      {"{{\"lit}}eral\"}} {{7}} {{true}}", "lit}}eral 7 true"},
      {"x-{{.Count}}-y", "x-3-y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = TextTemplate::Parse("page.tmpl", c.text);
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    std::ostringstream out;
    ASSERT_TRUE(t->Execute(out, sample()).has_value());
    EXPECT_EQ(out.str(), c.want);
  }
}

TEST(TextTemplateTest, RefusesMalformedTemplatesAtParse) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"{{.Name", "template: t:1: unclosed action"},
      {"{{range .Items}}x", "template: t:1: unexpected EOF"},
      {"x\n{{end}}", "template: t:2: unexpected {{end}}"},
      {"{{upper .Name}}", "template: t:1: function \"upper\" not defined"},
      {"{{.Name .Count}}", "template: t:1: can't give argument to non-function .Name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = TextTemplate::Parse("t", c.text);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().Message(), c.want);
  }
}

TEST(TextTemplateTest, MissingFieldFailsKeepingWhatWasWritten) {
  auto t = TextTemplate::Parse("t", "{{range .Items}}{{.Id}};{{end}}\n{{.Nope}} after");
  ASSERT_TRUE(t.has_value());
  std::ostringstream out;
  Status st = t->Execute(out, sample());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "template: t:2:2: executing \"t\" at <.Nope>: can't evaluate field Nope");
  EXPECT_EQ(out.str(), "0;96;\n");
}

}  // namespace
}  // namespace halyard::util
