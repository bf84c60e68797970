#include "proxy/sockjs_codes.h"

#include <gtest/gtest.h>

#include "zqlog/capturing_logger.h"

namespace halyard::proxy {
namespace {

TEST(CloseCodeTest, AddsTheFlagsHundredToTheBaseAndWarnsOnBadInput) {
  struct Case {
    uint32_t base;
    bool reconnect, restart;
    uint32_t want;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {0, false, false, 4500, ""},
      {4, false, true, 4704, ""},
      {2, true, true, 4602, ""},
      {150, false, false, 4550, "Too large base closure code: 150"},
      {3, true, false, 4003, "Invalid closure code flag combination: (true, false)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    auto lgr = zqlog::NewCapturingLogger({zqlog::LogLevelDebug});
    EXPECT_EQ(CloseCode(*lgr, c.base, c.reconnect, c.restart), c.want);
    if (c.warning.empty()) {
      EXPECT_TRUE(lgr->Messages().empty());
    } else {
      EXPECT_EQ(lgr->Messages(), std::vector<std::string>{c.warning});
    }
  }
  EXPECT_EQ((std::vector<uint32_t>{ACCESS_DENIED, OUT_OF_CAPACITY, SHUTTING_DOWN, APP_EXIT, BAD_PROTOCOL, BAD_IDENTIFIER, RETIRED}),
            (std::vector<uint32_t>{4500, 4501, 4702, 4503, 4704, 4705, 4506}));
}

}  // namespace
}  // namespace halyard::proxy
