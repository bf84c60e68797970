/*
 * Pins down the label repair, the key syntax, the exact refusal messages and what the maps hold
 * after a refusal. The cases start from NewJobInfo, whose maps already exist, so they can be read
 * through "->" at once; the service-account cases need no JobInfo. Full message texts are
 * compared, so rewording an error in the implementation means changing the expectations here too.
 */
#include "launcher/job_info.h"

#include <gtest/gtest.h>

namespace halyard::launcher {
namespace {

// The tail shared by label and annotation refusals; only the label form puts the name and value in
// front of it.
const std::string kSuppressed = " and will be suppressed from launcher job (JobInfo)";

TEST(JobInfo, LabelValuesAreRepairedKeepingTheirLength) {
  struct Case {
    std::string value;
    std::string want;
  };
  // The split literal "a\xff" "b" is needed because a hex escape takes every hex digit that
  // follows, and "b" is one. In "-abc-" both ends are replaced, not dropped, giving "xabcx".
  const Case cases[] = {
      {"", "unknown"},
      {"data science", "data_science"},
      {"-abc-", "xabcx"},
      {"_", "x"},
      {"v1.2_rc-3", "v1.2_rc-3"},
      {"r\xc3\xa9sum\xc3\xa9", "r_sumx"},  // one "_" per character, not per byte
      {"a\xff" "b", "a_b"},                // an invalid byte counts as one character
      {"line\nbreak.", "line_breakx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    JobInfo info = NewJobInfo();
    ASSERT_TRUE(info.AssignLabel("team", c.value));
    EXPECT_EQ(info.Labels->at("team"), c.want);
  }
}

TEST(JobInfo, OverlongLabelValueIsRefusedAndTrimmingMakesItPass) {
  // One byte over the limit and made of letters only, so the repair changes nothing and length
  // alone causes the refusal.
  const std::string letters(64, 'a');
  JobInfo info = NewJobInfo();
  // Gives the refused call an existing value it could overwrite, so the later check for "before"
  // proves the entry survived.
  ASSERT_TRUE(info.AssignLabel("team", "before"));
  Status st = info.AssignLabel("team", letters);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "internal error: invalid label value (" + letters +
                                      ") being passed to launcher (name=team, value=" + letters + ")" + kSuppressed);
  EXPECT_EQ(info.Labels->at("team"), "before");  // a refusal sets nothing

  // Repair keeps the length: 63 bytes with a space still fit once repaired.
  EXPECT_EQ(TrimLabelValue(letters), std::string(63, 'a'));
  EXPECT_EQ(TrimLabelValue("short"), "short");
  ASSERT_TRUE(info.AssignLabel("team", TrimLabelValue(letters)));
  // 31 + 1 + 31 = 63 bytes, exactly at the limit; a repair that lengthened the value would be
  // refused.
  ASSERT_TRUE(info.AssignLabel("spaced", std::string(31, 'a') + " " + std::string(31, 'b')));
  EXPECT_EQ(info.Labels->at("spaced"), std::string(31, 'a') + "_" + std::string(31, 'b'));
}

TEST(JobInfo, KeysFollowKubernetesSyntaxForLabelsAndAnnotations) {
  struct Case {
    std::string key;
    std::string inner;  // empty when the key passes
  };
  // In "a/b/c" the split falls at the last slash, and the inner slash then breaks the domain.
  // "/team" and "example.org./" fail because a letter or digit must stand right before the slash.
  // The empty key matches no split at all, so its message has no "parsed as" part.
  const Case cases[] = {
      {"example.org/team", ""},
      {"team", ""},
      {"app.kubernetes.io/name", ""},
      {"a/b/c", "invalid domain (a/b/) (parsed as domain=a/b/, name=c)"},
      {"team_name", "invalid name (team_name) (parsed as domain=, name=team_name)"},
      {"/team", "invalid domain (/) (parsed as domain=/, name=team)"},
      {"-team", "invalid name (-team) (parsed as domain=, name=-team)"},
      {"example.org./team", "invalid domain (example.org./) (parsed as domain=example.org./, name=team)"},
      // No name after the last "/": the whole key is read as the name.
      {"team/", "invalid name (team/) (parsed as domain=, name=team/)"},
      {"", "invalid name ()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    JobInfo info = NewJobInfo();
    Status label = info.AssignLabel(c.key, "v");
    // The same key goes to both calls because they share the name check; "v" needs no repair, so a
    // failure can come only from the key.
    Status annotation = info.AssignAnnotation(c.key, "v");
    if (c.inner.empty()) {
      EXPECT_TRUE(label);
      EXPECT_TRUE(annotation);
      EXPECT_EQ(info.Labels->at(c.key), "v");
      EXPECT_EQ(info.Annotations->at(c.key), "v");
      continue;
    }
    ASSERT_FALSE(label);
    EXPECT_EQ(label.error().Message(),
              "internal error: " + c.inner + " being passed to launcher (name=" + c.key + ", value=v)" + kSuppressed);
    ASSERT_FALSE(annotation);
    EXPECT_EQ(annotation.error().Message(), "internal error: " + c.inner + " being passed to launcher" + kSuppressed);
    EXPECT_FALSE(info.Labels->contains(c.key));
    EXPECT_FALSE(info.Annotations->contains(c.key));
  }
}

TEST(JobInfo, AnnotationValuesAreKeptAsGiven) {
  JobInfo info = NewJobInfo();
  // As a label value, the spaces, newline, quotes and accented letter would each be replaced.
  const std::string value = "  any text:\nwith newlines, \"quotes\" and \xc3\xa9  ";
  ASSERT_TRUE(info.AssignAnnotation("example.org/note", value));
  EXPECT_EQ(info.Annotations->at("example.org/note"), value);
}

TEST(JobInfo, TheFirstRefusalEndsABatchAndEarlierPairsStay) {
  JobInfo info = NewJobInfo();
  // Maps iterate in key order, so "a" comes before the bad key and "c" after.
  Status st = info.AssignLabels({{"a", "one"}, {"b_bad", "two"}, {"c", "three"}});
  ASSERT_FALSE(st);
  // The value quoted in a label refusal is the repaired one; "two" reads the same either way.
  EXPECT_EQ(st.error().Message(),
            "internal error: invalid name (b_bad) (parsed as domain=, name=b_bad) being passed to launcher (name=b_bad, "
            "value=two)" +
                kSuppressed);
  EXPECT_EQ(info.Labels->at("a"), "one");
  EXPECT_FALSE(info.Labels->contains("c"));

  st = info.AssignAnnotations({{"a", "x y"}, {"b_bad", "two"}});
  ASSERT_FALSE(st);
  // The space stays, where a label would hold "x_y".
  EXPECT_EQ(info.Annotations->at("a"), "x y");
  EXPECT_FALSE(info.Annotations->contains("b_bad"));

  ASSERT_TRUE(info.AssignLabels({{"d", "four five"}, {"e", ""}}));
  EXPECT_EQ(info.Labels->at("d"), "four_five");
  EXPECT_EQ(info.Labels->at("e"), "unknown");
}

TEST(JobInfo, MetadataGroupsAllCarryTheLabelsAndAnnotations) {
  JobInfo info = NewJobInfo();
  ASSERT_TRUE(info.AssignLabel("team", "blue"));
  ASSERT_TRUE(info.AssignAnnotation("note", "hello world"));
  K8sMetadata meta = info.GetJobInfo();
  // Pointers let one loop compare each group's map in place; comparing the optionals also fails if
  // a group's map is missing.
  for (const StringMap* labels : {&meta.Job.Labels, &meta.Pod.Labels, &meta.Service.Labels}) {
    EXPECT_EQ(*labels, info.Labels);
  }
  for (const StringMap* annotations : {&meta.Job.Annotations, &meta.Pod.Annotations, &meta.Service.Annotations}) {
    EXPECT_EQ(*annotations, info.Annotations);
  }
  EXPECT_FALSE(meta.Pod.InitContainers.has_value());
  // The default is given with a space, so the underscore shows that defaults pass through the
  // repair as well.
  EXPECT_EQ(info.Labels->at("app.kubernetes.io/name"), "kelbrook_halyard");
  EXPECT_EQ(info.Labels->at("app.kubernetes.io/component"), "k8s-launcher");
}

TEST(JobInfo, ServiceAccountNamesAreDnsSubdomains) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The 253 and 254 letter names sit on either side of the length limit. "a..b" fails because each
  // dot must separate non-empty parts, and "my_sa" because the underscore allowed in label values
  // is not allowed here.
  const Case cases[] = {
      {"default", true},
      {"my-sa.team", true},
      {std::string(253, 'a'), true},
      {"", false},
      {"My-SA", false},
      {"-sa", false},
      {"sa-", false},
      {"a..b", false},
      {"my_sa", false},
      {std::string(254, 'a'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = EnforceValidServiceAccountName(c.name);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!st) {
      EXPECT_EQ(st.error().Message(), "the configured global default service account is invalid");
    }
  }
}

}  // namespace
}  // namespace halyard::launcher
