/*
 * Decides whether a visibility tree holds for a configuration. Evaluate walks the tree
 * recursively, settles leaves with SameKindAndEqual and combines operands under the node's
 * operator. Nothing is modified or cached.
 */
#include "auth/oauth2/visibility/node.h"

#include <algorithm>

namespace halyard::auth::oauth2::visibility {

bool SameKindAndEqual(const halyard::Value& a, const halyard::Value& b) {
  using K = halyard::Value::Kind;
  // Checked first so that the accessors below always match the kind of both values. An Int 1 and a
  // Float 1.0 are therefore unequal.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case K::Nil: return true;
    case K::Bool: return a.AsBool() == b.AsBool();
    case K::Int: return a.AsInt() == b.AsInt();
    case K::Uint: return a.AsUint() == b.AsUint();
    case K::Float: return a.AsFloat() == b.AsFloat();
    case K::String:
    case K::Bytes: return a.AsString() == b.AsString();
    case K::List: {
      const auto &la = a.AsList(), &lb = b.AsList();
      // The sizes must be compared first: std::equal takes no end for the second list and would
      // read past a shorter one.
      return la.size() == lb.size() && std::equal(la.begin(), la.end(), lb.begin(), SameKindAndEqual);
    }
    case K::Map: {
      const auto &ma = a.AsMap(), &mb = b.AsMap();
      return ma.size() == mb.size() &&
             std::equal(ma.begin(), ma.end(), mb.begin(),
                        [](const auto& x, const auto& y) { return x.first == y.first && SameKindAndEqual(x.second, y.second); });
    }
    default: return false;
  }
}

const halyard::Value& Node::Value() const {
  // Being static, it outlives the call, so the returned reference stays valid.
  static const halyard::Value nil;
  return value_ ? *value_ : nil;
}

bool Evaluate(const Node* node, const ValueMap& configuration) {
  if (node == nullptr) return true;
  if (node->IsLeaf()) {
    auto it = configuration.find(node->Name());
    return it != configuration.end() && SameKindAndEqual(it->second, node->Value());
  }
  const auto& operands = node->Operands();
  // Must precede the operators: NOT reads front(), and an AND over nothing would otherwise come
  // out true.
  if (operands.empty()) return false;
  if (node->Operator() == kOr) {
    // Stops at the first operand that holds; AND likewise stops at the first that fails.
    for (const Node& o : operands) {
      if (Evaluate(&o, configuration)) return true;
    }
    return false;
  }
  if (node->Operator() == kAnd) {
    for (const Node& o : operands) {
      if (!Evaluate(&o, configuration)) return false;
    }
    return true;
  }
  if (node->Operator() == kNot) return !Evaluate(&operands.front(), configuration);
  return false;
}

}  // namespace halyard::auth::oauth2::visibility
