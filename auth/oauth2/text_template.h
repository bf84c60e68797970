// The text template language of integration templates: texts with actions
// in double braces, parsed once when the catalogue is built and executed
// over a configuration's values. Values print as they would in the
// configuration; a key the configuration lacks prints "<no value>".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/errors.h"
#include "util/value.h"

namespace halyard::auth::oauth2 {

namespace internal {
struct TemplateNode;
}

// A parsed template; immutable and safe to share between threads.
class TextTemplate {
 public:
  // Parses text. Actions: a value (`.key`, a "string", `nil`, `true`,
  // `false`), a call of eq, ne, and or snowflakeAccountFromURL with value or
  // parenthesised-call arguments, and `if`/`else`/`else if`/`end`. The name
  // prefixes every parse and execution error.
  [[nodiscard]] static Result<std::shared_ptr<const TextTemplate>> Parse(std::string name, std::string_view text);

  const std::string& Name() const { return name_; }

  // The text with its actions executed over data. Comparing values of two
  // different kinds, or calling a function with the wrong arguments, is an
  // execution error.
  [[nodiscard]] Result<std::string> Execute(const ValueMap& data) const;

  TextTemplate(std::string name, std::shared_ptr<const internal::TemplateNode> root)
      : name_(std::move(name)), root_(std::move(root)) {}

 private:
  std::string name_;
  std::shared_ptr<const internal::TemplateNode> root_;
};

// Parse for the built-in catalogue, whose texts are fixed: a text that does
// not parse is a programming fault and throws, stopping start-up.
std::shared_ptr<const TextTemplate> MustTemplate(std::string name, std::string_view text);

}  // namespace halyard::auth::oauth2
