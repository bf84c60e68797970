/*
 * Checks the connection layer without a directory server: entries are built by hand, and searches
 * go to a scripted connection that gives a prepared answer and records the requests, page sizes
 * and debug lines it receives. The attribute tests read the captured log as well as the returned
 * value, so their fixture switches on debug output for the directory region and resets it
 * afterwards. The remaining tests cover time and TLS settings, the error helpers and the store
 * form of a group.
 */
#include "auth/providers/ldap/connection.h"

#include <gtest/gtest.h>

#include <chrono>

#include "api/api_error.h"
#include "auth/providers/ldap/errors.h"
#include "auth/providers/ldap/records.h"
#include "auth/providers/ldap/testing/scripted_connection.h"
#include "logger/debug/regions.h"
#include "util/testing/fs.h"
#include "zqlog/test_support.h"

namespace halyard::auth::providers::ldap {
namespace {

using namespace std::chrono_literals;

// Debug lines of the directory region go to a captured default logger.
class DebugCapture : public ::testing::Test {
 protected:
  // Members are built before this body runs, so debug_ exists before its region is enabled and
  // must notice the later switch. Level and region are shared by the process, which is why the
  // destructor resets both.
  DebugCapture() {
    zqlog::DefaultLogger()->SetLevel(zqlog::LogLevelDebug);
    zqlog::Enable(logger::debug::LDAP);
  }
  ~DebugCapture() override {
    zqlog::Disable(logger::debug::LDAP);
    zqlog::DefaultLogger()->SetLevel(zqlog::LogLevelInfo);
  }
  zqlog::testing::DefaultLoggerCapture log_;
  std::shared_ptr<zqlog::DebugLogger> debug_ = zqlog::NewDebugLogger(logger::debug::LDAP);
};

using AttributeAccessTest = DebugCapture;

TEST_F(AttributeAccessTest, FindsNamesWithoutRegardToCaseAndSaysWhatIsMissing) {
  // The objectGUID value starts with a zero byte, so its length is given explicitly; built from a
  // plain C string it would be empty. cn is present without values while sn below is absent, since
  // each has its own message.
  const Entry e{"uid=a,dc=x", {{"mail", {"a@x", "b@x"}}, {"objectGUID", {std::string("\0\x80", 2)}}, {"cn", {}}}};
  struct Case {
    const char* name;
    std::string want;
    const char* line;  // a debug line it must write, or "" for none
  };
  // MAIL matches mail by case folding, has two values and yields a@x; the line quotes the name as
  // asked, not as the server spelled it.
  const Case cases[] = {
      {"objectguid", std::string("\0\x80", 2), ""},
      {"MAIL", "a@x", "Attribute 'MAIL' found with multiple values, returning the first one."},
      {"cn", "",
       "LDAP attribute 'cn' has no values in 'uid=a,dc=x'. For an attribute present in your LDAP configuration "
       "please confirm it exists in the LDAP schema."},
      {"sn", "",
       "LDAP attribute 'sn' not found in 'uid=a,dc=x'. For an attribute present in your LDAP configuration please "
       "confirm it exists in the LDAP schema."},
      {"", "", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    log_.Reset();
    EXPECT_EQ(getAttributeValueCaseInsensitive(*debug_, e, tc.name), tc.want);
    if (*tc.line != '\0') {
      EXPECT_NE(log_.Text().find(tc.line), std::string::npos) << log_.Text();
    } else {
      // An empty line field demands complete silence: a single value and an empty name log
      // nothing.
      EXPECT_EQ(log_.Text(), "");
    }
  }
}

TEST(SearchTimeLimitTest, IsTruncatedToWholeSeconds) {
  EXPECT_EQ(wholeSeconds(Duration(1900ms)), 1);
  // 500ms gives 0, which SearchRequest takes as no limit.
  EXPECT_EQ(wholeSeconds(Duration(500ms)), 0);
  EXPECT_EQ(wholeSeconds(Duration(30s)), 30);
}

TEST(TLSConfigTest, ServerNameIsTheAddressUpToItsColonAndCAFileReplacesRoots) {
  util::testing::TempDir dir;
  util::testing::WriteFile(dir / "empty.pem", "no certificate here\n");
  config::LDAPConfig c;
  c.ServerAddress = "ldap.example.com:636";
  Result<TLSConfig> got = getTLSConfig(c);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ServerName, "ldap.example.com");
  EXPECT_FALSE(got->OwnRoots);

  c.ServerAddress = "ldap.example.com";
  // A readable file without a certificate is no error: it still replaces the system's roots, and
  // EmptyPool records the empty result.
  c.TLSCACertificate = dir / "empty.pem";
  got = getTLSConfig(c);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ServerName, "ldap.example.com");
  EXPECT_TRUE(got->OwnRoots);
  EXPECT_TRUE(got->EmptyPool);

  c.TLSCACertificate = dir / "missing.pem";
  got = getTLSConfig(c);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "open " + (dir / "missing.pem") + ": No such file or directory");
}

