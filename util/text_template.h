// The project's one text-template engine, in the double-brace language of
// the integration templates and the developer tools' documentation pages:
// field access by name, if/else, range over lists, white-space trimming.
// Data is a Value tree; a map stands for a record, so a missing key fails.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "util/errors.h"
#include "util/value.h"

namespace halyard::util {

namespace internal {
struct templateNode;
}

class TextTemplate {
 public:
  // Parses text as the body of a template called name. Actions: {{.}},
  // {{.A.B}}, quoted strings, integers, true and false; {{if P}}, {{else if
  // P}}, {{else}}, {{range P}} (with an optional {{else}}) closed by
  // {{end}}; {{/* comments */}}. "{{- " and " -}}" trim the white space
  // before and after the action. No functions are defined, so any other
  // word fails the parse.
  [[nodiscard]] static Result<TextTemplate> Parse(std::string name, std::string_view text);

  const std::string& Name() const { return name_; }

  // Writes the body with data as ".". Output is written as it is made, so
  // on an execution error out holds what came before the failing action.
  [[nodiscard]] Status Execute(std::ostream& out, const Value& data) const;

 private:
  TextTemplate(std::string name, std::shared_ptr<const internal::templateNode> root)
      : name_(std::move(name)), root_(std::move(root)) {}

  std::string name_;
  std::shared_ptr<const internal::templateNode> root_;
};

}  // namespace halyard::util
