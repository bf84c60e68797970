/*
 * Runs enumerated kinds through their file operation and compares the stored text and the error
 * message word for word. Most tests hand a table of closures to one runner, and each closure
 * parses one text into a new object and returns what it holds afterwards. Later tests build kinds
 * straight from text to check what is derived from the stored spelling, such as cookie modes or
 * TLS numbers. The wording of a failure depends on the process-wide "config" debug region, so a
 * test that wants the longer message must switch it on before it parses.
 */
#include "config/kinds_enum.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "config/kinds.h"
#include "logger/debug/regions.h"
#include "zqlog/debug_logger.h"

namespace halyard::config {
namespace {

// What a kind holds and reports after reading one text the way a
// configuration file does (an explicit "key = text" line).
struct Outcome {
  std::string stored;
  std::string error;  // empty on success
};

// The value is read after the operation whether or not it succeeded, so a case can state what a
// failure leaves behind. Pass a non-empty start to tell "emptied" from "never set": with start
// "exact" and text "cobol", the stored text comes back as "".
template <class K>
Outcome fromFile(std::string_view text, K start = K{}) {
  K v = std::move(start);
  Status st = OpsFor<K>::kOps.fromFile(&v, text, /*blank=*/false);
  return {v.Value(), st ? "" : st.error().Message()};
}

// Switches the "config" debug region on for one scope.
class ConfigRegionOn {
 public:
  ConfigRegionOn() { zqlog::Enable(logger::debug::Config); }
  // Runs on every way out of the scope, so later tests in the process get the short message again.
  // It switches the region off rather than restoring an earlier state, so the region is expected
  // to be off on entry.
  ~ConfigRegionOn() { zqlog::Disable(logger::debug::Config); }
};

// The parse is deferred in a closure that names its own kind, so one table can mix kinds and each
// parse runs under the trace of its case.
struct Case {
  std::string name;
  std::function<Outcome()> run;
  Outcome want;
};

void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got = c.run();
    // EXPECT rather than ASSERT, so a wrong stored text hides neither the error check nor the
    // cases that follow.
    EXPECT_EQ(got.stored, c.want.stored);
    EXPECT_EQ(got.error, c.want.error);
  }
}

// The result is the listed spelling, not a lower-cased input: "strict" becomes "Strict". The empty
// SameSite text succeeds because "" is itself a listed value. The last two cases need Unicode case
// folding, since U+212A folds to "k" and U+017F to "s"; a comparison limited to ASCII would reject
// both.
TEST(EnumRuleTest, StoresCanonicalSpellingOfPublicAndInternalValues) {
  runCases({
      {"public value in other case", [] { return fromFile<VersionMatchingType>("Major-Minor"); }, {"major-minor", ""}},
      {"internal value", [] { return fromFile<PythonVersionMatchingType>("NEAREST"); }, {"nearest", ""}},
      {"empty internal value", [] { return fromFile<SameSiteOptions>(""); }, {"", ""}},
      {"internal value in other case", [] { return fromFile<SameSiteOptions>("strict"); }, {"Strict", ""}},
      {"kind with internal values only", [] { return fromFile<SQLiteCacheType>("Shared"); }, {"shared", ""}},
      {"kelvin sign folds to k", [] { return fromFile<SAMLIdPProfileType>("o\u212Ata"); }, {"okta", ""}},
      {"long s folds to s", [] { return fromFile<SAMLSigningMethod>("\u017Fha256"); }, {"sha256", ""}},
  });
}

