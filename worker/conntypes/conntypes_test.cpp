#include "worker/conntypes/conntypes.h"

#include <gtest/gtest.h>

#include "zqlog/test_support.h"

namespace halyard::worker::conntypes {
namespace {

TEST(ConnTypes, OnlyMuxedChannelsAndPreloadsAreNotPhysical) {
  struct Case {
    ConnType type;
    bool physical;
  } cases[] = {{HTTP, true},     {SockJS, true},    {Pending, true},
               {MuxedSockJS, false}, {Preload, false}, {"http", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type));
    EXPECT_EQ(IsPhysical(c.type), c.physical);
  }
}

TEST(ConnTypes, CountsAreUnclampedAndAnUnknownTypeOnlyWarns) {
  auto out = std::make_shared<zqlog::testing::MemoryWriter>();
  zqlog::DefaultLogger()->SetOutput({out});
  Counter c;
  c.Acquire(MuxedSockJS);
  c.Acquire(Preload);
  EXPECT_EQ(c.Count(), 2);
  EXPECT_EQ(c.PhysicalCount(), 0);
  c.Release(HTTP);  // without an acquire
  EXPECT_EQ(c.HTTP, -1);
  EXPECT_EQ(c.Count(), 1);
  EXPECT_EQ(c.PhysicalCount(), -1);
  const Counter before = c;
  c.Acquire("http");
  EXPECT_EQ(c, before);
  EXPECT_NE(out->Text().find("level=warning msg=\"Cannot adjust counter for connection type: http\""),
            std::string::npos)
      << out->Text();
  EXPECT_EQ(c.JSON(), R"({"http":-1,"sockJS":0,"muxedSockJS":1,"pending":0,"preload":1})");
}

}  // namespace
}  // namespace halyard::worker::conntypes
