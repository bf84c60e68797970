/*
 * Runs the account check and the owners services against real host accounts, and GetRunAs against
 * a configuration alone. The RunAs fixture makes its accounts once for the suite and a fresh
 * configuration for each test, which reaches the services through getter. The outsider and the
 * uid-0 account each break just one rule, so a refusal shows which rule worked. The fixture's
 * tests need root and are skipped without it; the GetRunAs test is not.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "apps/runas/owners.h"
#include "apps/runas/permitted.h"
#include "apps/runas/run_as_fn.h"
#include "store/app_record.h"
#include "config/configuration.h"

namespace halyard::apps::runas {
namespace {

using worker::apptypes::AppMode;

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Accounts made for the suite and removed afterwards: a shared group with a
// build and a visitor account in it, an account outside it and a second name
// for uid 0.
class RunAs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without root group_ stays empty, which TearDownTestSuite takes to mean that there is nothing
    // to remove.
    if (::geteuid() != 0) return;
    // The pid helps keep two runs on one host apart: pid 123456 gives the group "hlxg23456". The
    // names are set before the first command, so the teardown can remove what was made even when a
    // later step fails.
    const std::string s = std::to_string(::getpid() % 100000);
    group_ = "hlxg" + s;
    build_ = "hlxb" + s;
    visitor_ = "hlxv" + s;
    outsider_ = "hlxo" + s;
    zero_ = "hlxz" + s;
    ASSERT_EQ(sh("/usr/sbin/groupadd " + group_), 0);
    for (const std::string& u : {build_, visitor_}) {
      // -N makes no group of the account's own, and -G adds the shared group as a supplementary
      // one only. The primary group therefore stays a different one, which the unmounted test
      // depends on.
      ASSERT_EQ(sh("/usr/sbin/useradd -M -N -s /usr/sbin/nologin -G " + group_ + " " + u), 0);
    }
    ASSERT_EQ(sh("/usr/sbin/useradd -M -N -s /usr/sbin/nologin " + outsider_), 0);
    // -o permits a uid already in use. The account is put in the shared group so that only its uid
    // can get it refused.
    ASSERT_EQ(sh("/usr/sbin/useradd -o -u 0 -g 0 -M -N -s /usr/sbin/nologin -G " + group_ + " " + zero_), 0);
  }
  static void TearDownTestSuite() {
    if (group_.empty()) return;
    // Plain userdel refuses an account it finds in use, and uid 0 is in use by this very process;
    // -f overrides that.
    for (const std::string& u : {build_, visitor_, outsider_, zero_}) sh("/usr/sbin/userdel -f " + u);
    sh("/usr/sbin/groupdel " + group_);
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to add accounts";
    // New for each test, so that one may change a setting without the next one seeing it.
    auto c = std::make_shared<config::Configuration>();
    c->Applications.RunAs = build_;
    c->Applications.SharedRunAsUnixGroup = group_;
    c->Applications.RunAsEnabled = true;
    cfg_ = c;
  }
  ConfigGetter getter() {
    // Hands out the same object on each call, so that a service made earlier can see later changes
    // to cfg_. The lambda holds this, so it must not be called once the test object is gone.
    return [this] { return std::shared_ptr<const config::Configuration>(cfg_); };
  }
  static std::string group_, build_, visitor_, outsider_, zero_;
  std::shared_ptr<config::Configuration> cfg_;
};
// In this unnamed namespace RunAs means the fixture, which hides the struct of that name from
// run_as_fn.h.
std::string RunAs::group_, RunAs::build_, RunAs::visitor_, RunAs::outsider_, RunAs::zero_;

TEST_F(RunAs, IsRunAsPermittedTellsItsFourRefusalsApart) {
  enum Kind { None, System, UserKind, GroupKind, Internal };
  struct Case {
    std::string defaultRunAs, appRunAs, group;
    Kind kind;
    std::string message;
  } cases[] = {
      {build_, "", group_, None, ""},
      {build_, visitor_, group_, None, ""},
      {"root", "", group_, System, "Attempted use of a prohibited Unix account."},
      {build_, "root", group_, System, "Attempted use of a prohibited Unix account."},
      {build_, zero_, group_, System, "Attempted use of a prohibited Unix account."},
      {build_, "hlx-no-such", group_, UserKind,
       "Account hlx-no-such does not reference a valid Unix account; unable to assign permissions to run content on "
       "the server."},
      {build_, outsider_, group_, GroupKind,
       "Unix account " + outsider_ + " is not a member of the group " + group_ +
           " and therefore is ineligible to run content on the server."},
      {build_, "", "hlx-no-group", Internal,
       "Could not lookup the group configured by Applications.SharedRunAsUnixGroup hlx-no-group: group: unknown "
       "group hlx-no-group"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Status st = IsRunAsPermitted(c.defaultRunAs, c.appRunAs, c.group);
    if (c.kind == None) {
      EXPECT_TRUE(st) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.message);
    // Each type is compared with the expected kind, so a refusal of the wrong type, or one that
    // answers to two of them, fails even when its text is right.
    EXPECT_EQ(errors::As<RunAsSystemError>(st.error()) != nullptr, c.kind == System);
    EXPECT_EQ(errors::As<RunAsUserError>(st.error()) != nullptr, c.kind == UserKind);
    EXPECT_EQ(errors::As<RunAsGroupError>(st.error()) != nullptr, c.kind == GroupKind);
    EXPECT_EQ(errors::As<RunAsInternalError>(st.error()) != nullptr, c.kind == Internal);
  }
}

TEST_F(RunAs, NativeOwnersUseTheSharedGroupAndTheRightAccounts) {
  auto svc = NewOwnersService(getter());
  // Build, runtime and process user in that order, so that one string shows which roles a call
  // changes.
  auto names = [](const Owners& o) {
    return o.BuildUser.Name + "/" + o.RuntimeUser.Name + "/" + o.ProcessUser.Name;
  };
  auto build = svc->NewOwnersForBuild(7);
  ASSERT_TRUE(build) << build.error().Message();
  EXPECT_EQ(names(*build), build_ + "/" + build_ + "/" + build_);
  EXPECT_EQ(build->BuildUser.Id, lookupUser(build_)->Id);
  const int64_t gid = lookupGroup(group_)->Gid;
  for (const Group* g : {&build->SharedGroup, &build->BuildGroup, &build->RuntimeGroup, &build->ProcessGroup}) {
    EXPECT_EQ(g->Name, group_);
    EXPECT_EQ(g->Gid, gid);
  }

  // At runtime only the process takes the visitor's account; the build and runtime users stay
  // build_.
  auto visitor = svc->NewOwnersForRuntime(7, build_, visitor_);
  ASSERT_TRUE(visitor) << visitor.error().Message();
  EXPECT_EQ(names(*visitor), build_ + "/" + build_ + "/" + visitor_);
  EXPECT_EQ(names(*svc->NewOwnersForRuntime(7, "", "")), build_ + "/" + build_ + "/" + build_);
  // Setup moves both the runtime and the process user to the account given, while the build user
  // stays the default.
  EXPECT_EQ(names(*svc->NewOwnersForSetup(7, visitor_, AppMode::API)), build_ + "/" + visitor_ + "/" + visitor_);

  // Static and proxied content, and every setup while run-as is off, use the default account.
  EXPECT_EQ(names(*svc->NewOwnersForSetup(7, visitor_, AppMode::Static)), build_ + "/" + build_ + "/" + build_);
  EXPECT_EQ(names(*svc->NewOwnersForSetup(7, visitor_, AppMode::Proxied)), build_ + "/" + build_ + "/" + build_);
  cfg_->Applications.RunAsEnabled = false;
  EXPECT_EQ(names(*svc->NewOwnersForSetup(7, visitor_, AppMode::API)), build_ + "/" + build_ + "/" + build_);

  // RunAsEnabled is still off here, and an account outside the shared group is refused all the
  // same.
  auto outside = svc->NewOwnersForRuntime(7, build_, outsider_);
  ASSERT_FALSE(outside);
  EXPECT_NE(errors::As<RunAsGroupError>(outside.error()), nullptr);
}

TEST_F(RunAs, UnmountedOwnersIgnoreTheVisitorAndUseTheRuntimePrimaryGroup) {
  // This setting, not the accounts passed in, must decide the runtime user: below, build_ goes in
  // twice and visitor_ comes out.
  cfg_->Applications.ContentRunAs = visitor_;
  auto svc = NewUnmountedOwnersService(getter(), nullptr);
  const Group shared = *lookupGroup(group_);
  const User visitor = *lookupUser(visitor_);
  auto runtime = svc->NewOwnersForRuntime(7, build_, build_);
  ASSERT_TRUE(runtime) << runtime.error().Message();
  EXPECT_EQ(runtime->RuntimeUser.Name, visitor_);
  EXPECT_EQ(runtime->ProcessUser.Name, visitor_);
  EXPECT_NE(runtime->RuntimeGroup.Gid, shared.Gid);  // the account's primary group
  EXPECT_EQ(runtime->RuntimeGroup.Name, runtime->ProcessGroup.Name);
  EXPECT_EQ(runtime->BuildGroup.Gid, shared.Gid);  // no build group configured
  EXPECT_EQ(runtime->SharedGroup.Gid, shared.Gid);
  EXPECT_EQ(runtime->RuntimeUser.Id, visitor.Id);

  auto build = svc->NewOwnersForBuild(7);
  ASSERT_TRUE(build);
  EXPECT_EQ(build->ProcessUser.Name, build_);
  EXPECT_EQ(build->ProcessGroup.Gid, build->BuildGroup.Gid);

  // Content 0 and static content run as the default account, and with
  // provisioning on they never ask for an account of their own.
  cfg_->Applications.AutomaticContentRunAs = true;
  EXPECT_EQ(svc->NewOwnersForRuntime(0, "", "")->RuntimeUser.Name, build_);
  EXPECT_EQ(svc->NewOwnersForSetup(7, visitor_, AppMode::Static)->RuntimeUser.Name, build_);

  // Turned off again so that ContentRunAs counts. outsider_ exists on the host, so only its
  // missing membership can be the reason for the refusal.
  cfg_->Applications.AutomaticContentRunAs = false;
  cfg_->Applications.ContentRunAs = outsider_;
  auto outside = svc->NewOwnersForRuntime(7, "", "");
  ASSERT_FALSE(outside);
  EXPECT_NE(errors::As<RunAsGroupError>(outside.error()), nullptr);
}

TEST(GetRunAs, ItemAccountOnlyWhileRunAsIsEnabled) {
  auto c = std::make_shared<config::Configuration>();
  c->Applications.RunAs = "kelbrook-halyard";
  store::AppRecord app;
  app.RunAs = {"analyst", true};
  struct Case {
    bool enabled;
    const char* itemRunAs;
    const char* want;
  } cases[] = {{true, "analyst", "analyst"}, {false, "analyst", "kelbrook-halyard"}, {true, "", "kelbrook-halyard"}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.want);
    c->Applications.RunAsEnabled = tc.enabled;
    app.RunAs = {tc.itemRunAs, true};
    config::SetConfig(c);
    auto r = GetRunAs(app, 7);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->ContentRunAs, tc.want);
    // No visitor's account comes into play, although a user id is passed, so both names must
    // agree.
    EXPECT_EQ(r->EffectiveRunAs, tc.want);
    EXPECT_FALSE(r->IsCurrentUser);
  }
}

}  // namespace
}  // namespace halyard::apps::runas
