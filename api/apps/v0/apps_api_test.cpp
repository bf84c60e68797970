#include "api/apps/v0/apps_api.h"

#include <gtest/gtest.h>

#include "api/api_error.h"
#include "config/scheduler.h"
#include "store/testing/identity_test_fixture.h"
#include "zqlog/capturing_logger.h"

namespace halyard::api::apps::v0 {
namespace {

using auth::authroles::AppRole;
using store::testing::ApiCode;

class textBody final : public io::Reader {
 public:
  explicit textBody(std::string s) : s_(std::move(s)) {}
  io::IOResult Read(std::span<char> buf) override {
    if (at_ == s_.size()) return {0, io::ErrEOF};
    const size_t n = std::min(buf.size(), s_.size() - at_);
    std::copy_n(s_.data() + at_, n, buf.data());
    at_ += n;
    return {n, std::nullopt};
  }

 private:
  std::string s_;
  size_t at_ = 0;
};

Context withBody(std::string body) {
  apicontext::RequestParts p;
  p.Body = std::make_shared<textBody>(std::move(body));
  return apicontext::NewRequestContext(Context::Background(), p);
}

class LegacyFrameTest : public store::testing::IdentityTest {};

TEST_P(LegacyFrameTest, APathNamesContentByIdOrGUIDAsTheSettingAllows) {
  store::UserRecord owner = MakeUser("owner", "owner", "publisher");
  store::AppRecord app = MakeApp(owner.PrincipalId, "item");
  ASSERT_TRUE(store::testing::ValueOf(store::GetAppRecord(*store_, app.Id)).Guid.String().size() == 36u);
  app = store::testing::ValueOf(store::GetAppRecord(*store_, app.Id));
  struct Case {
    std::string value, allowed;
    int code;  // 0: found
    std::string message;
  } cases[] = {
      {std::to_string(app.Id), "ID_AND_GUID", 0, ""},
      {app.Guid.String(), "ID_AND_GUID", 0, ""},
      {std::to_string(app.Id), "ID_ONLY", 0, ""},
      {app.Guid.String(), "GUID_ONLY", 0, ""},
      {app.Guid.String(), "ID_ONLY", 25, ""},
      {std::to_string(app.Id), "GUID_ONLY", 25, ""},
      {"0", "ID_AND_GUID", 4, ""},
      {"-3", "ID_AND_GUID", 4, ""},
      {std::to_string(app.Id + 100), "ID_AND_GUID", 4, ""},
      {"abc", "ID_AND_GUID", 3, "invalid GUID: abc"},
      {"00000000-0000-0000-0000-000000000000", "ID_AND_GUID", 3,
       "invalid GUID: 00000000-0000-0000-0000-000000000000"},
      {"", "ID_AND_GUID", 12, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value + " under " + c.allowed);
    apicontext::DemandsTargetIdOrGUID target;
    target.AllowedIdType = c.allowed;
    Status setup = target.Setup(apicontext::NewPathValueContext(Context::Background(), {{"id", {c.value}}}));
    Result<store::AppRecord> found = setup ? ResolveToApp(*store_, target) : Result<store::AppRecord>(
                                                                                  Unexpected(setup.error()));
    if (c.code == 0) {
      ASSERT_TRUE(found) << found.error().Message();
      EXPECT_EQ(found->Id, app.Id);
      // Both identifiers are filled, whichever the path gave.
      EXPECT_EQ(target.Id, app.Id);
      EXPECT_EQ(target.GUID, app.Guid);
      continue;
    }
    ASSERT_FALSE(found);
    EXPECT_EQ(ApiCode(found.error()), c.code) << found.error().Message();
    if (!c.message.empty()) {
      EXPECT_EQ(found.error().Message(), c.message);
    }
  }
}

TEST(LegacyFields, NameTitleDescriptionAndImageAreCheckedInOrder) {
  struct Case {
    std::string name;
    std::function<void(store::AppRecord&)> set;
    int code;
  } cases[] = {
      {"empty record", [](store::AppRecord&) {}, 0},
      {"name of 2", [](store::AppRecord& r) { r.Name = "ab"; }, 5},
      {"name of 65", [](store::AppRecord& r) { r.Name = std::string(65, 'a'); }, 5},
      {"name with a space", [](store::AppRecord& r) { r.Name = "my app"; }, 5},
      {"name of 64", [](store::AppRecord& r) { r.Name = std::string(64, 'a'); }, 0},
      {"title of 2", [](store::AppRecord& r) { r.Title = {"ab", true}; }, 122},
      {"empty title", [](store::AppRecord& r) { r.Title = {"", true}; }, 0},
      {"title with a line feed", [](store::AppRecord& r) { r.Title = {"a\nbcd", true}; }, 122},
      {"description with line feeds", [](store::AppRecord& r) { r.Description = "a\nb\nc"; }, 0},
      {"description with a tab", [](store::AppRecord& r) { r.Description = "a\tb"; }, 123},
      {"description of 4097", [](store::AppRecord& r) { r.Description = std::string(4097, 'd'); }, 123},
      {"empty image", [](store::AppRecord& r) { r.DefaultImageName = {"", true}; }, 193},
      {"image with a space", [](store::AppRecord& r) { r.DefaultImageName = {"my image", true}; }, 193},
      {"image", [](store::AppRecord& r) { r.DefaultImageName = {"registry/image:1", true}; }, 0},
      // The first failure wins.
      {"bad name and title",
       [](store::AppRecord& r) {
         r.Name = "a";
         r.Title = {"b", true};
       },
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::AppRecord r;
    c.set(r);
    Status st = EnforceCommonCUAppFieldConstraints(r);
    EXPECT_EQ(st ? 0 : ApiCode(st.error()), c.code);
  }
}

TEST(LegacyProcesses, SettingsAreBoundedByTheSchedulerAndRequestsOnlyOnClusters) {
  auto cfg = *config::NewDefaultConfiguration();
  config::SchedulerConfig s = config::GetDefaultSchedulerSettings(*cfg);
  s.MinProcesses = 0;
  s.MaxProcesses = 2;
  s.MinProcessesLimit = 5;
  s.MaxProcessesLimit = 10;
  s.CPULimit = 1;
  s.MaxNvidiaGPULimit = 0;
  config::SetDefaultSchedulerSettings(*cfg, s);
  struct Case {
    std::string name;
    std::function<void(store::AppRecord&)> set;
    int onHost, onCluster;
  } cases[] = {
      {"nothing given", [](store::AppRecord&) {}, 0, 0},
      {"negative minimum", [](store::AppRecord& r) { r.MinProcesses = {-1, true}; }, 191, 191},
      {"minimum over its limit", [](store::AppRecord& r) { r.MinProcesses = {6, true}; }, 45, 45},
      {"maximum over its limit", [](store::AppRecord& r) { r.MaxProcesses = {11, true}; }, 113, 113},
      {"minimum over the default maximum", [](store::AppRecord& r) { r.MinProcesses = {3, true}; }, 114, 114},
      {"no connections", [](store::AppRecord& r) { r.MaxConnsPerProcess = {0, true}; }, 239, 239},
      {"negative memory limit", [](store::AppRecord& r) { r.MemoryLimit = {-1, true}; }, 183, 183},
      {"unlimited memory", [](store::AppRecord& r) { r.MemoryLimit = {0, true}; }, 0, 0},
      {"negative memory request", [](store::AppRecord& r) { r.MemoryRequest = {-1, true}; }, 0, 181},
      {"two CPUs over the default limit", [](store::AppRecord& r) { r.CPURequest = {2, true}; }, 0, 190},
      {"negative CPU limit", [](store::AppRecord& r) { r.CPULimit = {-1, true}; }, 0, 188},
      {"a GPU where none may be", [](store::AppRecord& r) { r.NvidiaGPULimit = {1, true}; }, 0, 199},
      {"a negative AMD GPU count", [](store::AppRecord& r) { r.AMDGPULimit = {-1, true}; }, 0, 196},
  };
  for (const bool cluster : {false, true}) {
    cfg->Kubernetes.Enabled = cluster;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (cluster ? " on a cluster" : " on this host"));
      store::AppRecord r;
      c.set(r);
      Status st = EnforceProcessConstraints(r, *cfg);
      EXPECT_EQ(st ? 0 : ApiCode(st.error()), cluster ? c.onCluster : c.onHost);
    }
  }
  // A CPU limit of 0 by default leaves any request alone.
  s.CPULimit = 0;
  config::SetDefaultSchedulerSettings(*cfg, s);
  store::AppRecord r;
  r.CPURequest = {2, true};
  EXPECT_TRUE(EnforceProcessConstraints(r, *cfg));
  // A limit on memory turns an unlimited item into a refusal.
  s.MaxMemoryLimit = config::ByteSize(1 << 30);
  config::SetDefaultSchedulerSettings(*cfg, s);
  r = {};
  r.MemoryLimit = {0, true};
  Status st = EnforceProcessConstraints(r, *cfg);
  EXPECT_EQ(st ? 0 : ApiCode(st.error()), 184);
}

TEST(LegacyPrincipals, ARoleIsGivenOnlyUpToTheCallersOwn) {
  const std::string guid = "\"guid\":\"6ba7b810-9dad-41d1-80b4-00c04fd430c8\"";
  struct Case {
    std::string body;
    std::string userRole;
    AppRole callerRole;
    int code;  // 0: accepted
    std::string role;
  } cases[] = {
      {"{" + guid + "}", "publisher", AppRole::Viewer, 0, "viewer"},
      {"{" + guid + ",\"app_role\":\"owner\"}", "publisher", AppRole::Owner, 0, "owner"},
      {"{" + guid + ",\"app_role\":\"owner\"}", "publisher", AppRole::Editor, 23, ""},
      {"{" + guid + ",\"app_role\":\"editor\"}", "publisher", AppRole::Editor, 0, "editor"},
      {"{" + guid + ",\"app_role\":\"none\"}", "publisher", AppRole::Editor, 0, "none"},
      {"{" + guid + ",\"app_role\":\"owner\"}", "administrator", AppRole::None, 0, "owner"},
      {"{" + guid + ",\"app_role\":\"Owner\"}", "administrator", AppRole::Owner, 25, ""},
      {"not json", "publisher", AppRole::Owner, 121, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body + " by " + c.userRole);
    auto p = NewPrincipalFromCtx(withBody(c.body), auth::authroles::AuthRole(c.userRole), c.callerRole);
    if (c.code != 0) {
      ASSERT_FALSE(p);
      EXPECT_EQ(ApiCode(p.error()), c.code) << p.error().Message();
      if (c.code == 25) {
        EXPECT_EQ(p.error().Message(), "Unrecognized app role.");
      }
      continue;
    }
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->Role, c.role);
  }
}

