// Checking a parameter set against the controls extraction found for the
// bundle: every entry must name a control and carry the type that control
// accepts. Ranges, steps, missing values and repeats are not checked.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "parameters/controls.h"
#include "parameters/parameter_set.h"

namespace halyard::parameters {

// The type a control accepts, by its type and multiple flag; none for a
// control of type "error". No control accepts "integer" or "integer_array".
std::optional<ParameterType> ControlTypeToParameterType(const Parameter& control);
// Whether entry's type is exactly the one control accepts.
bool IsValidType(const Parameter& control, const ParameterEntry& entry);

// One finding: a type that does not match the control's, or an identifier
// no control has.
struct ParameterError {
  enum class Kind : int { TypeError = 0, NotConfigurable = 1 };
  Kind kind = Kind::NotConfigurable;
  std::string Identifier;
  std::optional<ParameterType> ExpectedType;  // none: the control accepts nothing
  ParameterType ActualType = ParameterType::Integer;

  // "The parameter %s was provided with an incorrect type: Expected: %s.
  // Provided: %s", or "The parameter %s is not configurable".
  std::string Error() const;
  const std::string& GetIdentifier() const { return Identifier; }
  // {"identifier","expected_type","actual_type"} or {"identifier"}.
  std::string MarshalJSON() const;
  friend bool operator==(const ParameterError&, const ParameterError&) = default;
};

struct ValidationResult {
  bool IsValid = true;
  std::vector<ParameterError> Errors;  // in the order of the set's entries
};

class Validator {
 public:
  virtual ~Validator() = default;
  // Never fails: every finding is in the result.
  virtual ValidationResult Validate(const ParameterSet& set) const = 0;
};

class ValidatorFactory {
 public:
  virtual ~ValidatorFactory() = default;
  // A validator over its own copy of controls; of two controls with one
  // name the later is used.
  virtual std::unique_ptr<Validator> Create(const Controls& controls) const = 0;
};

std::shared_ptr<const ValidatorFactory> NewValidatorFactory();

}  // namespace halyard::parameters
