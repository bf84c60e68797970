/*
 * Checks two things without running any content: that the native creators accept a spec by its
 * mode and container flag yet refuse to create in the on-premises edition, and that the debug text
 * of the R API input leaves the shared secret out. The creators are built with null parts, so a
 * refusal that came too late would have nothing to work with.
 */
#include <gtest/gtest.h>

#include "project/project.h"
#include "util/close_scope.h"
#include "worker/jobprocess/python_native_creator.h"
#include "worker/jobprocess/r_api_native_creator.h"

namespace halyard::worker {
namespace {

// The server never starts content directly: the refusal comes before any of
// a creator's parts is touched.
TEST(NativeProcessCreators, RefuseOutsideTheEngine) {
  // Set before the loop because the refusal expected from Create depends on the edition.
  project::SetEditionOnPremises();
  struct Case {
    std::shared_ptr<ProcessCreator> creator;
    apptypes::AppMode mode;
    std::string want;
  } cases[] = {
      {NewPythonAppNativeProcessCreator(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
       apptypes::AppMode::PythonAPI, "the Python application native process creator only supports halyard-engine"},
      {NewPipewrightAPINativeProcessCreator(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
       apptypes::AppMode::API, "the pipewright native process creator only supports halyard-engine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    AppSpec spec;
    spec.Mode = c.mode;
    EXPECT_TRUE(c.creator->CanCreate(spec));
    spec.IsContainer = true;
    EXPECT_FALSE(c.creator->CanCreate(spec));
    // Put back so that the error below comes from the edition and not from the container flag.
    spec.IsContainer = false;
    auto got = c.creator->Create(Context::Background(), nullptr, spec, "secret", "w1", nullptr, nullptr);
    // A fatal assertion, since the next line reads error() and needs a failed result.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// With the rproc region on, the record reaches the log: the worker's secret
// must not.
TEST(NativeProcessCreators, RApiDebugRecordBlanksTheSecret) {
  PipewrightAPIInput in;
  in.SharedSecret = "w0rker-s3cret";
  in.WorkerId = "w1";
  in.Port = 4321;
  auto text = RInputDebugJSON(in);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find(R"("SharedSecret":"")"), std::string::npos) << *text;
  EXPECT_EQ(text->find("w0rker-s3cret"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("Port":4321)"), std::string::npos) << *text;
  // The caller's input must keep its secret, so blanking it in place would fail here.
  EXPECT_EQ(in.SharedSecret, "w0rker-s3cret");
}

}  // namespace
}  // namespace halyard::worker
