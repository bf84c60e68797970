/*
 * Builds environments in memory and runs them through the filter, the sort and FindCompatible,
 * comparing names, error texts and log lines. env and wants make the two sides of a match, what is
 * offered and what is asked; sortedNames puts both through findAllCompatible and then
 * sortCompatible. The fixture replaces the process-wide configuration for each of its tests and
 * restores the former one afterwards, because FindCompatible takes no configuration argument.
 */
#include "cruntime/compatible.h"

#include <gtest/gtest.h>

#include "config/configuration.h"
#include "cruntime/permissions/permissions.h"
#include "python/hold.h"
#include "r/hold.h"
#include "scrivel/hold.h"
#include "tensorflow/hold.h"
#include "util/fmt.h"

namespace halyard::cruntime {
namespace {

// Keeps each message as "level: text", formatted, so that a test can compare the whole log at
// once. The overload with a context drops it and forwards, which makes both ways of logging give
// the same line.
class linesLog final : public job::jogger::SimpleLogger {
 public:
  void Logv(zqlog::Level level, std::string_view format, std::span<const Value> args) override {
    lines.push_back(std::string(zqlog::LevelWord(level)) + ": " + VSprintf(format, args));
  }
  void LogvCtx(const Context&, zqlog::Level level, std::string_view format, std::span<const Value> args) override {
    Logv(level, format, args);
  }
  std::vector<std::string> lines;
};

// The parse result is dereferenced unchecked, so the text must be a valid version.
versioning::Version v(std::string_view text) { return *versioning::ParseVersion(text); }

// An environment offering the given versions of R and Python (empty: none).
EnvironmentPtr env(std::string cluster, std::string name, std::string id, std::vector<std::string> rs,
                   std::vector<std::string> pys, std::string matching = "any") {
  // "nearest" matching keeps an environment as a candidate although it lacks the exact version:
  // Python 3.9.7 still answers a request for 3.10.0. Without that the sort tests would have little
  // left to order.
  auto r = *r::NewHoldR("nearest");
  for (const auto& x : rs) r->Add({versioning::NewInstallation("/opt/R/" + x + "/bin/R", v(x))});
  auto py = *python::NewHoldPy("nearest");
  for (const auto& x : pys) py->Add({versioning::NewInstallation("/opt/python/" + x + "/bin/python", v(x))});
  // NewEnvironment takes the identifier first, while this helper takes cluster, name and id in
  // that order. With the other two runtimes disabled, R and Python alone decide a match.
  return NewEnvironment(std::move(id), std::move(cluster), std::move(name), "", r, py,
                        scrivel::DisabledHoldScrivel(), tensorflow::DisabledHoldTensorFlow(), "", {},
                        EnvMatchingType{std::move(matching)});
}

EnvironmentRequirements wants(std::string cluster, std::string r, std::string py, std::string pyRequires = "") {
  EnvironmentRequirements req;
  req.ClusterName = std::move(cluster);
  // An empty version leaves its constraint unset, so wants("Kubernetes", "", "") asks for no more
  // than the cluster. pyRequires counts only when py is given.
  if (!r.empty()) req.RVersionConstraint = versioning::NewVersionConstraint(r, "").constraint;
  if (!py.empty()) req.PythonVersionConstraint = versioning::NewVersionConstraint(py, pyRequires).constraint;
  return req;
}

std::vector<std::string> sortedNames(const EnvironmentRequirements& req, const std::vector<EnvironmentPtr>& all) {
  auto c = findAllCompatible(all, req);
  sortCompatible(req, c);
  std::vector<std::string> out;
  for (const auto& e : c) out.push_back(e.Environment->Name());
  return out;
}

TEST(CompatibleSort, OrdersByNearnessToTheTarget) {
  struct row {
    const char* what;
    EnvironmentRequirements req;
    std::vector<EnvironmentPtr> envs;
    std::vector<std::string> order;
  };
  // The first row shows that the side of the target outweighs the distance: for 3.10.0 the same
  // minor 3.10.4 leads, then 3.11.1 and 3.12.0 from above, and 3.9.7 comes last although it is
  // just one minor below. In the last row the full names are "Kubernetes::image-a::g2" and
  // "Kubernetes::image-b::g1", so the name decides before the identifier does.
  const std::vector<row> rows = {
      {"exact minor, then above nearest first, then below",
       wants("Kubernetes", "", "3.10.0"),
       {env("Kubernetes", "p397", "a", {}, {"3.9.7"}), env("Kubernetes", "p3104", "b", {}, {"3.10.4"}),
        env("Kubernetes", "p3111", "c", {}, {"3.11.1"}), env("Kubernetes", "p3120", "d", {}, {"3.12.0"})},
       {"p3104", "p3111", "p3120", "p397"}},
      {"minors tie above the target: patches ascending",
       wants("Kubernetes", "4.2.1", ""),
       {env("Kubernetes", "r432", "a", {"4.3.2"}, {}), env("Kubernetes", "r430", "b", {"4.3.0"}, {})},
       {"r430", "r432"}},
      {"equal minor: a patch above beats one below",
       wants("Kubernetes", "4.2.1", ""),
       {env("Kubernetes", "r420", "a", {"4.2.0"}, {}), env("Kubernetes", "r425", "b", {"4.2.5"}, {})},
       {"r425", "r420"}},
      {"an R major decides before a Python minor",
       wants("Kubernetes", "4.0.0", "3.11.0"),
       {env("Kubernetes", "b", "b", {"3.6.0"}, {"3.11.0"}), env("Kubernetes", "a", "a", {"4.0.0"}, {"3.8.0"})},
       {"a", "b"}},
      {"a full tie goes by full name",
       wants("Kubernetes", "", "3.11.0"),
       {env("Kubernetes", "image-b", "g1", {}, {"3.11.0"}), env("Kubernetes", "image-a", "g2", {}, {"3.11.0"})},
       {"image-a", "image-b"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(sortedNames(r.req, r.envs), r.order);
  }
}

TEST(CompatibleFilter, MatchingModesIdentifiersAndImages) {
  // All four offer the same Python, so what tells them apart is the cluster, the matching type and
  // what the request names.
  const std::vector<EnvironmentPtr> all = {
      env("Kubernetes", "exact-img", "11111111-1111-1111-1111-111111111111", {}, {"3.11.0"}, "exact"),
      env("Kubernetes", "none-img", "22222222-2222-2222-2222-222222222222", {}, {"3.11.0"}, "none"),
      env("Kubernetes", "any-img", "33333333-3333-3333-3333-333333333333", {}, {"3.11.0"}, "any"),
      env("Local", "Local", "Local", {}, {"3.11.0"}, "any"),
  };
  auto req = wants("Kubernetes", "", "3.11.0");
  // A request that names no environment finds the "any" one alone; "exact" waits to be named, and
  // Local belongs to another cluster.
  EXPECT_EQ(sortedNames(req, all), (std::vector<std::string>{"any-img"}));
  req.Identifier = "11111111-1111-1111-1111-111111111111";
  EXPECT_EQ(sortedNames(req, all), (std::vector<std::string>{"exact-img"}));
  // "none" stays out even when its own identifier is asked for.
  req.Identifier = "22222222-2222-2222-2222-222222222222";
  EXPECT_TRUE(sortedNames(req, all).empty());
  // The identifier is cleared so that the image name does the selecting by itself.
  req.Identifier.clear();
  req.ImageName = "exact-img";
  EXPECT_EQ(sortedNames(req, all), (std::vector<std::string>{"exact-img"}));
}

class FindCompatibleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = config::Config();
    cfg_ = *config::NewDefaultConfiguration();
    // The installed configuration and cfg_ are meant to be the same object: the permission test
    // below edits cfg_ after this call and needs FindCompatible to see it.
    config::SetConfig(cfg_);
  }
  void TearDown() override { config::SetConfig(previous_); }
  std::shared_ptr<config::Configuration> cfg_;
  std::shared_ptr<const config::Configuration> previous_;
  store::UserRecord owner_;
};

TEST_F(FindCompatibleTest, LocalIgnoresATargetImageWithOneWarning) {
  auto envs = NewEnvironments(NewMemoryEnvironmentProvider({env("Local", "Local", "Local", {}, {"3.11.4"})}));
  auto req = wants("Local", "", "3.11.4");
  req.ImageName = "team/python:3.11";
  linesLog log;
  auto got = FindCompatible(log, *envs, owner_, req);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Environment->Name(), "Local");
  // The result carries the requirements as they were applied, with the image dropped.
  // FindCompatible takes them by value, so the caller's req keeps its image.
  EXPECT_EQ(got->Requirements.ImageName, "");
  EXPECT_EQ(got->Python->Version(), v("3.11.4"));
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "warning: A target image was requested but Kubernetes execution is not enabled, looking "
                           "for a compatible Local environment..."}));
  EXPECT_EQ(got->Details(), "Local with Python version 3.11.4 from /opt/python/3.11.4/bin/python");
}

