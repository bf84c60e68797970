#include "cluster/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "keysmith/crypt/key.h"
#include "store/hosts.h"
#include "store/signing_keys.h"
#include "store/testing/job_test_fixture.h"
#include "zqlog/test_support.h"

namespace halyard::cluster {
namespace {

using namespace std::chrono_literals;
using store::testing::ValueOf;
using ::testing::HasSubstr;

class RegistryTest : public store::testing::JobStoreTest {
 protected:
  void SetUp() override {
    JobStoreTest::SetUp();
    out_ = std::make_shared<zqlog::testing::MemoryWriter>();
    logger_ = zqlog::testing::NewTestLogger(out_);
  }
  store::HostRecord Host(const std::string& name) {
    for (const auto& h : ValueOf(store::ListHosts(*store_))) {
      if (h.Hostname == name) return h;
    }
    ADD_FAILURE() << "no host " << name;
    return {};
  }
  bool WaitFor(const std::string& text) {
    for (int i = 0; i < 500; i++) {
      if (out_->Text().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::shared_ptr<zqlog::testing::MemoryWriter> out_;
  std::shared_ptr<zqlog::Logger> logger_;
};

TEST_P(RegistryTest, RegistersKeysAndHostsAndUnregistersWhenTheContextEnds) {
  auto rotating = keysmith::crypt::NewCrypter(keysmith::crypt::NewKey(), keysmith::crypt::NewKey(), false);
  auto single = keysmith::crypt::NewCrypter(keysmith::crypt::NewKey(), nullptr, false);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto ticks = util::MakeChannel<std::chrono::system_clock::time_point>(1);
  auto a = RegisterHost(ctx, logger_, store_, "host-a", ticks, *rotating);
  ASSERT_TRUE(a) << a.error().Message();
  // Another process has a signing key of its own.
  store::ResetHostSigningKey();
  auto b = RegisterHost(ctx, logger_, store_, "host-b", ticks, *single);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_THAT(out_->Text(), HasSubstr("Active hosts: host-a, host-b"));
  EXPECT_TRUE(Host("host-a").KeyId.Valid);
  EXPECT_TRUE(Host("host-a").PreviousKeyId.Valid);
  EXPECT_NE(Host("host-a").KeyId.Int64, Host("host-a").PreviousKeyId.Int64);
  EXPECT_TRUE(Host("host-b").KeyId.Valid);
  EXPECT_FALSE(Host("host-b").PreviousKeyId.Valid);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM signing_keys"), 2);

  cancel();
  a->Join(Duration(5s));
  b->Join(Duration(5s));
  EXPECT_THAT(out_->Text(), HasSubstr("Context done: unregistering Halyard server"));
  EXPECT_THAT(out_->Text(), HasSubstr("Unregistered Halyard server"));
  EXPECT_FALSE(Host("host-a").Active);
  EXPECT_FALSE(Host("host-b").Active);
}

// An outage during the heartbeat is logged and the next tick tries again;
// a closed ticker ends the heartbeat with the unregistration.
TEST_P(RegistryTest, FailedHeartbeatIsLoggedAndRetried) {
  std::atomic<bool> down{false};
  auto db = store::testing::OpenFaultyDB(options_, Provider(), [&](std::string_view q) -> std::optional<Error> {
    if (down && q.find("halyard_hosts") != std::string_view::npos) return errors::New("server closed the connection");
    return std::nullopt;
  });
  auto flaky = store::CreateHalyardDbConn(store::NewBaseConn(db), options_);
  auto crypter = keysmith::crypt::NewCrypter(keysmith::crypt::NewKey(), nullptr, false);
  auto ticks = util::MakeChannel<std::chrono::system_clock::time_point>(0);
  auto beat = RegisterHost(Context::Background(), logger_, flaky, "host-a", ticks, *crypter);
  ASSERT_TRUE(beat) << beat.error().Message();
  down = true;
  ASSERT_TRUE(ticks->Send(std::chrono::system_clock::now()));
  ASSERT_TRUE(WaitFor("Error recording server heartbeat: server closed the connection"));
  down = false;
  ASSERT_TRUE(ticks->Send(std::chrono::system_clock::now()));
  ticks->Close();
  beat->Join(Duration(5s));
  EXPECT_THAT(out_->Text(), HasSubstr("Timer closed: unregistering Halyard server"));
  EXPECT_FALSE(Host("host-a").Active);
  const std::string text = out_->Text();
  EXPECT_EQ(text.find("Error recording server heartbeat"), text.rfind("Error recording server heartbeat"));
}

HALYARD_INSTANTIATE_BACKENDS(RegistryTest);

}  // namespace
}  // namespace halyard::cluster
