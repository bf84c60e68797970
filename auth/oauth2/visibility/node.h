// Visibility expressions: whether an integration template's option or field
// applies to a configuration. Trees are built with the catalogue and never
// changed afterwards.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/value.h"

namespace halyard::auth::oauth2::visibility {

// "AND", "OR" or "NOT"; any other text makes a node that is always false.
using Operator = std::string;

inline const Operator kAnd = "AND";
inline const Operator kOr = "OR";
inline const Operator kNot = "NOT";

// A leaf (a configuration key and the value it must hold) or an operator
// over operands.
class Node {
 public:
  Node() = default;
  static Node Leaf(std::string name, halyard::Value value) {
    Node n;
    n.name_ = std::move(name);
    n.value_ = std::move(value);
    return n;
  }
  static Node Op(visibility::Operator op, std::vector<Node> operands) {
    Node n;
    n.operator_ = std::move(op);
    n.operands_ = std::move(operands);
    return n;
  }

  // A leaf has a name and a value.
  bool IsLeaf() const { return !name_.empty() && value_.has_value(); }
  const std::string& Name() const { return name_; }
  // Nil when the node has no value.
  const halyard::Value& Value() const;
  const visibility::Operator& Operator() const { return operator_; }
  const std::vector<Node>& Operands() const { return operands_; }

 private:
  std::string name_;
  std::optional<halyard::Value> value_;
  visibility::Operator operator_;
  std::vector<Node> operands_;
};

// Same kind and equal value; numbers decode from JSON as floats, so only
// like kinds are ever equal. Lists and maps compare element by element.
bool SameKindAndEqual(const halyard::Value& a, const halyard::Value& b);

// Whether node holds for configuration; an absent node always does. A leaf
// holds when the key is present with a value of the same kind and equal;
// NOT negates its first operand only; AND and OR without operands are false.
bool Evaluate(const Node* node, const ValueMap& configuration);

}  // namespace halyard::auth::oauth2::visibility
