/*
 * Checks discovery end to end by writing small shell scripts into a temporary directory and
 * running them as nobody through a direct command runner. standIn makes such a script, Discover
 * probes it, and logged searches the captured messages for the expected text. Without root the
 * fixture skips its tests, since the runner has to switch accounts.
 */
#include "tensorflow/discovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "util/testing/fs.h"
#include "zqlog/capturing_logger.h"

namespace halyard::tensorflow {
namespace {

class ModelServerDiscovery : public ::testing::Test {
 protected:
  // The scripts run under another account, so the temporary directory must also be opened to users
  // other than its owner.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "runs the model server as another account";
    ::chmod(dir_.path().c_str(), 0755);
  }
  // A stand-in that prints output for any arguments.
  std::string standIn(const std::string& name, const std::string& output) {
    const std::string path = dir_ / name;
    // output becomes the format string of printf inside single quotes: a backslash followed by n
    // turns into a line break, and a quote or percent sign would change what the script does.
    util::testing::WriteFile(path, "#!/bin/sh\nprintf '" + output + "'\n", 0755);
    return path;
  }
  std::string logged(const std::string& text) const {
    for (const std::string& m : logger_->Messages()) {
      if (m.find(text) != std::string::npos) return m;
    }
    return "";
  }

  util::testing::TempDir dir_;
  std::shared_ptr<zqlog::CapturingLogger> logger_ = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
  std::unique_ptr<commands::CommandRunner> runner_ =
      commands::NewDirectCommandRunner("nobody", "nogroup", Duration(std::chrono::seconds(20)));
  // Refers to the logger and the runner, so it is declared after both and destroyed before them.
  std::unique_ptr<Prober> prober_ = NewProber(*logger_, *runner_);
};

TEST_F(ModelServerDiscovery, ReadsTheVersionFromTheFirstLineOnly) {
  const std::string path =
      standIn("model_server", "TensorFlow ModelServer: 2.11.0-rc0+dev.sha.9a4b2e1\\nTensorFlow Library: 2.11.0\\n");
  auto found = Discover(*prober_, {path});
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0]->Executable(), path);
  // The suffix -rc0+dev.sha.9a4b2e1 makes no difference here: the result equals plain 2.11.0.
  EXPECT_EQ((*found)[0]->Version(), versioning::Version(2, 11, 0));
  EXPECT_NE(logged("Detected TensorFlow ModelServer version 2.11.0 at " + path), "");
}

TEST_F(ModelServerDiscovery, AnyUnusableProgramFailsTheDiscovery) {
  // The banner case has the right line second, which is not enough, and its expected log shows the
  // trailing line break trimmed.
  struct Case {
    std::string name, output, log;
  } cases[] = {
      {"banner", "Serving models since 2016\\nTensorFlow ModelServer: 2.11.0\\n",
       "Could not extract the TensorFlow ModelServer version from its output: 'Serving models since 2016\n"
       "TensorFlow ModelServer: 2.11.0'"},
      {"prefix_alone", "TensorFlow ModelServer:\\n", "Warning: Could not detect TensorFlow ModelServer at "},
      {"missing", "", "Could not run the TensorFlow ModelServer at "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No file is written for the missing case, so starting the program itself fails.
    const std::string path = c.name == "missing" ? std::string(dir_ / "missing") : standIn(c.name, c.output);
    auto found = Discover(*prober_, {path});
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().Message(), "Update or remove the configured TensorFlow installation");
    EXPECT_NE(logged(c.log), "");
  }
  const std::string missing = dir_ / "missing";
  EXPECT_NE(logged("Could not run the TensorFlow ModelServer at " + missing + " as nobody; "), "");
  // The cases share one logger, so this covers them all.
  EXPECT_EQ(logged("Detected TensorFlow ModelServer"), "");
}

TEST_F(ModelServerDiscovery, NothingConfiguredFindsNothing) {
  auto found = Discover(*prober_, {});
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->empty());
}

}  // namespace
}  // namespace halyard::tensorflow