// With the region off the message leaves out internal values that would be accepted, so "nearest"
// is missing for PythonVersionMatching. A kind that has nothing but internal values still lists
// them, under the label "Allowed internal values".
TEST(EnumRuleTest, FailureStoresEmptyTextAndNamesTheAllowedValues) {
  runCases({
      {"public and internal, region off",
       [] { return fromFile<PythonVersionMatchingType>("cobol", PythonVersionMatchingType("exact")); },
       {"", "invalid PythonVersionMatching value 'cobol'. Allowed values are [major-minor exact]"}},
      {"text is not trimmed", [] { return fromFile<VersionMatchingType>(" nearest"); },
       {"", "invalid VersionMatching value ' nearest'. Allowed values are [nearest major-minor exact]"}},
      {"internal values only",
       [] { return fromFile<SQLiteCacheType>("none"); },
       {"", "invalid SQLiteCache value 'none'. Allowed internal values are [private shared]"}},
      {"only the first Type is removed",
       [] { return fromFile<SMTPSTartTLSType>("sometimes"); },
       {"", "invalid SMTPSTartTLS value 'sometimes'. Allowed values are [always never detect]"}},
      {"name without Type kept",
       [] { return fromFile<SAMLNameIDFormat>("x509"); },
       {"", "invalid SAMLNameIDFormat value 'x509'. Allowed values are [unspecified transient emailAddress "
            "persistent]"}},
      {"non-ASCII letters that fold elsewhere do not match",
       [] { return fromFile<FrameOptions>("\u0131"); },
       {"", "invalid FrameOptions value '\u0131'. Allowed values are [NONE DENY SAMEORIGIN]"}},
  });
}

TEST(EnumRuleTest, ConfigRegionAddsInternalValuesToTheMessage) {
  // Must be alive while the cases run, because the message is worded during the parse. The empty
  // SameSite value prints as nothing before the separating blank, which gives "[ Strict]".
  ConfigRegionOn on;
  runCases({
      {"public and internal",
       [] { return fromFile<PythonVersionMatchingType>("cobol"); },
       {"", "invalid PythonVersionMatching value 'cobol'. Allowed values are [major-minor exact], internal values "
            "are [nearest]"}},
      {"empty internal value printed",
       [] { return fromFile<SameSiteOptions>("Sometimes"); },
       {"", "invalid SameSiteOptions value 'Sometimes'. Allowed values are [None Lax], internal values are [ "
            "Strict]"}},
      {"public only: nothing added",
       [] { return fromFile<FrameOptions>("ALLOW"); },
       {"", "invalid FrameOptions value 'ALLOW'. Allowed values are [NONE DENY SAMEORIGIN]"}},
  });
}

// Has a name but neither value list, so the lookup compiles for it and can only stop at run time.
struct NotAnEnumerationType {
  static constexpr std::string_view kTypeName = "ColourType";
};

// The mistake lies in the type, not in the text, so it arrives as an exception and not as an error
// result that a caller could report as bad configuration. The suffix "Type" is dropped here too:
// "ColourType" prints as "Colour".
TEST(EnumRuleTest, KindWithoutValueListsStopsWithProgrammingError) {
  try {
    (void)CaseInsensitiveValueInEnum("red", NotAnEnumerationType{});
    FAIL() << "no stop";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(),
                 "Colour is not an enumeration type. Required interfaces: PublicEnumerator or InternalEnumerator.");
  }
}

// Unlike SameSite, this kind does not list "", so an explicit empty text is an error, with the
// same message from a file and from a flag.
TEST(EnumRuleTest, ExplicitlyEmptyDetectLeaksFailsInFilesAndFlags) {
  const std::string want = "invalid DetectLeaks value ''. Allowed internal values are [warn panic]";
  EXPECT_EQ(fromFile<DetectLeaksType>("").error, want);
  DetectLeaksType flag("warn");
  Status st = flag.Set("");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), want);
  EXPECT_EQ(flag.String(), "");
  // A failed Set empties the flag but leaves it usable: it goes from "warn" to "" and then to
  // "panic".
  ASSERT_TRUE(flag.Set("PANIC").has_value());
  EXPECT_EQ(flag.String(), "panic");
}

