/*
 * Checks the template language through Parse, Execute and MustTemplate. The tables for rendering
 * and for execution errors go through a helper that turns either kind of failure into a prefixed
 * string, so one string comparison covers output and errors. The last test calls Parse directly
 * and expects a refusal. Together they fix the line between the two phases: a wrong argument kind
 * or count must still parse and fail later.
 */
#include "auth/oauth2/text_template.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace halyard::auth::oauth2 {
namespace {

// A failure comes back as its message behind "parse error: " or "exec error: ", so a case that
// wanted output shows the reason and the phase when it fails.
std::string render(std::string_view text, const ValueMap& data) {
  auto t = TextTemplate::Parse("t", text);
  if (!t) return "parse error: " + t.error().Message();
  auto out = (*t)->Execute(data);
  if (!out) return "exec error: " + out.error().Message();
  return *out;
}

TEST(TextTemplateTest, RendersTheCatalogueIdioms) {
  const ValueMap full = {
      {"client_id", "abc"},
      {"client_secret", "s3"},
      {"vault_namespace", "ns"},
      {"auth_type", "Workload Identity"},
      {"tenant_id", "t-1"},
      {"github_host", "ghe.example.com"},
      {"account_url", "https://acme-eu.snowflakecomputing.com"},
      {"use_pkce", true},
      {"ttl", 3600.0},
      {"ratio", 1.5},
      {"empty", ""},
      {"null", nullptr},
      {"list", ValueList{"a", "b"}},
  };
  // Here client_secret is null, vault_namespace and github_host are empty strings, and client_id
  // and tenant_id are absent, which covers the different ways of having no value.
  const ValueMap bare = {{"client_secret", nullptr}, {"vault_namespace", ""}, {"auth_type", "Viewer"},
                         {"github_host", ""}};
  struct Case {
    const char* text;
    // The rows that pass ValueMap{} rely on brace initialisation of an aggregate, which extends
    // the temporary's life to that of this reference. With a constructor in Case the reference
    // would dangle.
    const ValueMap& data;
    std::string want;
  };
  // In the github_host rows, the empty string in bare passes the nil test and fails the second ne,
  // while with an empty map the first ne is already false; both print github.com. In the else-if
  // row with full, auth_type is not "Viewer", so the non-empty tenant_id decides and "t" is
  // printed.
  const Case cases[] = {
      {"plain text {not an action}", bare, "plain text {not an action}"},
      {"{{ .client_id }}", full, "abc"},
      {"{{.client_id}}", full, "abc"},
      {"{{ .client_id }}", bare, "<no value>"},
      {"{{ .null }}", full, "<nil>"},
      {"{{ .use_pkce }} {{ .ttl }} {{ .ratio }}", full, "true 3600 1.5"},
      {"{{ if ne .client_secret nil }}{{ .client_secret }}{{ end }}", full, "s3"},
      {"{{ if ne .client_secret nil }}{{ .client_secret }}{{ end }}", bare, ""},
      {"{{ if ne .client_secret nil }}{{ .client_secret }}{{ end }}", ValueMap{}, ""},
      {"{{ if .vault_namespace }}{{ .vault_namespace }}{{ end }}", full, "ns"},
      {"{{ if .vault_namespace }}{{ .vault_namespace }}{{ end }}", bare, ""},
      {"{{ if eq .auth_type \"Workload Identity\" }}{{ .tenant_id }}{{ end }}", full, "t-1"},
      {"{{ if eq .auth_type \"Workload Identity\" }}{{ .tenant_id }}{{ end }}", bare, ""},
      {"{{ if eq .auth_type \"Viewer\" }}v{{ else }}other{{ end }}", full, "other"},
      {"{{ if eq .auth_type \"Viewer\" }}v{{ else if .tenant_id }}t{{ else }}n{{ end }}", full, "t"},
      {"{{ if eq .auth_type \"Viewer\" }}v{{ else if .tenant_id }}t{{ else }}n{{ end }}", bare, "v"},
      {"https://{{ if and (ne .github_host nil) (ne .github_host \"\") }}{{ .github_host }}{{ else }}github.com{{ end }}",
       full, "https://ghe.example.com"},
      {"https://{{ if and (ne .github_host nil) (ne .github_host \"\") }}{{ .github_host }}{{ else }}github.com{{ end }}",
       bare, "https://github.com"},
      {"https://{{ if and (ne .github_host nil) (ne .github_host \"\") }}{{ .github_host }}{{ else }}github.com{{ end }}",
       ValueMap{}, "https://github.com"},
      {"{{ and .client_id .empty .tenant_id }}|{{ and .client_id .tenant_id }}", full, "|t-1"},
      {"{{ eq .missing nil }} {{ eq nil nil }} {{ ne .client_id nil }} {{ eq .null nil }}", full, "true true true true"},
      {"{{ eq .missing \"\" }}", full, "false"},
      {"{{ if .list }}L{{ end }}{{ if .empty }}E{{ end }}{{ if .ttl }}N{{ end }}", full, "LN"},
      {"{{ snowflakeAccountFromURL .account_url }}", full, "acme-eu"},
      {"{{ \"a \\\"quoted\\\" }}\" }}", bare, "a \"quoted\" }}"},
      {"{{ eq .use_pkce true }}", full, "true"},
  };
  for (const Case& c : cases) {
    // Adds the template text to a failure message, since all rows share one EXPECT_EQ.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(render(c.text, c.data), c.want);
  }
}

TEST(TextTemplateTest, ComparingDifferentKindsIsAnExecutionError) {
  // auth_type is a bool and n a float, so comparing either with a string mixes kinds, and a list
  // does not compare even with itself. The other texts pass a float, an absent key, or one
  // argument where two are wanted.
  const ValueMap data = {{"auth_type", true}, {"list", ValueList{"a"}}, {"n", 1.0}};
  for (const char* text : {"{{ eq .auth_type \"Viewer\" }}", "{{ ne .n \"1\" }}", "{{ eq .list .list }}",
                           "{{ snowflakeAccountFromURL .n }}", "{{ snowflakeAccountFromURL .missing }}",
                           "{{ eq .n }}"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(render(text, data).starts_with("exec error: template: t: error calling ")) << render(text, data);
  }
  EXPECT_EQ(render("{{ eq .auth_type \"Viewer\" }}", data),
            "exec error: template: t: error calling eq: incompatible types for comparison");
}

TEST(TextTemplateTest, RefusesMalformedTexts) {
  // The texts fail at different stages: the unclosed quote while splitting, the "|" in the lexer,
  // printf and ".a .b" in the expression parser, and the second else in the tree parser.
  for (const char* text : {"{{ .a ", "{{ if .a }}x", "{{ end }}", "{{ else }}", "{{ if .a }}x{{ else }}y{{ else }}z{{ end }}",
                           "{{ printf \"%s\" .a }}", "{{ .a .b }}", "{{ eq (ne .a .b }}", "{{ \"open }}", "{{ }}",
                           "{{ .a | eq .b }}", "{{ if }}{{ end }}"}) {
    SCOPED_TRACE(text);
    auto t = TextTemplate::Parse("bad", text);
    ASSERT_FALSE(t.has_value());
    EXPECT_TRUE(t.error().Message().starts_with("template: bad: ")) << t.error().Message();
  }
  // The if has no end, so Parse fails and MustTemplate has to throw.
  EXPECT_THROW(MustTemplate("bad", "{{ if .a }}"), std::logic_error);
  EXPECT_EQ(MustTemplate("good", "x")->Name(), "good");
}

}  // namespace
}  // namespace halyard::auth::oauth2
