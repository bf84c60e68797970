/*
 * Tests the redirect URI rules, the derivation of client ids, and the registration rate limiter
 * with its reading of peer addresses. Clients are built by hand and the limiter runs on a clock
 * the test moves, so neither a store nor real waiting is involved.
 */
#include "services/oauth_server/clients.h"

#include <gtest/gtest.h>

#include <regex>

#include "services/oauth_server/rate_limiter.h"
#include "zqlog/capturing_logger.h"

namespace halyard::services::oauth_server {
namespace {

// What registration and redemption make of hostile redirect URIs: none may
// be registered without configuration, and a registered loopback URI
// lets in no other host.
TEST(RedirectURIs, HostileOnesAreRefused) {
  // One web URL and one custom scheme, listed exactly: a trailing slash or another app's scheme is
  // enough to be refused.
  const std::vector<std::string> allowed = {"https://tools.example/cb", "myapp://callback"};
  struct Case {
    std::string uri;
    bool registrable;
  } cases[] = {
      {"http://127.0.0.1:5555/cb", true},
      {"http://localhost/cb", true},
      {"HTTP://LOCALHOST/cb", true},
      {"http://[::1]:8080/cb", true},
      {"https://tools.example/cb", true},
      {"myapp://callback", true},
      {"http://tools.example/cb", false},
      {"https://tools.example/cb/", false},
      {"https://other.example/cb", false},
      {"http://127.0.0.1.evil.test/", false},
      {"http://localhost@evil.test/", false},
      {"javascript:alert(1)", false},
      {"javascript://localhost/%0aalert(1)", false},
      {"http://localhost/cb#f", false},
      {"otherapp://callback", false},
      {"http://evil.test/\r\nX: y", false},
      {"https://evil.test/" + std::string(200, 'a'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(UnsafeRedirectURI(c.uri).empty() && (IsLocalhostURI(c.uri) || IsAllowedNonLocalhostURI(c.uri, allowed)),
              c.registrable);
  }

  Client client;
  // One URI of each kind: the loopback one may be used with any port or query, the web one only
  // exactly as registered, so ":444" fails.
  client.RedirectURIs = {"http://localhost:5555/cb", "https://tools.example/cb"};
  struct Use {
    std::string uri;
    bool valid;
  } uses[] = {
      {"http://localhost:6666/cb?x=1", true},
      {"http://localhost/cb", true},
      {"HTTP://LocalHost:7777/cb", true},
      {"https://tools.example/cb", true},
      {"https://localhost:5555/cb", false},
      {"HTTPS://LOCALHOST:5555/cb", false},
      {"http://localhost:5555/other", false},
      {"http://127.0.0.1:5555/cb", false},
      {"http://[::1]:5555/cb", false},
      {"https://tools.example:444/cb", false},
      {"http://localhost@evil.test/cb", false},
      {"http://localhost:6666/cb#f", false},
  };
  for (const Use& u : uses) {
    SCOPED_TRACE(u.uri);
    EXPECT_EQ(client.ValidateRedirectURI(u.uri), u.valid);
  }
}

TEST(RedirectURIs, ConfiguredEntriesAreFilteredWithWarnings) {
  auto logger = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
  // A built-in default goes through the same filter, as it does when the server builds its list,
  // and has to survive it.
  const auto kept = ValidateAllowedRedirectURIs(
      {"", "http://insecure.example/cb", "https://ok.example/cb", "no-scheme/cb", "://broken", "myapp://cb",
       kDefaultAllowedRedirectURIs[0]},
      *logger);
  EXPECT_EQ(kept, (std::vector<std::string>{"https://ok.example/cb", "myapp://cb", kDefaultAllowedRedirectURIs[0]}));
  const auto messages = logger->Messages();
  // Seven entries, three kept, so four warnings, in the order of the input.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0], "OAuthAllowedRedirectURI: ignoring empty URI");
  EXPECT_EQ(messages[1],
            "OAuthAllowedRedirectURI: ignoring insecure http:// URI \"http://insecure.example/cb\". Use https:// for "
            "web URLs.");
  EXPECT_EQ(messages[2], "OAuthAllowedRedirectURI: ignoring URI without scheme \"no-scheme/cb\"");
  // Only the start is compared, because the URL parser's own message follows.
  EXPECT_TRUE(messages[3].starts_with("OAuthAllowedRedirectURI: ignoring invalid URI \"://broken\": ")) << messages[3];
}

TEST(RedirectURIs, RefusedOnesAreShownShortAndWithoutControls) {
  // Five bytes go: CR, LF, DEL and the pair C2 85.
  EXPECT_EQ(SanitizeURIForError("http://a\r\nb\x7f/\xc2\x85x", 60), "http://ab/x");
  EXPECT_EQ(SanitizeURIForError(std::string(70, 'a'), 60), std::string(60, 'a') + "...");
  // The limit is inclusive: text of exactly 60 bytes gets no dots.
  EXPECT_EQ(SanitizeURIForError(std::string(60, 'a'), 60), std::string(60, 'a'));
  // Other text of more than one byte stays.
  EXPECT_EQ(SanitizeURIForError("https://ex.example/\xc3\xa9", 60), "https://ex.example/\xc3\xa9");
}

TEST(ClientIDs, FollowNameAndURIsUpToPortQueryFragmentAndOrder) {
  const std::string id = GenerateClientID("Editor", {"http://127.0.0.1:5555/cb", "https://a.example/x"});
  EXPECT_TRUE(std::regex_match(id, std::regex("mcp_[0-9a-f]{24}"))) << id;
  // Differs from the first call in order, fragment, user info, port and query, none of which reach
  // the digest.
  EXPECT_EQ(GenerateClientID("Editor", {"https://a.example/x#f", "http://user@127.0.0.1:6666/cb?q=1"}), id);
  EXPECT_NE(GenerateClientID("Other", {"http://127.0.0.1:5555/cb", "https://a.example/x"}), id);
  EXPECT_NE(GenerateClientID("Editor", {"http://127.0.0.1:5555/other", "https://a.example/x"}), id);
  // The digest of the documented input: name, then "|" and each normalised
  // URI in byte order.
  EXPECT_EQ(id, "mcp_" + Sha256Hex("Editor|http://127.0.0.1/cb|https://a.example/x").substr(0, 24));
  // An empty name still leaves the leading "|", and the IPv6 host appears without brackets.
  EXPECT_EQ(GenerateClientID("", {"http://[::1]:1/cb"}), "mcp_" + Sha256Hex("|http://::1/cb").substr(0, 24));
}

TEST(RegistrationLimit, TenAtOnceThenOneEverySixSeconds) {
  auto now = std::chrono::steady_clock::now();
  // The clock is captured by reference, so adding to now below is what the limiter sees as time
  // passing.
  RateLimiter limiter([&now] { return now; });
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(limiter.AllowRegistration("127.0.0.1")) << i;
  EXPECT_FALSE(limiter.AllowRegistration("127.0.0.1"));
  // Each address has an allowance of its own; the exhausted one does not affect this one.
  EXPECT_TRUE(limiter.AllowRegistration("127.0.0.2"));
  now += std::chrono::seconds(5);
  // Five seconds are short of the six that one registration takes to come back. The refusal must
  // not restart that wait, since one more second is enough below.
  EXPECT_FALSE(limiter.AllowRegistration("127.0.0.1"));
  now += std::chrono::seconds(1);
  EXPECT_TRUE(limiter.AllowRegistration("127.0.0.1"));
  // Six seconds bring back a single registration, and the call before has just used it.
  EXPECT_FALSE(limiter.AllowRegistration("127.0.0.1"));

  // A refusal counts as use: the sweep keeps what was refused lately.
  now += std::chrono::minutes(4);
  EXPECT_TRUE(limiter.AllowRegistration("127.0.0.1"));
  now += std::chrono::minutes(2);
  limiter.Cleanup();
  EXPECT_EQ(limiter.Size(), 1u);
  now += std::chrono::minutes(4);
  limiter.Cleanup();
  EXPECT_EQ(limiter.Size(), 0u);
}

TEST(RegistrationLimit, PeersAreTheirAddresses) {
  struct Case {
    std::string remote, ip;
  } cases[] = {
      {"127.0.0.1:50000", "127.0.0.1"}, {"[::1]:443", "::1"},  {"10.1.2.3:1", "10.1.2.3"},
      {"@", ""},                        {"not-an-ip:80", ""}, {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    // Anything without a numeric address gives an empty string, and the registration route
    // consults the limiter only for a non-empty one.
    EXPECT_EQ(PeerIP(c.remote), c.ip);
  }
}

}  // namespace
}  // namespace halyard::services::oauth_server
