// Label selectors in the API's text form ("a=b,c!=d,e,!f"), matched against
// an object's labels the way the API server matches them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/errors.h"

namespace halyard::kubernetes {

class LabelSelector {
 public:
  enum class Op { kEquals, kNotEquals, kExists, kNotExists, kIn, kNotIn };
  struct Requirement {
    std::string Key;
    Op Operator = Op::kEquals;
    std::vector<std::string> Values;
  };

  // Matches everything.
  LabelSelector() = default;
  // Every pair must be present with its value.
  static LabelSelector FromMap(const std::map<std::string, std::string>& labels);
  // The text form; "invalid label selector %q" when it cannot be read.
  [[nodiscard]] static Result<LabelSelector> Parse(const std::string& text);
  // A Job's spec.selector ({matchLabels, matchExpressions}).
  [[nodiscard]] static Result<LabelSelector> FromObject(const nlohmann::json& selector);

  bool Empty() const { return reqs_.empty(); }
  // labels is an object's metadata.labels (absent or null: no labels).
  bool Matches(const nlohmann::json& labels) const;
  // The text form, requirements in the order they were given.
  std::string String() const;

 private:
  std::vector<Requirement> reqs_;
};

}  // namespace halyard::kubernetes