// Answers from a fixed set of groups and counts every question.
class countingMembership final : public GroupMembership {
 public:
  explicit countingMembership(std::set<std::string> in) : in_(std::move(in)) {}
  Result<bool> IsMemberOf(const store::ProviderKey&, const std::vector<store::ProviderKey>& groups) override {
    asked.push_back(groups.at(0).String());
    if (fail) return Unexpected(errors::New("directory down"));
    return in_.contains(groups.at(0).String());
  }
  std::vector<std::string> asked;
  bool fail = false;

 private:
  std::set<std::string> in_;
};

TEST_P(LegacyFrameTest, GroupsMakeContentVisibleChunkByChunkAskingEachGroupOnce) {
  store::UserRecord owner = MakeUser("owner", "owner", "publisher");
  store::UserRecord user = MakeUser("user", "user", "viewer");
  std::vector<int64_t> apps;
  for (int i = 0; i < 6; ++i) apps.push_back(MakeApp(owner.PrincipalId, "item" + std::to_string(i)).Id);
  // Group "a" (the user's) can see items 0, 1 and 4; "b" (not the user's)
  // edits item 2; "c" (the user's) only views item 5.
  const store::GroupRecord a = MakeGroup("a", owner), b = MakeGroup("b", owner), c = MakeGroup("c", owner);
  for (int i : {0, 1, 4}) Permit(a.PrincipalId, apps[i], "viewer");
  Permit(b.PrincipalId, apps[2], "editor");
  Permit(c.PrincipalId, apps[5], "viewer");
  zqlog::DebugLogger debug(zqlog::NewCapturingLogger({zqlog::LogLevelDebug}), 1);

  countingMembership member({"a", "c"});
  auto all = AppsIndirectlyVisibleBy(debug, *store_, member, user.ProviderKey, AppRole::Viewer, apps, 10);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->ids, (std::vector<int64_t>{apps[0], apps[1], apps[4], apps[5]}));
  EXPECT_EQ(all->examined, apps.size());
  EXPECT_EQ(member.asked, (std::vector<std::string>{"a", "b", "c"}));

  // Chunks of two: the first chunk already gives two, so nothing more is
  // examined or asked.
  countingMembership second({"a", "c"});
  auto two = AppsIndirectlyVisibleBy(debug, *store_, second, user.ProviderKey, AppRole::Viewer, apps, 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->ids, (std::vector<int64_t>{apps[0], apps[1]}));
  EXPECT_EQ(two->examined, 2u);
  EXPECT_EQ(second.asked, (std::vector<std::string>{"a"}));

  // Only editors count: the viewing groups make nothing visible.
  countingMembership editors({"a", "b", "c"});
  auto edit = AppsIndirectlyVisibleBy(debug, *store_, editors, user.ProviderKey, AppRole::Editor, apps, 10);
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->ids, (std::vector<int64_t>{apps[2]}));

  countingMembership none({});
  auto zero = AppsIndirectlyVisibleBy(debug, *store_, none, user.ProviderKey, AppRole::Viewer, apps, 0);
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->ids.empty());
  EXPECT_EQ(zero->examined, 0u);
  // Candidates without any group grant are decided without a question.
  auto plain = AppsIndirectlyVisibleBy(debug, *store_, none, user.ProviderKey, AppRole::Viewer, {apps[3]}, 5);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->examined, 1u);
  EXPECT_TRUE(none.asked.empty());

  countingMembership down({});
  down.fail = true;
  auto failed = AppsIndirectlyVisibleBy(debug, *store_, down, user.ProviderKey, AppRole::Viewer, apps, 10);
  ASSERT_FALSE(failed);
  const ApiError* e = AsApiError(failed.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, 1);
  EXPECT_FALSE(e->IsUser);
  EXPECT_EQ(e->Message(), "failed to obtain the user's group membership: directory down");
}

HALYARD_INSTANTIATE_BACKENDS(LegacyFrameTest);

}  // namespace
}  // namespace halyard::api::apps::v0
