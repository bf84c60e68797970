/*
 * Checks the local host-porter with a finder that counts its calls and gives a fixed answer, then
 * once with the real finder. The counter proves that the port is looked for when the porter is
 * made and not again, even through the wrapper bound to a remote identifier.
 */
#include "job/hostport/hostport.h"

#include <gtest/gtest.h>

#include "util/fmt.h"

namespace halyard::job::hostport {
namespace {

class countingFinder final : public util::LocalPortFinder {
 public:
  // The same answer is returned on each call, so only the counter can reveal a second search.
  explicit countingFinder(Result<util::HostPort> answer) : answer_(std::move(answer)) {}
  Result<util::HostPort> FindListenPort() override {
    ++calls;
    return answer_;
  }
  int calls = 0;

 private:
  Result<util::HostPort> answer_;
};

TEST(HostPortTest, LocalPorterFindsOnePortAndDialsWhereItListens) {
  auto finder = std::make_shared<countingFinder>(util::HostPort{"127.0.0.1", 41234});
  auto factory = NewLocalHostPorterFactory(true);
  EXPECT_FALSE(factory->Kubernetes());
  EXPECT_TRUE(factory->Native());
  EXPECT_FALSE(NewLocalHostPorterFactory(false)->Native());

  auto hp = factory->NewHostPorter("0.0.0.0", 3939, finder);
  EXPECT_EQ(finder->calls, 1);
  const util::HostPort want{"127.0.0.1", 41234};
  EXPECT_EQ(hp->ListenHostPort().value(), want);
  // The empty deadline is the clock's epoch, long past, yet dialing succeeds because the local
  // porter does not wait.
  EXPECT_EQ(hp->DialHostPort("some-job", {}).value(), want);
  auto bound = NewRemoteIdHostPorter(std::string(NativeJobRemoteId), hp);
  EXPECT_EQ(bound->DialHostPort(std::chrono::system_clock::now()).value(), want);
  EXPECT_EQ(bound->ListenHostPort().value(), want);
  EXPECT_EQ(finder->calls, 1);
}

TEST(HostPortTest, FinderFailureIsDeferredToEveryUse) {
  countingFinder finder(std::unexpected(Errorf("cannot obtain an available port after %d attempts", 10)));
  // Making the porter succeeds although the finder failed; the error appears once an address is
  // asked for, and the wrapper passes it on unchanged.
  auto hp = NewLocalHostPorter(finder);
  const std::string want = "unable to find an available worker port: cannot obtain an available port after 10 attempts";
  auto listen = hp->ListenHostPort();
  ASSERT_FALSE(listen);
  EXPECT_EQ(listen.error().Message(), want);
  auto dial = NewRemoteIdHostPorter("x", hp)->DialHostPort({});
  ASSERT_FALSE(dial);
  EXPECT_EQ(dial.error().Message(), want);
}

TEST(HostPortTest, RealFinderGivesABindableLoopbackPort) {
  auto hp = NewLocalHostPorter(*util::NewDefaultFinder());
  auto a = hp->ListenHostPort();
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->host, "127.0.0.1");
  EXPECT_GT(a->port, 0);
}

}  // namespace
}  // namespace halyard::job::hostport
