#include "worker/jobprocess/python_native_creator.h"

#include <gtest/gtest.h>

#include "project/project.h"
#include "util/close_scope.h"

namespace halyard::worker {
namespace {

// The server never starts content directly: the refusal comes before any of
// the creator's parts is touched.
TEST(PythonAppNativeProcessCreator, RefusesOutsideTheEngine) {
  project::SetEditionOnPremises();
  auto creator = NewPythonAppNativeProcessCreator(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  AppSpec spec;
  spec.Mode = apptypes::AppMode::PythonAPI;
  EXPECT_TRUE(creator->CanCreate(spec));
  auto got = creator->Create(Context::Background(), nullptr, spec, "secret", "w1", nullptr, nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "the Python application native process creator only supports halyard-engine");
}

}  // namespace
}  // namespace halyard::worker