TEST_F(FindCompatibleTest, MissesNameWhatWasAskedAndWhatIsAvailable) {
  // Like env, but with "exact" holders, so that a version which is not installed is a miss instead
  // of a near fit.
  auto exactOnly = [](std::string cluster, std::string name, std::string id, std::vector<std::string> pys) {
    auto py = *python::NewHoldPy("exact");
    for (const auto& x : pys) py->Add({versioning::NewInstallation("/py/" + x, v(x))});
    return NewEnvironment(std::move(id), std::move(cluster), std::move(name), "", r::DisabledHoldR(), py,
                          scrivel::DisabledHoldScrivel(), tensorflow::DisabledHoldTensorFlow(), "", {},
                          EnvMatchingType{"any"});
  };
  // 3.11.4 is in two images but appears once in the message, and the versions come out ascending
  // although 3.12.1 was added first. Local's 3.9.0 is not listed, since the request is for
  // Kubernetes.
  auto envs = NewEnvironments(NewMemoryEnvironmentProvider(
      {exactOnly("Kubernetes", "a", "a", {"3.12.1", "3.11.4"}), exactOnly("Kubernetes", "b", "b", {"3.11.4"}),
       exactOnly("Local", "Local", "Local", {"3.9.0"})}));
  linesLog log;
  auto got = FindCompatible(log, *envs, owner_, wants("Kubernetes", "", "3.13.0"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "no compatible Kubernetes environment with Python version 3.13.0 (available versions: 3.11.4, 3.12.1)");

  // With no constraint to name and no version to list, the message shrinks to the cluster.
  auto none = NewEnvironments(NewMemoryEnvironmentProvider({}));
  got = FindCompatible(log, *none, owner_, wants("Kubernetes", "", ""));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "no compatible Kubernetes environment");

  // When a requires text was given, the message quotes it, ">=3.13", in place of the version
  // 3.13.0. The list of available versions is left out because there is none.
  auto req = wants("Kubernetes", "4.3.2", "3.13.0", ">=3.13");
  req.ImageName = "img";
  got = FindCompatible(log, *none, owner_, req);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "no compatible Kubernetes environment with image named img, R version 4.3.2, and Python version >=3.13");
}

