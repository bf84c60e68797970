/*
 * Pins how jobs and mounts are written to JSON and read back, and how their helpers fill tags,
 * metadata, config entries, limits and environment lists. A job starts from NewJob or from JSON
 * text, is changed through its own methods, and is then compared as exact text or member by
 * member. The tests stand alone, except that the service account test switches a debug region on
 * and must switch it off again.
 */
#include "launcher/job.h"

#include <gtest/gtest.h>

#include "project/project.h"
#include "zqlog/debug_logger.h"
#include "zqlog/test_support.h"

namespace halyard::launcher {
namespace {

TEST(Job, NewJobWritesEveryMemberWithEmptyListsAndNullMetadata) {
  Job job = NewJob("render", "Local", "img:1", "analyst");
  job.RunningAsCurrentUser = true;  // never written
  // Compared as one exact string, so the order of members counts as well as their values. The
  // lists NewJob creates appear as [], while the metadata members nobody filled appear as null.
  // The version is spliced in from project::Version() so that a new version does not break the
  // test.
  const std::string want =
      R"({"id":"","name":"render","cluster":"Local","user":"analyst","queues":[],"workingDirectory":"",)"
      R"("container":{"image":"img:1","runAsUserId":0,"runAsGroupId":0,"supplementalGroupIds":[]},"host":"",)"
      R"("placementConstraints":[],"exposedPorts":[],"mounts":[],"config":[],"resourceLimits":[],)"
      R"("status":"Pending","statusMessage":"","pid":0,"exitCode":0,"command":"","exe":"","args":[],"tags":[],)"
      R"("stdin":"","environment":[],"stdoutFile":"","stderrFile":"","lastUpdateTime":"","submissionTime":"",)"
      R"("unprivileged":false,"userNamespace":false,)"
      R"("jobInfo":{"labels":{"app.kubernetes.io/component":"k8s-launcher","app.kubernetes.io/name":"kelbrook_halyard",)"
      R"("app.kubernetes.io/version":")" +
      project::Version() +
      R"("},"annotations":{}},)"
      R"("metadata":{"job":{"annotations":null,"labels":null},"pod":{"annotations":null,"labels":null,"initContainers":null},)"
      R"("service":{"annotations":null,"labels":null}}})";
  EXPECT_EQ(MarshalJob(job), want);

  // A job read back writes the same text; absent lists stay null.
  auto back = UnmarshalJob(want);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(MarshalJob(*back), want);
  // Only two members are given. Args therefore has no value at all, which is different from the
  // empty list a NewJob job carries.
  auto sparse = UnmarshalJob(R"({"id":"7","status":"Running"})");
  ASSERT_TRUE(sparse);
  EXPECT_EQ(sparse->Id, "7");
  EXPECT_TRUE(sparse->IsRunning());
  EXPECT_FALSE(sparse->Args.has_value());
}

TEST(Job, EnvironmentKeepsOrderAndDuplicates) {
  EnvironmentValues env;
  env.values = std::vector<EnvironmentValue>{{"A", "1"}, {"A", "2"}};
  // The map can hold one value per name and the later entry wins, so A gives "2". The pair list
  // keeps both entries in their order.
  EXPECT_EQ(env.ToStringMap().at("A"), "2");
  EXPECT_EQ(env.ToStringPairs(), (std::vector<std::string>{"A=1", "A=2"}));

  // A pair is split at its first "=": "A=B=C" becomes A and "B=C", and "D=" keeps an empty value.
  // "NOEQUALS" has nothing to split at and is dropped, which leaves two entries of three.
  EnvironmentValues from = EnvironmentValuesFromPairs({"A=B=C", "D=", "NOEQUALS"});
  ASSERT_EQ(from.values->size(), 2u);
  EXPECT_EQ((*from.values)[0].Name, "A");
  EXPECT_EQ((*from.values)[0].Value, "B=C");
  EXPECT_EQ((*from.values)[1].Name, "D");
  EXPECT_EQ((*from.values)[1].Value, "");
}

