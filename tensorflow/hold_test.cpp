/*
 * Checks that the holder keeps the newest installation even when an older one is added later,
 * serves it for unrelated requests, and that the disabled holder is empty and refuses with its own
 * messages.
 */
#include "tensorflow/hold.h"

#include <gtest/gtest.h>

namespace halyard::tensorflow {
namespace {

using versioning::NewInstallation;
using versioning::Version;

TEST(HoldTensorFlow, KeepsOnlyTheNewestAndServesItForAnyRequest) {
  auto h = NewHoldTensorFlow();
  EXPECT_EQ(h->Match({}).error().Message(), "No known TensorFlow installation");
  h->Add({NewInstallation("/opt/tf/2.11.0/bin/tensorflow_model_server", Version(2, 11, 0))});
  // Added second but older, so it must not replace 2.11.0.
  h->Add({NewInstallation("/opt/tf/2.9.1/bin/tensorflow_model_server", Version(2, 9, 1))});
  ASSERT_EQ(h->All().size(), 1u);
  EXPECT_EQ(h->All()[0]->Version(), Version(2, 11, 0));
  // The constraint names 1.0.0, yet the held 2.11.0 is returned.
  EXPECT_EQ((*h->Match(versioning::NewVersionConstraint("1.0.0", "").constraint))->Version(), Version(2, 11, 0));
  EXPECT_EQ((*h->Get("anything"))->Version(), Version(2, 11, 0));
  EXPECT_EQ(h->Matching(), "nearest");

  auto off = DisabledHoldTensorFlow();
  EXPECT_TRUE(off->All().empty());
  EXPECT_EQ(off->Latest(), nullptr);
  EXPECT_EQ(off->Get("2.11.0").error().Message(), "Can't get installation because TensorFlow is disabled");
  EXPECT_EQ(off->Match({}).error().Message(), "Can't match installation because TensorFlow is disabled");
}

}  // namespace
}  // namespace halyard::tensorflow