// Empty text is accepted by both kinds but stored differently: the name-id format turns it into
// "unspecified", while the signing method replaces "sha1" with "" and reports no error.
TEST(EnumRuleTest, SAMLEmptyValuesHaveTheirOwnMeaning) {
  runCases({
      {"empty name-id format is unspecified", [] { return fromFile<SAMLNameIDFormat>(""); }, {"unspecified", ""}},
      {"name-id format canonical", [] { return fromFile<SAMLNameIDFormat>("EMAILADDRESS"); }, {"emailAddress", ""}},
      {"bad name-id format empties",
       [] { return fromFile<SAMLNameIDFormat>("bogus", SAMLNameIDFormat("transient")); },
       {"", "invalid SAMLNameIDFormat value 'bogus'. Allowed values are [unspecified transient emailAddress "
            "persistent]"}},
      {"empty signing method stays empty", [] { return fromFile<SAMLSigningMethod>("", SAMLSigningMethod("sha1")); },
       {"", ""}},
      {"signing method canonical", [] { return fromFile<SAMLSigningMethod>("SHA512"); }, {"sha512", ""}},
      {"bad signing method empties",
       [] { return fromFile<SAMLSigningMethod>("md5", SAMLSigningMethod("sha1")); },
       {"", "invalid SAMLSigningMethod value 'md5'. Allowed values are [sha1 sha256 sha512]"}},
  });
  // String() lower-cases the name-id format while Value() keeps the canonical spelling, so the two
  // are not interchangeable for "emailAddress".
  EXPECT_EQ(SAMLNameIDFormat("emailAddress").String(), "emailaddress");
  EXPECT_EQ(SAMLSigningMethod("sha256").String(), "sha256");
  auto f = NewSAMLNameIDFormat("");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Value(), "unspecified");
}

TEST(EnumKindsTest, FurtherOperationsReadTheCanonicalValue) {
  EXPECT_EQ(DatabaseProviderType("SQLite").Name(), "sqlite3");
  EXPECT_EQ(DatabaseProviderType("Postgres").Name(), "postgres");
  EXPECT_EQ(VersionMatchingType("major-minor").Matching(), "major-minor");

  struct TLS {
    std::string text;
    uint16_t want;
  };
  // The expected numbers are the protocol versions TLS uses on the wire, where 1.0 is 0x0301 and
  // each later version adds one. Empty text gives 0.
  for (const TLS& c : std::vector<TLS>{{"1.0", 0x0301}, {"1.1", 0x0302}, {"1.2", 0x0303}, {"1.3", 0x0304}, {"", 0}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TLSVersion(c.text).Version(), c.want);
  }

  struct SSO {
    std::string text;
    bool idp, sp;
  };
  for (const SSO& c : std::vector<SSO>{{"IdP", true, false}, {"SP", false, true}, {"IdPAndSP", true, true}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SAMLSSOInitiatedType(c.text).CanIdPInitiate(), c.idp);
    EXPECT_EQ(SAMLSSOInitiatedType(c.text).CanSPInitiate(), c.sp);
  }
}

TEST(EnumKindsTest, SameSiteCookieModes) {
  EXPECT_EQ(SameSiteOptions("").CookieValue(), CookieSameSite::kDefault);
  EXPECT_EQ(SameSiteOptions("Lax").CookieValue(), CookieSameSite::kLax);
  EXPECT_EQ(SameSiteOptions("Strict").CookieValue(), CookieSameSite::kStrict);
  EXPECT_EQ(SameSiteOptions("None").CookieValue(), CookieSameSite::kNone);
  // Constructing from text skips the parse, so "lax" stays in lower case and matches no mode.
  // Parsing the same text would have stored "Lax".
  try {
    (void)SameSiteOptions("lax").CookieValue();
    FAIL() << "no stop";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "invalid SameSite value lax");
  }
}

// The lookup by name ignores case like a parse, but an unknown name throws, carrying the message a
// failed parse would give.
TEST(EnumKindsTest, AuthProviderFromNameIgnoresCaseAndStopsOnUnknownName) {
  EXPECT_EQ(AuthProviderFromName("LDAP").Name(), "ldap");
  try {
    (void)AuthProviderFromName("kerberos");
    FAIL() << "no stop";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(),
                 "invalid AuthProvider value 'kerberos'. Allowed values are [password ldap pam oauth2 proxy saml]");
  }
}

}  // namespace
}  // namespace halyard::config
