/*
 * Checks how environments are named, printed, turned into store records and looked up through the
 * memory provider. A shared helper builds one cluster environment with a fixed identifier, image
 * and matching, and its callers vary the supervisor and whether installations are present. Printed
 * text is compared in full, so a change in layout or ordering fails here.
 */
#include "cruntime/environment.h"

#include <gtest/gtest.h>

#include "cruntime/environments.h"
#include "python/hold.h"
#include "r/hold.h"
#include "scrivel/hold.h"
#include "tensorflow/hold.h"

namespace halyard::cruntime {
namespace {

using versioning::NewInstallation;
using versioning::Version;

// Both holder results are dereferenced unchecked, so the two matching names must be ones the
// factories accept. The newer Python goes in first, which gives the ascending order expected in
// the printed and stored forms something to prove.
EnvironmentPtr imageEnvironment(const std::string& supervisor, bool withInstallations) {
  auto py = *python::NewHoldPy("major-minor");
  auto r = *r::NewHoldR("nearest");
  if (withInstallations) {
    py->Add({NewInstallation("/opt/python/3.12.1/bin/python3", Version(3, 12, 1)),
             NewInstallation("/opt/python/3.11.4/bin/python3", Version(3, 11, 4))});
    r->Add({NewInstallation("/opt/R/4.3.2/bin/R", Version(4, 3, 2))});
  }
  return NewEnvironment("5e9f0b0c-6d3e-4b7a-9a51-0d3b4c2a1f10", "Kubernetes", "team/r-base:4.3", "team_r-base__4.3",
                        r, py, scrivel::DisabledHoldScrivel(), tensorflow::NewHoldTensorFlow(), supervisor, {},
                        EnvMatchingType{"exact"});
}

TEST(Environment, NamesAndPrettyDescription) {
  EXPECT_EQ(ImageNameToCacheName("team/r-base:4.3"), "team_r-base__4.3");
  // A slash becomes one underscore and a colon two, wherever they stand in the name, so the port
  // separator is treated like the tag separator.
  EXPECT_EQ(ImageNameToCacheName("registry:5000/a/b:c"), "registry__5000_a_b__c");

  EnvironmentPtr env = imageEnvironment("/usr/local/bin/wrap", true);
  EXPECT_EQ(env->FullName(), "Kubernetes::team/r-base:4.3::5e9f0b0c-6d3e-4b7a-9a51-0d3b4c2a1f10");
  EXPECT_EQ(env->Pretty(),
            "Environment Kubernetes::team/r-base:4.3::5e9f0b0c-6d3e-4b7a-9a51-0d3b4c2a1f10 has configuration:\n"
            "    Environment Matching: exact\n"
            "    R (nearest matching):\n"
            "        - 4.3.2: /opt/R/4.3.2/bin/R\n"
            "    Python (major-minor matching):\n"
            "        - 3.11.4: /opt/python/3.11.4/bin/python3\n"
            "        - 3.12.1: /opt/python/3.12.1/bin/python3\n"
            "    Supervisor: /usr/local/bin/wrap");
  // The matching is still exact here, but with no installations and no supervisor it is left out
  // and the text shrinks to one line.
  EXPECT_EQ(imageEnvironment("", false)->Pretty(),
            "Environment Kubernetes::team/r-base:4.3::5e9f0b0c-6d3e-4b7a-9a51-0d3b4c2a1f10 has an empty configuration");
}

TEST(Environment, StoredFormCarriesEveryInstallationAsText) {
  store::EnvironmentRecord rec = environmentToRecord(*imageEnvironment("", true));
  EXPECT_EQ(rec.Guid.String(), "5e9f0b0c-6d3e-4b7a-9a51-0d3b4c2a1f10");
  EXPECT_EQ(rec.EnvironmentType, "Kubernetes");
  EXPECT_EQ(rec.Matching, "exact");
  // An empty supervisor is stored as a valid value, not as null, whereas the title further down
  // stays null.
  EXPECT_TRUE(rec.Supervisor.Valid);
  ASSERT_EQ(rec.Python().size(), 2u);
  EXPECT_EQ(rec.Python()[0].Version, "3.11.4");
  EXPECT_EQ(rec.Python()[0].InstallationType, "Python");
  EXPECT_EQ(rec.R()[0].Path, "/opt/R/4.3.2/bin/R");
  EXPECT_TRUE(rec.TensorFlow().empty());
  EXPECT_FALSE(rec.Title.Valid);
  // An identifier that is no GUID is stored as the nil GUID.
  auto local = NewEnvironment("Local", "Local", "Local", "", r::DisabledHoldR(), python::DisabledHoldPy(),
                              scrivel::DisabledHoldScrivel(), tensorflow::DisabledHoldTensorFlow(), "", {},
                              EnvMatchingType{"any"});
  EXPECT_TRUE(environmentToRecord(*local).Guid.IsNil());
  EXPECT_EQ(local->FullName(), "Local");
}

TEST(Environment, TheMemoryProviderFindsExactIdentifiersOnly) {
  auto local = NewEnvironment("Local", "Local", "Local", "", r::DisabledHoldR(), python::DisabledHoldPy(),
                              scrivel::DisabledHoldScrivel(), tensorflow::DisabledHoldTensorFlow(), "", {},
                              EnvMatchingType{"any"});
  auto envs = NewEnvironments(NewMemoryEnvironmentProvider({local}));
  // This compares pointers, so the provider has to hand back the very object it was given.
  EXPECT_EQ(*envs->Get("Local"), local);
  auto lower = envs->Get("local");
  // A miss is a successful result that holds a null pointer, so callers have to check both the
  // result and the pointer.
  ASSERT_TRUE(lower.has_value());
  EXPECT_EQ(*lower, nullptr);
  EXPECT_EQ(envs->All()->size(), 1u);
  // Even an environment the provider holds itself is filtered out, and that counts as success.
  auto kept = envs->Provider().FilterByOwnerPermissions({{{}, local, nullptr, nullptr, nullptr, nullptr}}, {});
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(kept->empty());
}

}  // namespace
}  // namespace halyard::cruntime
