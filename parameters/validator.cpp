/*
 * Matches the entries of a parameter set with a bundle's controls by name and type, and collects
 * the mismatches instead of stopping at the first. The factory gives each validator its own copy
 * of the controls, and Validate looks up each entry there. The accepted type comes from
 * ControlTypeToParameterType both for the check and for the finding, so the two agree. A finding
 * is then rendered as text or JSON by ParameterError.
 */
#include "parameters/validator.h"

#include <map>

#include "util/fmt.h"
#include "util/json.h"
#include "util/nlohmann_json.h"

namespace halyard::parameters {

namespace {

class validator final : public Validator {
 public:
  explicit validator(Controls controls) : controls_(std::move(controls)) {}

  ValidationResult Validate(const ParameterSet& set) const override {
    // Keys and pointers refer into controls_, which does not change during the call, so no names
    // are copied.
    std::map<std::string_view, const Parameter*> byName;
    // Assignment replaces an earlier control of the same name, which is what makes the later one
    // count.
    for (const Parameter& p : controls_.Parameters) byName[p.Name] = &p;
    ValidationResult result;
    for (const ParameterEntry& e : set.Items) {
      auto it = byName.find(e.Identifier);
      if (it == byName.end()) {
        result.Errors.push_back({ParameterError::Kind::NotConfigurable, e.Identifier, std::nullopt, e.Type});
      } else if (!IsValidType(*it->second, e)) {
        result.Errors.push_back(
            {ParameterError::Kind::TypeError, e.Identifier, ControlTypeToParameterType(*it->second), e.Type});
      }
    }
    result.IsValid = result.Errors.empty();
    return result;
  }

 private:
  Controls controls_;
};

class validatorFactory final : public ValidatorFactory {
 public:
  std::unique_ptr<Validator> Create(const Controls& controls) const override {
    return std::make_unique<validator>(controls);
  }
};

}  // namespace

std::optional<ParameterType> ControlTypeToParameterType(const Parameter& control) {
  using P = ParameterType;
  const bool many = control.Multiple;
  switch (control.Type) {
    case ControlType::Checkbox: return many ? P::BooleanArray : P::Boolean;
    case ControlType::Number:
    case ControlType::Slider: return many ? P::NumberArray : P::Number;
    case ControlType::Datepicker: return many ? P::DateArray : P::Date;
    case ControlType::Datetimepicker: return many ? P::DatetimeArray : P::Datetime;
    case ControlType::Textinput:
    case ControlType::Radioinput:
    case ControlType::Select: return many ? P::StringArray : P::String;
    case ControlType::Error: return std::nullopt;
  }
  // Reached only when Type holds a value outside the enumerators; such a control accepts nothing.
  return std::nullopt;
}

bool IsValidType(const Parameter& control, const ParameterEntry& entry) {
  auto accepted = ControlTypeToParameterType(control);
  // A control that accepts nothing matches no entry, and has_value must be tested before the
  // dereference.
  return accepted.has_value() && *accepted == entry.GetType();
}

std::string ParameterError::Error() const {
  if (kind == Kind::NotConfigurable) return Sprintf("The parameter %s is not configurable", Identifier);
  return Sprintf("The parameter %s was provided with an incorrect type: Expected: %s. Provided: %s", Identifier,
                 ExpectedType ? String(*ExpectedType) : std::string_view(), String(ActualType));
}

std::string ParameterError::MarshalJSON() const {
  // The ordered variant keeps keys in insertion order, so identifier is written first.
  nlohmann::ordered_json j = {{"identifier", Identifier}};
  if (kind == Kind::TypeError) {
    j["expected_type"] = std::string(ExpectedType ? String(*ExpectedType) : std::string_view());
    j["actual_type"] = std::string(String(ActualType));
  }
  return util::MarshalJSON(j);
}

std::shared_ptr<const ValidatorFactory> NewValidatorFactory() { return std::make_shared<validatorFactory>(); }

}  // namespace halyard::parameters
