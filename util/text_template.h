// The project's one text-template engine, in the double-brace language of
// the integration templates and the developer tools' documentation pages:
// field access by name, if/else, range over lists, comparisons, white-space
// trimming and functions of the caller's. Data is a Value tree.
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"
#include "util/value.h"

namespace halyard::util {

namespace internal {
struct templateTree;
}

// What a map key that the data lacks gives.
enum class MissingKey {
  // An execution error: the map stands for a record, so the name is wrong.
  kError,
  // The missing value: it prints "<no value>", is false in if, equals nil.
  kNoValue,
};

// A function callable in actions with exactly arity arguments; missing
// values arrive as nil. Its failure is reported as "error calling <name>".
struct TemplateFunc {
  size_t arity = 0;
  std::function<Result<Value>(const std::vector<Value>& args)> call;
};

struct TemplateOptions {
  MissingKey missingKey = MissingKey::kError;
  // Beside the built-in eq, ne, and and or, which cannot be replaced.
  std::map<std::string, TemplateFunc, std::less<>> funcs;
};

// A parsed template; immutable, cheap to copy and safe to share between
// threads.
class TextTemplate {
 public:
  // Parses text as the body of a template called name, which prefixes
  // every parse and execution error. Actions: {{.}}, {{.A.B}}, "quoted" and
  // `raw` strings, integers, true, false and nil (as an argument); calls of
  // eq A B, ne A B, and A..., or A... and the options' functions, with
  // parenthesised calls as arguments; {{if P}}, {{else if P}}, {{else}},
  // {{range P}} (with an optional {{else}}) closed by {{end}};
  // {{/* comments */}}. "{{- " and " -}}" trim the white space before and
  // after the action. Any other word fails the parse.
  [[nodiscard]] static Result<TextTemplate> Parse(std::string name, std::string_view text,
                                                  TemplateOptions options = {});

  const std::string& Name() const;

  // Writes the body with data as ".". On an execution error out still
  // receives what came before the failing action. Comparing values of two
  // kinds, or calling a function with the wrong arguments, is an execution
  // error.
  [[nodiscard]] Status Execute(std::ostream& out, const Value& data) const;
  // The body with data as ".".
  [[nodiscard]] Result<std::string> Execute(const Value& data) const;

 private:
  explicit TextTemplate(std::shared_ptr<const internal::templateTree> tree) : tree_(std::move(tree)) {}

  std::shared_ptr<const internal::templateTree> tree_;
};

}  // namespace halyard::util
