/*
 * Checks TextTemplate through small tables of template text and the exact output or error message
 * wanted. The first table runs templates through render, which joins Parse and Execute and turns a
 * failure of either into a string. A second table stops at Parse, and a third needs a template
 * that parses and then fails while it runs. The last test goes to both Execute overloads directly,
 * to see what the stream holds after an error. Messages are compared whole, so wording and
 * positions are part of what is pinned here.
 */
#include "util/text_template.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>

namespace halyard::util {
namespace {

// A record as the documentation pages see one.
Value record() {
  // Id 0 shows that a zero still prints, and the second item's empty Tags sends an inner range to
  // its else branch.
  return ValueMap{{"Name", "top"},
                  {"Count", 3},
                  {"Empty", ValueList{}},
                  {"Items", ValueList{ValueMap{{"Id", 0}, {"Tags", ValueList{"a", "b"}}},
                                      ValueMap{{"Id", 96}, {"Tags", ValueList{}}}}}};
}

// Configurations as the integration templates see them.
const ValueMap kFull = {
    {"client_id", "abc"},
    {"client_secret", "s3"},
    {"vault_namespace", "ns"},
    {"auth_type", "Workload Identity"},
    {"tenant_id", "t-1"},
    {"github_host", "ghe.example.com"},
    {"use_pkce", true},
    {"ttl", 3600.0},
    {"ratio", 1.5},
    {"empty", ""},
    {"null", nullptr},
    {"list", ValueList{"a", "b"}},
};
// The sparse counterpart of kFull: a null secret, two empty strings, and no client_id or tenant_id
// at all. Null, empty and absent are kept apart because the templates must treat them differently.
const ValueMap kBare = {
    {"client_secret", nullptr}, {"vault_namespace", ""}, {"auth_type", "Viewer"}, {"github_host", ""}};

// upper: its one argument, a string, in capitals.
TemplateOptions withUpper(MissingKey missing) {
  // The missing-key mode comes from the caller; the function map starts empty and is filled below.
  TemplateOptions o{missing, {}};
  o.funcs["upper"] = {1, [](const std::vector<Value>& args) -> Result<Value> {
                        // A missing value arrives as nil and a number as its own kind, so both are
                        // refused here. The cases use that as a tripwire: an argument that should
                        // have been skipped would turn the output into an error.
                        if (args[0].kind() != Value::Kind::String) return Unexpected(errors::New("not a string"));
                        std::string s = args[0].AsString();
                        // toupper is defined for unsigned char values and EOF, hence the parameter
                        // type: a plain char may be negative.
                        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
                        return Value(s);
                      }};
  // The built-in comparisons stay what they are.
  o.funcs["eq"] = {2, [](const std::vector<Value>&) -> Result<Value> { return Value("replaced"); }};
  return o;
}

// Folds both kinds of failure into the returned text, so one string comparison covers a case, and
// an unexpected error shows its message in the test's output.
std::string render(std::string_view text, const Value& data, MissingKey missing) {
  auto t = TextTemplate::Parse("t", text, withUpper(missing));
  if (!t) return "parse error: " + t.error().Message();
  auto out = t->Execute(data);
  if (!out) return "exec error: " + out.error().Message();
  return *out;
}

// Short names for the two modes, to keep the table rows readable.
constexpr MissingKey kError = MissingKey::kError;
constexpr MissingKey kNoValue = MissingKey::kNoValue;

TEST(TextTemplateTest, RendersFieldsConditionalsComparisonsRangesAndTrimming) {
  // The cases hold references to these four values, so they are declared ahead of the table and
  // outlive it. The last one is an empty map, in which each key is missing.
  const Value rec = record(), full = kFull, bare = kBare, none = ValueMap{};
  struct Case {
    std::string text;
    const Value& data;
    MissingKey missing;
    // The exact output. A wrong parse or execution would appear here as text with the prefix that
    // render adds.
    std::string want;
  };
  // Some rows need a second look. Empty lists and empty strings are false in if, while 3 and
  // 3600.0 are true. "and" gives its first false argument or else its last, so "abc", "", "t-1"
  // gives the empty string; "or" gives its first true one or else its last, which is why an empty
  // string followed by a missing key prints "<no value>". A missing key equals nil but not "". The
  // braces inside a quoted or raw string do not close the action, and 3600.0 prints without a
  // fraction.
  const Case cases[] = {
      {"plain text {not an action}", rec, kError, "plain text {not an action}"},
      {"{{.Name}}/{{.Count}}", rec, kError, "top/3"},
      {"x-{{.Count}}-y", rec, kError, "x-3-y"},
      {"{{range .Items}}{{.Id}},{{end}}", rec, kError, "0,96,"},
      {"{{range .Items}}[{{range .Tags}}{{.}}{{else}}none{{end}}]{{end}}", rec, kError, "[ab][none]"},
      {"{{range .Empty}}x{{else}}empty{{end}}", rec, kError, "empty"},
      {"{{if .Empty}}yes{{else if .Count}}count{{else}}no{{end}}", rec, kError, "count"},
      {"{{if .Name}}{{.Name}}{{end}}", rec, kError, "top"},
      {"a  \n  {{- .Name -}}  \n  b", rec, kError, "atopb"},
      {"a {{- /* gone */ -}} b", rec, kError, "ab"},
      {"{{\"lit}}eral\"}} {{7}} {{-7}} {{true}} {{`raw\\n`}}", rec, kError, "lit}}eral 7 -7 true raw\\n"},
      {"{{ \"a \\\"quoted\\\" }}\" }}", rec, kError, "a \"quoted\" }}"},
      {"{{ .client_id }}", full, kNoValue, "abc"},
      {"{{.client_id}}", full, kNoValue, "abc"},
      {"{{ .client_id }}", bare, kNoValue, "<no value>"},
      {"{{ .null }} {{ .missing.deeper }}", full, kNoValue, "<no value> <no value>"},
      {"{{ .use_pkce }} {{ .ttl }} {{ .ratio }}", full, kNoValue, "true 3600 1.5"},
      {"{{ if ne .client_secret nil }}{{ .client_secret }}{{ end }}", full, kNoValue, "s3"},
      {"{{ if ne .client_secret nil }}{{ .client_secret }}{{ end }}", bare, kNoValue, ""},
      {"{{ if ne .client_secret nil }}{{ .client_secret }}{{ end }}", none, kNoValue, ""},
      {"{{ if .vault_namespace }}{{ .vault_namespace }}{{ end }}", full, kNoValue, "ns"},
      {"{{ if .vault_namespace }}{{ .vault_namespace }}{{ end }}", bare, kNoValue, ""},
      {"{{ if eq .auth_type \"Workload Identity\" }}{{ .tenant_id }}{{ end }}", full, kNoValue, "t-1"},
      {"{{ if eq .auth_type \"Workload Identity\" }}{{ .tenant_id }}{{ end }}", bare, kNoValue, ""},
      {"{{ if eq .auth_type \"Viewer\" }}v{{ else }}other{{ end }}", full, kNoValue, "other"},
      {"{{ if eq .auth_type \"Viewer\" }}v{{ else if .tenant_id }}t{{ else }}n{{ end }}", full, kNoValue, "t"},
      {"{{ if eq .auth_type \"Viewer\" }}v{{ else if .tenant_id }}t{{ else }}n{{ end }}", bare, kNoValue, "v"},
      {"https://{{ if and (ne .github_host nil) (ne .github_host \"\") }}{{ .github_host }}{{ else }}github.com{{ end }}",
       full, kNoValue, "https://ghe.example.com"},
      {"https://{{ if and (ne .github_host nil) (ne .github_host \"\") }}{{ .github_host }}{{ else }}github.com{{ end }}",
       bare, kNoValue, "https://github.com"},
      {"https://{{ if and (ne .github_host nil) (ne .github_host \"\") }}{{ .github_host }}{{ else }}github.com{{ end }}",
       none, kNoValue, "https://github.com"},
      {"{{ and .client_id .empty .tenant_id }}|{{ and .client_id .tenant_id }}", full, kNoValue, "|t-1"},
      {"{{ or .empty .client_id .tenant_id }}|{{ or .empty .missing }}", full, kNoValue, "abc|<no value>"},
      // Both stop at the argument that decides: the rest are never called.
      {"{{ and .empty (upper .ttl) }}{{ or .client_id (upper .ttl) }}", full, kNoValue, "abc"},
      {"{{ eq .missing nil }} {{ eq nil nil }} {{ ne .client_id nil }} {{ eq .null nil }}", full, kNoValue,
       "true true true true"},
      {"{{ eq .missing \"\" }} {{ eq .use_pkce true }} {{ eq 1 1 }}", full, kNoValue, "false true true"},
      {"{{ if .list }}L{{ end }}{{ if .empty }}E{{ end }}{{ if .ttl }}N{{ end }}", full, kNoValue, "LN"},
      {"{{ upper .client_id }} {{ if eq (upper .client_id) \"ABC\" }}same{{ end }}", full, kNoValue, "ABC same"},
  };
  // Each row is checked even when an earlier one fails, since EXPECT_EQ does not leave the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(render(c.text, c.data, c.missing), c.want);
  }
}

// Parse errors carry the template's name and a line but no column, unlike the execution errors
// further down.
TEST(TextTemplateTest, RefusesMalformedTemplatesAtParse) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"{{.Name", "template: t:1: unclosed action"},
      {"{{ \"open }}", "template: t:1: unclosed action"},
      {"{{range .Items}}x", "template: t:1: unexpected EOF"},
      {"{{ if .a }}x", "template: t:1: unexpected EOF"},
      {"x\n{{end}}", "template: t:2: unexpected {{end}}"},
      {"{{ else }}", "template: t:1: unexpected {{else}}"},
      {"{{ if .a }}x{{ else }}y{{ else }}z{{ end }}", "template: t:1: expected end; found {{else}}"},
      {"{{ range .a }}x{{ else if .b }}y{{ end }}", "template: t:1: unexpected \"if .b\" in else"},
      {"{{printf \"%s\" .Name}}", "template: t:1: function \"printf\" not defined"},
      {"{{.Name .Count}}", "template: t:1: can't give argument to non-function .Name"},
      {"{{ eq (ne .a .b }}", "template: t:1: unclosed left paren"},
      {"{{ }}", "template: t:1: missing value for command"},
      {"{{ if }}{{ end }}", "template: t:1: missing value for if"},
      {"{{ nil }}", "template: t:1: nil is not a command"},
      {"{{ .a | eq .b }}", "template: t:1: unexpected \"|\" in command"},
      {"{{ .a. }}", "template: t:1: bad field .a."},
      {"{{ 1.5 }}", "template: t:1: bad number syntax: \"1.5\""},
      {"{{ \"\\x\" }}", "template: t:1: unknown escape sequence in string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Parsed with default options, so no caller's functions are known and printf has to fail as
    // undefined.
    auto t = TextTemplate::Parse("t", c.text);
    // Stops the whole test on a template that parses, because error() may not be read from a
    // result that holds a value.
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().Message(), c.want);
  }
}