TEST(Job, TagsTakeLabelThenAnnotationThenNA) {
  // The name key is now both a label, set by NewJob, and an annotation, so it shows which one
  // wins. The job-tag key is only an annotation and shows the fallback.
  Job job = NewJob("j", "Local", "", "");
  (*job.JobInfo.Annotations)["app.kubernetes.io/name"] = "from-annotation";
  (*job.JobInfo.Annotations)["halyard.orvane.io/job-tag"] = "run_app";
  job.ConvertJobInfoToTags();
  // There is one tag per known key, in a fixed order, whether or not the job has a value for it. A
  // key found in neither map still takes its place with "NA", so the indexes below hold.
  ASSERT_EQ(job.Tags->size(), 15u);
  EXPECT_EQ((*job.Tags)[0], "app.kubernetes.io/name=kelbrook_halyard");
  EXPECT_EQ((*job.Tags)[1], "app.kubernetes.io/version=" + project::Version());
  EXPECT_EQ((*job.Tags)[2], "app.kubernetes.io/component=k8s-launcher");
  EXPECT_EQ((*job.Tags)[3], "halyard.orvane.io/server-address=NA");
  EXPECT_EQ((*job.Tags)[4], "halyard.orvane.io/job-tag=run_app");
  EXPECT_EQ((*job.Tags)[14], "halyard.orvane.io/scrivel-version=NA");

  // The job's labels and annotations are copied to the pod and service metadata. InitContainers
  // has no source in JobInfo and stays null.
  job.MarshalJobInfoToMetadata();
  EXPECT_EQ(job.Metadata.Pod.Labels, job.JobInfo.Labels);
  EXPECT_EQ(job.Metadata.Service.Annotations, job.JobInfo.Annotations);
  EXPECT_FALSE(job.Metadata.Pod.InitContainers.has_value());
}

