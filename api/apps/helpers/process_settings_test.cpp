/*
 * Checks the updater against recording fakes and the association helper against a real store. The
 * fakes append to one shared log, so a test can compare both which worker calls were made and
 * their order, and the statuses in that struct let a test make the factory or the preload fail.
 * The association tests use a table of auth types in place of the real renderer and read the
 * outcome back through the store and its audit table. They run once for each store backend.
 */
#include "api/apps/helpers/process_settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "auth/oauth2/renderers.h"
#include "config/configuration.h"
#include "store/oauth_integrations.h"
#include "store/testing/identity_test_fixture.h"

namespace halyard::api::apps::helpers {
namespace {

using worker::apptypes::AppMode;

// What the updater asked of the workers, in order.
struct Calls {
  std::vector<std::string> log;
  // What the fake preload and factory answer; a test overwrites one of them to inject a failure.
  Status preload = Ok();
  Status factory = Ok();
};

class recordingTerminator final : public worker::AppJobsTerminator {
 public:
  // Holds a reference, as the other two fakes do, so the Calls object must outlive the updater
  // under test.
  explicit recordingTerminator(Calls& c) : c_(c) {}
  Status TerminateJobs(int64_t appId) override {
    c_.log.push_back("terminate " + std::to_string(appId));
    return Ok();
  }
  Calls& c_;
};

class recordingFactory final : public UpdateAppSpecFactory {
 public:
  explicit recordingFactory(Calls& c) : c_(c) {}
  Result<worker::AppSpec> NewAppSpecForUser(const store::AppRecord& app, int64_t userId,
                                            const config::SchedulerConfig& settings) override {
    // Logged before the injected failure is returned, so a refused call still counts as made. The
    // minimum in the text shows that the item's own value reached the settings.
    c_.log.push_back("spec user " + std::to_string(userId) + " min " + std::to_string(settings.MinProcesses));
    if (!c_.factory) return Unexpected(c_.factory.error());
    worker::AppSpec spec;
    spec.Id = app.Id;
    // Passing the settings through lets Update decide on the preload from the minimum of the case.
    spec.SchedOpts = settings;
    return spec;
  }
  Calls& c_;
};

class recordingRegistry final : public UpdateRegistry {
 public:
  explicit recordingRegistry(Calls& c) : c_(c) {}
  Status PreloadApp(const worker::AppSpec& spec) override {
    c_.log.push_back("preload " + std::to_string(spec.Id));
    return c_.preload;
  }
  void UpdateScheduling(const worker::AppSpec& spec) override {
    c_.log.push_back("schedule " + std::to_string(spec.Id));
  }
  Calls& c_;
};

TEST(ProcessSettingsUpdaterTest, LockedItemsStopAndWorkerItemsRescheduleThenPreload) {
  // Update reads the global configuration for every unlocked worker item and fails when none is
  // set.
  config::SetConfig(config::NewDefaultConfiguration().value());
  struct Case {
    std::string name;
    AppMode mode;
    bool locked;
    int64_t minProcesses;
    // The exact log expected. The locked Dash case has a minimum of 2 and still expects only the
    // termination, which shows that the lock wins; the last two cases have the same minimum but no
    // worker mode, so nothing may be called.
    std::vector<std::string> want;
  } cases[] = {
      {"locked worker item", AppMode::PythonDash, true, 2, {"terminate 7"}},
      {"locked document", AppMode::Static, true, 0, {"terminate 7"}},
      {"minimum 2", AppMode::Brisca, false, 2, {"spec user 0 min 2", "schedule 7", "preload 7"}},
      {"minimum 0", AppMode::PythonFastAPI, false, 0, {"spec user 0 min 0", "schedule 7"}},
      {"rendered document", AppMode::JupyterStatic, false, 2, {}},
      {"static content", AppMode::Static, false, 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Calls calls;
    ProcessSettingsUpdater u(std::make_shared<recordingTerminator>(calls), std::make_shared<recordingFactory>(calls),
                             std::make_shared<recordingRegistry>(calls));
    store::AppRecord app;
    app.Id = 7;
    app.AppMode = c.mode;
    app.Locked = c.locked;
    // Marked as set even for 0, so the case with minimum 0 tests a real zero and not the scheduler
    // default.
    app.MinProcesses = store::NullInt64{c.minProcesses, true};
    EXPECT_TRUE(u.Update(app));
    EXPECT_EQ(calls.log, c.want);
  }
}

TEST(ProcessSettingsUpdaterTest, FactoryAndPreloadFailuresAreReturned) {
  config::SetConfig(config::NewDefaultConfiguration().value());
  store::AppRecord app;
  app.Id = 3;
  app.AppMode = AppMode::PythonDash;
  // A minimum of 1 is the smallest that makes Update go on to the preload.
  app.MinProcesses = store::NullInt64{1, true};
  for (bool factoryFails : {true, false}) {
    SCOPED_TRACE(factoryFails);
    Calls calls;
    (factoryFails ? calls.factory : calls.preload) = Unexpected(errors::New("refused"));
    ProcessSettingsUpdater u(std::make_shared<recordingTerminator>(calls), std::make_shared<recordingFactory>(calls),
                             std::make_shared<recordingRegistry>(calls));
    Status s = u.Update(app);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "refused");
    // A failing factory leaves its own entry alone; a failing preload comes third, after the spec
    // and the scheduling.
    EXPECT_EQ(calls.log.size(), factoryFails ? 1u : 3u);
  }
}

// Auth types by integration, for the helper's renderer.
class tableRenderer final : public auth::oauth2::AuthTypeRenderer {
 public:
  std::map<store::GUID, auth::oauth2::AuthType> types;
  Result<auth::oauth2::AuthType> Render(const store::GUID& g) const override {
    auto it = types.find(g);
    // An integration missing from the table is how a test brings about a renderer failure.
    if (it == types.end()) return Unexpected(errors::New("cannot render " + g.String()));
    return it->second;
  }
};

class OAuthAssociationsTest : public store::testing::IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    // The user has to exist first, since the item is created with its principal id.
    user_ = MakeUser("pat", "pat", "publisher");
    app_ = MakeApp(user_.PrincipalId, "board");
  }
  store::GUID associate(const std::string& name) { return AssociateIntegration(app_, name); }
  std::vector<store::GUID> associated() {
    std::vector<store::GUID> out;
    auto list = store::ListOAuthAssociationsForApp(*store_, app_.Guid);
    EXPECT_TRUE(list);
    if (list) {
      for (const auto& a : *list) out.push_back(a.OAuthIntegrationGuid);
    }
    return out;
  }
  // Counts removals in the whole table, not just those of app_.
  int64_t audits() { return Count("SELECT COUNT(*) FROM audit_logs WHERE action = 'remove_oauth_association'"); }