TEST(SearchLDAPTest, BuildsTheRequestAndMapsOnlyTheSizeLimitCode) {
  auto debug = zqlog::NewDebugLogger(logger::debug::LDAP);
  struct Case {
    const char* name;
    Error err;
    bool api83;
  };
  const Case cases[] = {
      {"size limit", NewLDAPError(kResultSizeLimitExceeded), true},
      {"size limit, wrapped", errors::Wrap("search", NewLDAPError(kResultSizeLimitExceeded)), true},
      {"time limit", NewLDAPError(3), false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Page size 0 below selects the plain search, so the scripted error comes back through Search
    // and the request lands in conn.requests.
    testing::ScriptedConnection conn{Unexpected(tc.err)};
    Result<std::vector<Entry>> got = searchLDAP(*debug, conn, "dc=x", "(uid=a)", Duration(1900ms), {"uid"}, 0);
    ASSERT_FALSE(got);
    const api::ApiError* apiErr = api::AsApiError(got.error());
    // The size limit code is recognised even inside a wrapper, while code 3 must come back as the
    // same error and not as an API error.
    if (tc.api83) {
      ASSERT_NE(apiErr, nullptr);
      EXPECT_EQ(apiErr->Code, 83);
      EXPECT_EQ(apiErr->ResponseCode, 400);
      EXPECT_TRUE(apiErr->IsUser);
      EXPECT_EQ(got.error().Message(), "Too many search results. Be more specific.");
    } else {
      EXPECT_EQ(apiErr, nullptr);
      EXPECT_TRUE(got.error().SameAs(tc.err));
    }
    // One recorded request shows that a failure is not retried; the limit of 1900ms arrives as 1
    // second.
    ASSERT_EQ(conn.requests.size(), 1u);
    const SearchRequest& r = conn.requests[0];
    EXPECT_EQ(r.BaseDN, "dc=x");
    EXPECT_EQ(r.scope, Scope::kWholeSubtree);
    EXPECT_EQ(r.TimeLimit, 1);
    EXPECT_EQ(r.SizeLimit, 0);
    EXPECT_EQ(conn.lines.front(), "[SEARCH] BaseDN: dc=x, Query: (uid=a)");
  }
  testing::ScriptedConnection paged{SearchResult{}};
  ASSERT_TRUE(searchLDAP(*debug, paged, "dc=x", "(uid=a)", Duration(0s), {}, 500));
  // A positive page size goes to SearchWithPaging with its value unchanged.
  EXPECT_EQ(paged.pages, std::vector<uint32_t>{500});
}

TEST(ClientErrorValuesTest, MismatchCountsOnlyItselfAndCodesAreFoundThroughWrappers) {
  Error mismatch = NewClientMismatchError(errors::New("UniqueId belongs to another LDAP"));
  EXPECT_TRUE(IsClientMismatchError(mismatch));
  EXPECT_EQ(mismatch.Message(), "UniqueId belongs to another LDAP");
  // The mismatch must be the outermost error; a wrapper hides it.
  EXPECT_FALSE(IsClientMismatchError(errors::Wrap("lookup", mismatch)));

  Error invalid = NewLDAPError(kResultInvalidCredentials, "bad");
  EXPECT_TRUE(IsOwnErrorWithCode(invalid, kResultInvalidCredentials));
  // IsOwnErrorWithCode likewise ignores wrapped errors, whereas IsErrorWithCode looks through the
  // wrapper and accepts any of several codes.
  EXPECT_FALSE(IsOwnErrorWithCode(errors::Wrap("bind", invalid), kResultInvalidCredentials));
  EXPECT_TRUE(IsErrorWithCode(errors::Wrap("bind", invalid), {4, kResultInvalidCredentials}));
  EXPECT_FALSE(IsErrorWithCode(errors::New("other"), {kResultInvalidCredentials}));
}

TEST(ClientErrorValuesTest, GatheredErrorsKeepTheLastPerSectionAndLogEach) {
  zqlog::testing::DefaultLoggerCapture log;
  ClientErrors errs = NewClientErrors(zqlog::DefaultLogger());
  EXPECT_FALSE(errs.Nonempty());
  errs.Add("east", errors::New("first"));
  // Errors are kept by section name, so second replaces first while west has its own entry.
  errs.Add("east", errors::New("second"));
  errs.Add("west", ErrNoConnection);
  EXPECT_TRUE(errs.Nonempty());
  errs.LogAll();
  EXPECT_EQ(log.Text().find("first"), std::string::npos);
  EXPECT_NE(log.Text().find("LDAP client east error: second"), std::string::npos);
  EXPECT_NE(log.Text().find("LDAP client west error: Unable to connect to LDAP server"), std::string::npos);
}

TEST(GroupRecordTest, CarriesKeyNameAndAPresentDN) {
  store::GroupRecord g = Group{"AAEC", "staff", ""}.AsStoreRecord();
  EXPECT_EQ(g.ProviderKey.String(), "AAEC");
  EXPECT_EQ(g.Name, "staff");
  // An empty DN is still marked present rather than null, and Id stays 0 because the record has
  // not been stored.
  EXPECT_TRUE(g.DN.Valid);
  EXPECT_EQ(g.DN.String, "");
  EXPECT_EQ(g.Id.Underlying(), 0);
}

}  // namespace
}  // namespace halyard::auth::providers::ldap
