/*
 * Checks the choice of client address case by case, then the entries that count as this host's
 * own. The first test installs process-wide ranges and goes through the public functions; the
 * second passes its host addresses in, so its expected list does not depend on the machine. Its
 * last check alone reads the real interfaces.
 */
#include "util/client_address.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace halyard::util {
namespace {

// Its destructor also runs when an ASSERT leaves the test early, so installed ranges do not reach
// the next test.
struct FrontProxiesCleared {
  ~FrontProxiesCleared() { (void)SetFrontProxies({}); }
};

TEST(ClientAddressTest, BelievesForwardedAddressesOnlyFromFrontProxies) {
  FrontProxiesCleared cleared;
  // The "unix" entry is what makes the peer "@" a front proxy in the cases below.
  ASSERT_TRUE(SetFrontProxies({"10.0.0.0/8", "unix"}));
  struct Case {
    std::string name, peer;
    std::vector<std::string> forwarded;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a peer that is no front proxy", "192.0.2.1:5000", {"203.0.113.9"}, "192.0.2.1:5000"},
      {"a front proxy without the header", "10.0.0.5:5000", {}, "10.0.0.5:5000"},
      {"the address the proxy appended", "10.0.0.5:5000", {"203.0.113.9"}, "203.0.113.9"},
      {"what the client wrote before it", "10.0.0.5:5000", {"198.51.100.1, 203.0.113.9"}, "203.0.113.9"},
      {"a chain of front proxies", "10.0.0.5:5000", {"203.0.113.9,10.1.1.1 , 10.2.2.2"}, "203.0.113.9"},
      {"header lines read as one list", "10.0.0.5:5000", {"198.51.100.1", "203.0.113.9"}, "203.0.113.9"},
      {"only front proxies", "10.0.0.5:5000", {"10.1.1.1, 10.2.2.2"}, "10.1.1.1"},
      {"junk ends the walk at the last proxy", "10.0.0.5:5000", {"203.0.113.9, bogus, 10.2.2.2"}, "10.2.2.2"},
      {"junk right after the peer", "10.0.0.5:5000", {"203.0.113.9, "}, "10.0.0.5:5000"},
      {"the Unix listener", "@", {"2001:db8::5"}, "2001:db8::5"},
      {"a forwarded address with its port", "@", {"[2001:db8::5]:443"}, "[2001:db8::5]:443"},
      {"a mapped front proxy", "[::ffff:10.0.0.5]:5000", {"203.0.113.9"}, "203.0.113.9"},
  };
  // The header is built anew for each case, with one Add per string, so two strings make two
  // header lines.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Header h;
    for (const std::string& v : c.forwarded) h.Add("X-Forwarded-For", v);
    EXPECT_EQ(ClientAddress(c.peer, h), c.want);
  }

  Header forwarded;
  forwarded.Add("X-Forwarded-For", "203.0.113.9");
  ASSERT_TRUE(SetFrontProxies({}));
  EXPECT_EQ(ClientAddress("10.0.0.5:5000", forwarded), "10.0.0.5:5000") << "without the setting nothing changes";

  // One bad entry fails the whole list, though the first entry is valid.
  auto bad = SetFrontProxies({"10.0.0.0/8", "proxy.example"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid HTTP.FrontProxy entry \"proxy.example\"");
}

// The entries any process on this host can connect from: loopback, or a
// range holding a loopback address or an interface's.
TEST(ClientAddressTest, NamesTheFrontProxyEntriesOfThisHost) {
  const std::vector<std::string> host = {"192.0.2.10", "2001:db8::10"};
  const std::vector<std::string> entries = {"unix",        "127.0.0.1",      "127.0.0.5",   "::1",
                                            "10.0.0.5",    "192.0.2.0/24",   "192.0.2.11",  "2001:db8::/64",
                                            "0.0.0.0/0",   "198.51.100.0/24", "::ffff:127.0.0.0/104"};
  const std::vector<std::string> want = {"127.0.0.1",     "127.0.0.5", "::1",      "192.0.2.0/24",
                                         "2001:db8::/64", "0.0.0.0/0", "::ffff:127.0.0.0/104"};
  EXPECT_EQ(FrontProxiesOnThisHost(entries, host), want);
  const std::vector<std::string> mine = HostAddresses();
  EXPECT_NE(std::find(mine.begin(), mine.end(), "127.0.0.1"), mine.end()) << "the loopback interface is this host's";
}

}  // namespace
}  // namespace halyard::util
