/*
 * Pins down the outbound address check at three levels. Two tables drive RefusedAddressKind with
 * literal addresses; CheckOutboundHost is then run on whole hosts, where the refusal detail, the
 * message and the returned addresses are compared; a last table covers ClearTextLeavesHost. The
 * tests share no state and can run in any order. Among the CheckOutboundHost tests only the
 * localhost one depends on a name known to the system's resolver, as the others use numeric hosts
 * or an empty one.
 */
#include "util/outbound_guard.h"

#include <gtest/gtest.h>

#include <string>

namespace halyard::util {
namespace {

TEST(OutboundGuardTest, ClassifiesLiteralAddresses) {
  struct Case {
    const char* address;
    const char* want;
  };
  const Case cases[] = {
      {"0.0.0.0", "unspecified"},
      {"0.1.2.3", "unspecified"},
      {"127.0.0.1", "loopback"},
      {"127.255.255.254", "loopback"},
      {"10.0.0.1", "private"},
      {"172.16.0.1", "private"},
      {"172.31.255.255", "private"},
      {"172.32.0.1", ""},
      {"172.15.255.255", ""},
      {"192.168.1.1", "private"},
      {"100.64.0.1", "shared"},
      {"100.127.255.255", "shared"},
      {"100.128.0.1", ""},
      {"169.254.169.254", "link-local"},
      {"224.0.0.1", "multicast"},
      {"239.255.255.255", "multicast"},
      {"240.0.0.1", "reserved"},
      {"255.255.255.255", "broadcast"},
      {"192.0.2.10", ""},
      {"8.8.8.8", ""},
      {"::", "unspecified"},
      {"::1", "loopback"},
      {"fc00::1", "private"},
      {"fdff:ffff::1", "private"},
      {"fe80::1", "link-local"},
      {"febf::1", "link-local"},
      {"ff02::1", "multicast"},
      {"2001:db8::1", ""},
      {"::ffff:127.0.0.1", "IPv4-mapped loopback"},
      {"::ffff:10.1.2.3", "IPv4-mapped private"},
      {"::ffff:8.8.8.8", ""},
      {"::127.0.0.1", "IPv4-compatible loopback"},
      {"::169.254.1.1", "IPv4-compatible link-local"},
      {"::8.8.8.8", ""},
      {"2002:7f00:1::", "6to4 loopback"},
      {"2002:c0a8:101::1", "6to4 private"},
      {"2002:808:808::1", ""},
      {"64:ff9b::7f00:1", "NAT64 loopback"},
      {"64:ff9b::a9fe:a9fe", "NAT64 link-local"},
      {"64:ff9b::808:808", ""},
      {"not an address", "invalid"},
  };
  for (const auto& c : cases) {
    // Names the address in a failure, since the two compared kinds alone would not tell which row
    // broke.
    SCOPED_TRACE(c.address);
    EXPECT_EQ(RefusedAddressKind(c.address), c.want);
  }
}

// One address of each range that tunnels or translates to internal hosts
// with its edges: the first and last address inside and the first outside
// (the neighbour below where the one above belongs to another range).
TEST(OutboundGuardTest, RefusesTunnelTranslationAndSpecialPurposeRanges) {
  struct Case {
    const char* address;
    const char* want;
  };
  const Case cases[] = {
      // benchmarking 198.18.0.0/15
      {"198.18.0.0", "benchmarking"},
      {"198.18.200.7", "benchmarking"},
      {"198.19.255.255", "benchmarking"},
      {"198.20.0.0", ""},
      {"198.17.255.255", ""},
      // IETF protocol assignments 192.0.0.0/24
      {"192.0.0.0", "protocol-assignment"},
      {"192.0.0.170", "protocol-assignment"},
      {"192.0.0.255", "protocol-assignment"},
      {"192.0.1.0", ""},
      {"191.255.255.255", ""},
      // site-local fec0::/10, between link-local and multicast
      {"fec0::", "site-local"},
      {"fed0::1", "site-local"},
      {"feff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "site-local"},
      {"ff00::", "multicast"},
      {"febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "link-local"},
      // Teredo 2001::/32; documentation space 2001:db8::/32 is not in it
      {"2001::", "Teredo"},
      {"2001:0:4136:e378:8000:63bf:3fff:fdd2", "Teredo"},
      {"2001:0:ffff:ffff:ffff:ffff:ffff:ffff", "Teredo"},
      {"2001:1::", ""},
      {"2000:ffff:ffff:ffff:ffff:ffff:ffff:ffff", ""},
      // local-use NAT64 64:ff9b:1::/48, whatever it embeds
      {"64:ff9b:1::", "local NAT64"},
      {"64:ff9b:1::808:808", "local NAT64"},
      {"64:ff9b:1:ffff:ffff:ffff:ffff:ffff", "local NAT64"},
      {"64:ff9b:2::", ""},
      {"64:ff9b:0:ffff:ffff:ffff:ffff:ffff", ""},
      // well-known NAT64 64:ff9b::/96: refused by the IPv4 address it embeds
      {"64:ff9b::", "NAT64 unspecified"},
      {"64:ff9b::c612:1", "NAT64 benchmarking"},
      {"64:ff9b::c000:aa", "NAT64 protocol-assignment"},
      {"64:ff9b::ffff:ffff", "NAT64 broadcast"},
      {"64:ff9b::1:0:0", ""},
      // the new IPv4 ranges through the other embeddings
      {"::ffff:198.18.0.1", "IPv4-mapped benchmarking"},
      {"2002:c000:1::", "6to4 protocol-assignment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(RefusedAddressKind(c.address), c.want);
  }
}

// Host keeps the text the caller gave while Address is the resolved form: "[::1]" gives "::1", and
// 2130706433, which is 127 * 2^24 + 1, gives 127.0.0.1.
TEST(OutboundGuardTest, RefusalNamesHostAndAddress) {
  struct Case {
    const char* host;
    const char* address;
    const char* kind;
  };
  // The shorthand IPv4 forms resolve to loopback too: the check sees the
  // resolved address, never the text.
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", "loopback"},
      {"2130706433", "127.0.0.1", "loopback"},
      {"0x7f.1", "127.0.0.1", "loopback"},
      {"[::1]", "::1", "loopback"},
      {"::ffff:192.168.0.5", "::ffff:192.168.0.5", "IPv4-mapped private"},
      {"[2001::1]", "2001::1", "Teredo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto got = CheckOutboundHost(c.host);
    ASSERT_FALSE(got);
    const auto* refusal = errors::As<OutboundRefusal>(got.error());
    // Stops the test when the error carries no OutboundRefusal, as with a lookup failure, because
    // the next lines read through the pointer.
    ASSERT_NE(refusal, nullptr) << got.error().Message();
    EXPECT_EQ(refusal->Host, c.host);
    EXPECT_EQ(refusal->Address, c.address);
    EXPECT_EQ(refusal->Kind, c.kind);
    EXPECT_EQ(got.error().Message(), std::string("outbound host ") + c.host + " refused: address " +
                                         c.address + " is " + c.kind);
  }
}

TEST(OutboundGuardTest, RefusesLocalhostByResolution) {
  auto got = CheckOutboundHost("localhost");
  ASSERT_FALSE(got);
  const auto* refusal = errors::As<OutboundRefusal>(got.error());
  ASSERT_NE(refusal, nullptr) << got.error().Message();
  EXPECT_EQ(refusal->Host, "localhost");
  EXPECT_EQ(refusal->Kind, "loopback");
  // Systems differ in which loopback address they list first for localhost, and the refusal names
  // the first refused one, so either is accepted.
  EXPECT_TRUE(refusal->Address == "127.0.0.1" || refusal->Address == "::1") << refusal->Address;
}

// Both hosts come from documentation ranges, which no refused class covers, and both are numeric,
// so the outcome does not depend on DNS. The IPv6 address comes back without its brackets.
TEST(OutboundGuardTest, ReturnsCheckedAddressesOfAnAllowedHost) {
  auto v4 = CheckOutboundHost("192.0.2.10");
  ASSERT_TRUE(v4) << v4.error().Message();
  EXPECT_EQ(*v4, std::vector<std::string>{"192.0.2.10"});
  auto v6 = CheckOutboundHost("[2001:db8::5]");
  ASSERT_TRUE(v6) << v6.error().Message();
  EXPECT_EQ(*v6, std::vector<std::string>{"2001:db8::5"});
}

TEST(OutboundGuardTest, EmptyHostIsALookupFailure) {
  auto got = CheckOutboundHost("");
  ASSERT_FALSE(got);
  // An empty host must not look like a refusal: a caller that tells the two apart with errors::As
  // finds a plain lookup error here.
  EXPECT_EQ(errors::As<OutboundRefusal>(got.error()), nullptr);
  EXPECT_EQ(got.error().Message(), "lookup: empty host");
}


// Schemes compare without case; only this host is safe without TLS.
TEST(OutboundGuardTest, ClearTextLeavesTheHostUnlessHttpsOrLoopback) {
  const struct {
    std::string url;
    bool leaves;
  } cases[] = {
      {"https://cluster.example:6443", false},
      {"HTTPS://cluster.example:6443", false},
      {"Https://10.0.0.5", false},
      {"http://cluster.example:6443", true},
      {"HTTP://10.0.0.5:8080", true},
      {"http://127.0.0.2.example", true},
      {"http://127.0.0.1:8080", false},
      {"HTTP://LOCALHOST:8080", false},
      {"http://[::1]:8080", false},
      {"ftp://cluster.example", true},
      {"", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClearTextLeavesHost(c.url), c.leaves) << c.url;
  }
}

}  // namespace
}  // namespace halyard::util
