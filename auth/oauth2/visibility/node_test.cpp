/*
 * Pins down how visibility trees evaluate: one table-driven test runs Evaluate over leaves,
 * operators and absent nodes, and a second checks what counts as a leaf.
 */
#include "auth/oauth2/visibility/node.h"

#include <gtest/gtest.h>

namespace halyard::auth::oauth2::visibility {
namespace {

TEST(VisibilityTest, EvaluatesLeavesByKindAndValueAndOperatorsInOrder) {
  const Node viewer = Node::Leaf("auth_type", "Viewer");
  const Node pkce = Node::Leaf("use_pkce", true);
  // Has no name, value or operands, so evaluation ends at the empty-operands check whatever the
  // configuration holds under "".
  const Node noName = Node::Op("", {});
  struct Case {
    const char* name;
    // An empty optional stands for an absent node and is passed to Evaluate as a null pointer.
    std::optional<Node> node;
    ValueMap config;
    bool want;
  };
  // In the "nested" case use_pkce is missing, so the pkce leaf is false and NOT makes it true; the
  // viewer leaf matches, so OR is true, and AND of the two is true. The lower-case "or" case shows
  // that operator names are matched exactly.
  const Case cases[] = {
      {"absent is always true", std::nullopt, {}, true},
      {"leaf equal", viewer, {{"auth_type", "Viewer"}}, true},
      {"leaf of another kind", viewer, {{"auth_type", true}}, false},
      {"leaf in other case", viewer, {{"auth_type", "viewer"}}, false},
      {"leaf missing key", viewer, {}, false},
      {"leaf null value", viewer, {{"auth_type", nullptr}}, false},
      {"bool leaf", pkce, {{"use_pkce", true}}, true},
      {"bool leaf false", pkce, {{"use_pkce", false}}, false},
      {"not over missing key", Node::Op(kNot, {viewer}), {}, true},
      {"not looks at its first operand only", Node::Op(kNot, {viewer, pkce}), {{"auth_type", "Viewer"}}, false},
      {"not first false second true", Node::Op(kNot, {pkce, viewer}), {{"auth_type", "Viewer"}}, true},
      {"empty and", Node::Op(kAnd, {}), {}, false},
      {"empty or", Node::Op(kOr, {}), {}, false},
      {"empty not", Node::Op(kNot, {}), {}, false},
      {"and all true", Node::Op(kAnd, {viewer, pkce}), {{"auth_type", "Viewer"}, {"use_pkce", true}}, true},
      {"and one false", Node::Op(kAnd, {viewer, pkce}), {{"auth_type", "Viewer"}}, false},
      {"or one true", Node::Op(kOr, {pkce, viewer}), {{"auth_type", "Viewer"}}, true},
      {"or none true", Node::Op(kOr, {pkce, viewer}), {}, false},
      {"operator in lower case", Node::Op("or", {viewer}), {{"auth_type", "Viewer"}}, false},
      {"name without value is no leaf", noName, {{"", "x"}}, false},
      {"nested", Node::Op(kAnd, {Node::Op(kNot, {pkce}), Node::Op(kOr, {viewer})}), {{"auth_type", "Viewer"}}, true},
  };
  for (const Case& c : cases) {
    // Names the failing row, since every case reports from the same EXPECT_EQ.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Evaluate(c.node ? &*c.node : nullptr, c.config), c.want);
  }
}

TEST(VisibilityTest, LeafNeedsNameAndValue) {
  EXPECT_TRUE(Node::Leaf("k", "v").IsLeaf());
  // An explicit null is still a value: the optional is filled with nil. A default Node also
  // reports nil from Value() below, yet has no value, so IsLeaf and not IsNil tells the two apart.
  EXPECT_TRUE(Node::Leaf("k", nullptr).IsLeaf());
  EXPECT_FALSE(Node::Leaf("", "v").IsLeaf());
  EXPECT_FALSE(Node::Op(kAnd, {Node::Leaf("k", "v")}).IsLeaf());
  EXPECT_TRUE(Node().Value().IsNil());
}

}  // namespace
}  // namespace halyard::auth::oauth2::visibility