TEST(TextTemplateTest, ExecutionErrorsNameTheActionThatFailed) {
  // One key for each kind the failing actions need: a boolean, a list, a number and a string.
  // "missing" is left out on purpose.
  const Value data = ValueMap{{"auth_type", true}, {"list", ValueList{"a"}}, {"n", 1.0}, {"s", "x"}};
  struct Case {
    std::string text;
    MissingKey missing;
    std::string want;
  };
  // Positions read line:column, with the column counted from 0 at the start of the line. In "{{
  // eq" the e is at 3, and in "{{ if and .s (upper .n) }}" the inner call is at 14, just past its
  // parenthesis. The text in angle brackets is the innermost failing part, without the keyword or
  // the parentheses around it. A list cannot be compared even with itself.
  const Case cases[] = {
      {"{{ eq .auth_type \"Viewer\" }}", kNoValue,
       "template: t:1:3: executing \"t\" at <eq .auth_type \"Viewer\">: error calling eq: incompatible types for "
       "comparison"},
      {"{{ ne .n \"1\" }}", kNoValue,
       "template: t:1:3: executing \"t\" at <ne .n \"1\">: error calling ne: incompatible types for comparison"},
      {"{{ eq .list .list }}", kNoValue,
       "template: t:1:3: executing \"t\" at <eq .list .list>: error calling eq: non-comparable type"},
      {"{{ eq .n }}", kNoValue,
       "template: t:1:3: executing \"t\" at <eq .n>: error calling eq: wrong number of args: want 2 got 1"},
      {"{{ and }}", kNoValue,
       "template: t:1:3: executing \"t\" at <and>: error calling and: wrong number of args: want at least 1 got 0"},
      {"x\n{{ if and .s (upper .n) }}{{ end }}", kNoValue,
       "template: t:2:14: executing \"t\" at <upper .n>: error calling upper: not a string"},
      {"{{ upper .missing }}", kNoValue,
       "template: t:1:3: executing \"t\" at <upper .missing>: error calling upper: not a string"},
      {"{{ upper .s .s }}", kNoValue,
       "template: t:1:3: executing \"t\" at <upper .s .s>: error calling upper: wrong number of args: want 1 got 2"},
      {"{{ range .n }}{{ end }}", kError, "template: t:1:9: executing \"t\" at <.n>: range can't iterate over 1"},
      {"{{ .s.first }}", kError,
       "template: t:1:3: executing \"t\" at <.s.first>: can't evaluate field first in type string"},
      {"{{ .missing.first }}", kError, "template: t:1:3: executing \"t\" at <.missing.first>: can't evaluate field missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The "exec error: " prefix also proves that the template got through Parse.
    EXPECT_EQ(render(c.text, data, c.missing), "exec error: " + c.want);
  }
}

TEST(TextTemplateTest, AMissingKeyFailsARecordKeepingWhatWasWritten) {
  // Default options, so a key the record lacks is an error.
  auto t = TextTemplate::Parse("t", "{{range .Items}}{{.Id}};{{end}}\n{{.Nope}} after");
  ASSERT_TRUE(t.has_value());
  std::ostringstream out;
  // The stream overload is needed here: the string overload returns either the text or the error,
  // not both.
  Status st = t->Execute(out, record());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "template: t:2:2: executing \"t\" at <.Nope>: can't evaluate field Nope");
  // Both range rounds and the newline come before the failing action and stay in the stream; "
  // after" follows it and is never written.
  EXPECT_EQ(out.str(), "0;96;\n");

  // The same text over a configuration: the missing value, printed.
  auto lenient = TextTemplate::Parse("t", "{{range .Items}}{{.Id}};{{end}}\n{{.Nope}} after", {MissingKey::kNoValue, {}});
  ASSERT_TRUE(lenient.has_value());
  auto text = lenient->Execute(record());
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_EQ(*text, "0;96;\n<no value> after");
}

}  // namespace
}  // namespace halyard::util