  store::UserRecord user_;
  store::AppRecord app_;
};

TEST_P(OAuthAssociationsTest, KeepsServiceAccountAssociationsAndAuditsEachRemoval) {
  auto renderer = std::make_shared<tableRenderer>();
  const store::GUID viewer = associate("viewer");
  const store::GUID service = associate("service");
  renderer->types = {{viewer, auth::oauth2::AuthType::Viewer}, {service, auth::oauth2::AuthType::ServiceAccount}};
  OAuthAssociationsHelper h(renderer);

  ASSERT_TRUE(store::InNewTransaction(*store_, [&](store::Store& tx) {
    return h.RemoveViewerAssociationsForApp(tx, user_, app_.Guid);
  }));
  EXPECT_EQ(associated(), std::vector<store::GUID>{service});
  EXPECT_EQ(audits(), 1);

  // Nothing left to remove: nothing written.
  ASSERT_TRUE(h.RemoveViewerAssociationsForApp(*store_, user_, app_.Guid));
  // Still 1: with no association left to remove, the helper returns before both the update and the
  // audit.
  EXPECT_EQ(audits(), 1);
}

TEST_P(OAuthAssociationsTest, AnUnrenderableIntegrationChangesNothing) {
  auto renderer = std::make_shared<tableRenderer>();
  const store::GUID viewer = associate("viewer");
  const store::GUID unknown = associate("unknown");
  // Only the viewer association gets a type. It is listed first, so the helper has already marked
  // it for removal when the second one fails to render.
  renderer->types = {{viewer, auth::oauth2::AuthType::Viewer}};
  // Called on the store itself with no transaction opened here, so the unchanged rows come from
  // the helper's order of work and not from a rollback.
  Status s = OAuthAssociationsHelper(renderer).RemoveViewerAssociationsForApp(*store_, user_, app_.Guid);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "cannot render " + unknown.String());
  EXPECT_EQ(associated(), (std::vector<store::GUID>{viewer, unknown}));
  EXPECT_EQ(audits(), 0);
}

HALYARD_INSTANTIATE_BACKENDS(OAuthAssociationsTest);

}  // namespace
}  // namespace halyard::api::apps::helpers
