// The pieces an integration template is made of: its sections, its options
// and fields with their conditions and checks, and the holders of members
// that are either fixed or rendered from the configuration. The catalogue
// builds them once at start-up; nothing changes them afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "auth/oauth2/render_fns.h"
#include "auth/oauth2/visibility/node.h"
#include "util/text_template.h"
#include "util/value.h"

namespace re2 {
class RE2;
}

namespace halyard::auth::oauth2 {

struct OAuthTemplateSection {
  uint32_t Id = 0;
  uint32_t Order = 0;
  std::string Name;
  std::string Description;
};

enum class OAuthTemplateOptionType : uint8_t {
  Bool = 1,
  Select = 2,
};

// "bool", "select", or "unknown" for any other value.
std::string_view OAuthTemplateOptionTypeName(OAuthTemplateOptionType t);

// A setting chosen from fixed values.
struct OAuthTemplateOption {
  std::string Name;
  std::string Description;
  uint32_t Section = 0;
  // Options and fields of one template share one order sequence.
  uint32_t Order = 0;
  std::string Label;
  // Absent: the option always applies.
  std::optional<visibility::Node> VisibilityExpression;
  OAuthTemplateOptionType Type = OAuthTemplateOptionType::Select;
  // The allowed values of a select option in display order; empty for bool.
  std::vector<std::string> Values;
  std::optional<Value> Default;
};

// A free-text setting.
struct OAuthTemplateField {
  std::string Name;
  std::string Description;
  uint32_t Section = 0;
  uint32_t Order = 0;
  std::string Label;
  std::optional<visibility::Node> VisibilityExpression;
  // The empty text means no default.
  std::string Default;
  // A value must contain a match; absent means any value.
  std::shared_ptr<const re2::RE2> Validation;
  std::string ValidationDescription;
  // Stored encrypted and never shown back.
  bool Secret = false;
  // May hold line breaks and be longer.
  bool Multiline = false;
};

// Printable ASCII, blank included; the empty text matches.
inline constexpr std::string_view kRegexpVSCHARPattern = "^[ -~]*$";
inline constexpr std::string_view kRegexpVSCHARDescription = "must be a printable ASCII character.";
// The compiled pattern, shared by every field that uses it.
std::shared_ptr<const re2::RE2> RegexpVSCHAR();
// Compiles a pattern of the catalogue; one that does not compile is a
// programming fault and throws, stopping start-up.
std::shared_ptr<const re2::RE2> MustCompile(std::string_view pattern);

// The catalogue's template texts parsed with templateFuncs (eq, ne, and,
// or, nil and snowflakeAccountFromURL), a key the configuration lacks
// printing "<no value>". The texts are fixed: one that does not parse is a
// programming fault and throws, stopping start-up.
std::shared_ptr<const util::TextTemplate> MustTemplate(std::string name, std::string_view text);

// A member that is a parsed template or a text used unchanged.
using TemplateOrString = std::variant<std::string, std::shared_ptr<const util::TextTemplate>>;
// A member that is a fixed boolean or read from a boolean option.
using BoolMember = std::variant<bool, BoolOptionRenderFn>;
// A member that is a fixed integer or read from an integer field.
using IntMember = std::variant<int64_t, IntFieldRenderFn>;

}  // namespace halyard::auth::oauth2