TEST_F(FindCompatibleTest, AnOwnerFilterThatKeepsNothingIsAPermissionError) {
  cfg_->Kubernetes.Enabled = true;
  cfg_->EarlyAccess.ExecutionEnvironmentsAccessControl = true;
  // The environment fits the request, so the failure can come from the owner filter alone and not
  // from a version miss.
  auto envs = NewEnvironments(NewMemoryEnvironmentProvider({env("Kubernetes", "img", "id", {}, {"3.11.4"})}));
  linesLog log;
  auto got = FindCompatible(log, *envs, owner_, wants("Kubernetes", "", "3.11.4"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), permissions::ErrPermissionDeniedContentOwner));
}

TEST(CompatibleText, DetailsAndCommaAnd) {
  EXPECT_EQ(commaAnd({}), "");
  EXPECT_EQ(commaAnd({"a"}), "a");
  EXPECT_EQ(commaAnd({"a", "b"}), "a and b");
  EXPECT_EQ(commaAnd({"a", "b", "c"}), "a, b, and c");
  auto req = wants("Local", "4.3.2", "3.11.4");
  EXPECT_EQ(req.Details(), "R version 4.3.2 and Python version 3.11.4");
  // TensorFlow is named without its version, while R and Python show theirs.
  req.TensorFlowVersionConstraint = versioning::NewVersionConstraint("2.999.999", "").constraint;
  EXPECT_EQ(req.Details(), "R version 4.3.2, Python version 3.11.4, and TensorFlow");
  EXPECT_EQ(EnvironmentRequirements{}.Details(), "no interpreter constraints");
}

}  // namespace
}  // namespace halyard::cruntime