TEST(Job, ConfigLimitsAndStatus) {
  Job job = NewJob("j", "Kubernetes", "", "");
  EXPECT_FALSE(job.GetConfig(ServiceAccountConfigName).second);
  // Adding a name twice does not replace the first entry. Lookup returns the earliest one, so a
  // later AddConfig cannot override a value already there.
  job.AddConfig({"serviceAccountName", "string", "first"});
  job.AddConfig({"serviceAccountName", "string", "second"});
  EXPECT_EQ(job.GetConfig("serviceAccountName").first.Value, "first");

  EXPECT_EQ(job.MemoryLimit(), 0);
  // A limit of another type must not be taken for the memory limit; only the 2048 added next is
  // reported.
  job.ResourceLimits->push_back({"cpuCount", "2", "", ""});
  job.AddMemoryLimit(2048);
  EXPECT_EQ(job.MemoryLimit(), 2048);
  Job bad = NewJob("j", "Local", "", "");
  // A value that is not a number reads as 0, the same answer as for a job with no memory limit.
  bad.ResourceLimits->push_back({"memory", "lots", "", ""});
  EXPECT_EQ(bad.MemoryLimit(), 0);

  // The empty status counts as done: it is neither pending nor running, and a caller waiting for
  // the end of such a job stops waiting.
  struct Case {
    std::string status;
    bool done, running, notPending;
  } cases[] = {{"Pending", false, false, false},
               {"Running", false, true, true},
               {"Finished", true, false, true},
               {"Killed", true, false, true},
               {"", true, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    JobStatusObject s{"1", c.status, "", ""};
    EXPECT_EQ(s.IsDone(), c.done);
    EXPECT_EQ(s.IsRunning(), c.running);
    EXPECT_EQ(s.NotPending(), c.notPending);
  }
}

TEST(Job, ServiceAccountIsLoggedWithTheFieldsAndAdded) {
  auto out = std::make_shared<zqlog::testing::MemoryWriter>();
  auto logger = zqlog::testing::NewTestLogger(out, zqlog::LogLevelDebug);
  const zqlog::ProductRegion region = static_cast<zqlog::ProductRegion>(120);
  // The region must be on for the debug line to reach the in-memory writer that the checks read.
  zqlog::Enable(region);
  zqlog::DebugLogger debug(logger, region);
  Job job = NewJob("app-1", "Kubernetes", "", "");
  job.ConfigServiceAccount(debug, {{"content_id", 7}, {"service_account", "sa"}}, "interactive application", "sa");
  // Switched off before the first check, because a failing ASSERT returns from the test and would
  // leave the region on for later tests.
  zqlog::Disable(region);
  // The backslashes are part of the searched text: the logger escapes the quotes around the job
  // name when it writes the message.
  EXPECT_NE(out->Text().find("Job \\\"app-1\\\" for a interactive application running with a non-default service account: sa"),
            std::string::npos)
      << out->Text();
  EXPECT_NE(out->Text().find("content_id=7"), std::string::npos) << out->Text();
  auto [cfg, found] = job.GetConfig(ServiceAccountConfigName);
  ASSERT_TRUE(found);
  EXPECT_EQ(cfg.ValueType, "string");
  EXPECT_EQ(cfg.Value, "sa");
}

// Destinations are cleaned as paths, so "/mnt//data/" gives "/mnt/data" and "/a/./b/../c" gives
// "/a/c". Sources are left as given: the NFS path keeps its trailing slash. A passthrough source
// has no readable path and gives "".
TEST(Mount, SrcAndDst) {
  struct Case {
    Mount mount;
    std::string src, dst;
  } cases[] = {
      {NewMountPVC("data", "", "/mnt//data/", ManagerType::kUser), "data", "/mnt/data"},
      {NewMountPVCReadOnly("data", "apps/1", "/a/./b/../c", ManagerType::kUser), "data/apps/1", "/a/c"},
      {NewMountNFS("nfs1", "/exports/x/", "/x", ManagerType::kApplication), "nfs1:/exports/x/", "/x"},
      {NewMountHostReadOnly("/srv/data", "/data", ManagerType::kApplication), "/srv/data", "/data"},
      {NewMount(MountSource{"passthrough", RawMountSource{"{}"}}, "/p", ManagerType::kUser), "", "/p"},
      {NewMount(MountSource{"custom", std::string("plain")}, "/p", ManagerType::kUser), "plain", "/p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    EXPECT_EQ(c.mount.Src(), c.src);
    EXPECT_EQ(c.mount.Dst(), c.dst);
  }
  // Index 3 is the read-only host mount, so a row inserted above it has to move this index too.
  EXPECT_TRUE(cases[3].mount.ReadOnly);
  EXPECT_EQ(ManagerTypeString(ManagerType::kUser), "user");
  EXPECT_EQ(ManagerTypeString(ManagerType::kApplication), "application");
  EXPECT_EQ(ManagerTypeString(static_cast<ManagerType>(7)), "unknown");
}

TEST(Mount, SourcesReadByTypeAndWrittenBack) {
  struct Case {
    std::string json;
    std::string src;  // Src() of a mount with this source
  } cases[] = {
      {R"({"type":"host","source":{"path":"/srv"}})", "/srv"},
      {R"({"type":"nfs","source":{"host":"h","path":"/e"}})", "h:/e"},
      {R"({"type":"kubernetesPersistentVolumeClaim","source":{"claimName":"c","subPath":"s"}})", "c/s"},
      {R"({"type":"azureFile","source":{"secretName":"s","shareName":"x","extra":[1,2]}})", ""},
      {R"({"type":"passthrough","source":{"anything":{"goes":true}}})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Wraps the bare source in a job with a single mount, so that the source is read and written
    // as part of a whole job.
    std::string job = R"({"mounts":[{"readOnly":true,"mountPath":"/m","mountSource":)" + c.json + "}]}";
    auto j = UnmarshalJob(job);
    ASSERT_TRUE(j) << j.error().Message();
    const Mount& m = j->Mounts->at(0);
    EXPECT_EQ(m.Src(), c.src);
    // The JSON names no manager; a mount read back counts as managed by the application.
    EXPECT_EQ(m.Manager(), ManagerType::kApplication);
    std::string written = MarshalJob(*j);
    // The source must come back unchanged, including members the mount type does not model, such
    // as "extra":[1,2] of the azureFile row.
    EXPECT_NE(written.find(R"("mounts":[{"readOnly":true,"mountPath":"/m","mountSource":)" + c.json + "}]"),
              std::string::npos)
        << written;
  }

  // The same object is used for all three failures. Type is set even when the source cannot be
  // read: it goes from "smb" to "host" although the numeric path is refused.
  MountSource s;
  Status st = UnmarshalMountSource(R"({"type":"smb","source":{}})", &s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "cannot unmarshal mount type smb");
  EXPECT_EQ(s.Type, "smb");
  EXPECT_FALSE(UnmarshalMountSource(R"({"type":"host","source":{"path":3}})", &s));
  EXPECT_EQ(s.Type, "host");
  EXPECT_FALSE(UnmarshalMountSource("{not json", &s));
}

}  // namespace
}  // namespace halyard::launcher
