// Checks the generated key table against the settings as they are
// documented: sections, key counts, a sample of defaults and marks, and the
// consistency every loader path relies on (parsable defaults, unique names).

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/configuration.h"
#include "config/editions.h"
#include "config/schema/key_table.h"

namespace halyard::config {
namespace {

using ::testing::ElementsAreArray;

// One expected section. The rows are compared with the table by index, so a section added to the
// schema needs its row at the same position here, not merely somewhere in the list.
struct SectionWant {
  std::string_view name;
  SectionKind kind;
  // Marks the section as a whole and says nothing of its keys: Kubernetes is false here, although
  // its InformerResyncDuration key carries kInternal.
  bool internal;
  // Set on templates alone, where it names the section whose entries start from them, as
  // Default_LDAP does for LDAP. It stays empty for plain sections and for the named sections
  // themselves.
  std::string_view templateOf;
  size_t keys;  // a template has the keys of its named section
};

// Every section in record order with its number of keys.
const SectionWant kSections[] = {
    {"Server", SectionKind::kPlain, false, "", 77},
    {"Client", SectionKind::kPlain, false, "", 2},
    {"SMTP", SectionKind::kPlain, false, "", 8},
    {"Launcher", SectionKind::kPlain, false, "", 41},
    {"Kubernetes", SectionKind::kPlain, false, "", 11},
    {"Jobs", SectionKind::kPlain, false, "", 5},
    {"HTTP", SectionKind::kPlain, false, "", 6},
    {"HTTPS", SectionKind::kPlain, false, "", 8},
    {"HTTPRedirect", SectionKind::kPlain, false, "", 2},
    {"Mount", SectionKind::kPlain, true, "", 1},
    // Nine documented keys plus SeedPassword, the password provider's seed.
    {"Database", SectionKind::kPlain, false, "", 10},
    {"SQLite", SectionKind::kPlain, false, "", 9},
    {"Postgres", SectionKind::kPlain, false, "", 10},
    {"Authentication", SectionKind::kPlain, false, "", 18},
    {"OAuth2", SectionKind::kPlain, false, "", 28},
    {"SAML", SectionKind::kPlain, false, "", 35},
    {"Password", SectionKind::kPlain, false, "", 6},
    {"Default_LDAP", SectionKind::kTemplate, false, "LDAP", 48},
    {"LDAP", SectionKind::kNamed, false, "", 48},
    {"PAM", SectionKind::kPlain, false, "", 10},
    {"ProxyAuth", SectionKind::kPlain, false, "", 17},
    {"Authorization", SectionKind::kPlain, false, "", 19},
    // The documented keys plus JobTempSize, the bound of a sandboxed job's
    // temporary space.
    {"Applications", SectionKind::kPlain, false, "", 96},
    {"Metrics", SectionKind::kPlain, false, "", 27},
    {"Packages", SectionKind::kPlain, false, "", 2},
    {"Default_Scheduler", SectionKind::kTemplate, false, "Scheduler", 23},
    {"Scheduler", SectionKind::kNamed, false, "", 23},
    {"Debug", SectionKind::kPlain, true, "", 14},
    {"R", SectionKind::kPlain, false, "", 18},
    {"Python", SectionKind::kPlain, false, "", 13},
    {"Scrivel", SectionKind::kPlain, false, "", 4},
    {"TensorFlow", SectionKind::kPlain, false, "", 2},
    {"Git", SectionKind::kPlain, false, "", 8},
    {"GitCredential", SectionKind::kNamed, false, "", 4},
    {"RPackageRepository", SectionKind::kNamed, false, "", 1},
    {"GalleryFeed", SectionKind::kNamed, true, "", 4},
    {"CORS", SectionKind::kPlain, false, "", 3},
    {"TableauIntegration", SectionKind::kPlain, false, "", 2},
    {"Branding", SectionKind::kPlain, false, "", 4},
    {"Logging", SectionKind::kPlain, false, "", 9},
    {"Bootstrap", SectionKind::kPlain, false, "", 3},
    {"Buildpacks", SectionKind::kPlain, false, "", 10},
    {"Notifications", SectionKind::kNamed, false, "", 1},
    {"ExecutionEnvironments", SectionKind::kPlain, false, "", 1},
    {"EarlyAccess", SectionKind::kPlain, false, "", 11},
    {"UserPreview", SectionKind::kPlain, true, "", 1},
    {"Nameservice", SectionKind::kPlain, false, "", 2},
    {"OpenTelemetry", SectionKind::kPlain, false, "", 16},
    {"ClickHouse", SectionKind::kPlain, false, "", 7},
    {"Default_OTLPEndpoint", SectionKind::kTemplate, false, "OTLPEndpoint", 4},
    {"OTLPEndpoint", SectionKind::kNamed, false, "", 4},
};

// Walks the table and the expected rows side by side. Field mismatches are EXPECTs, so one run
// reports each differing section; the ASSERTs guard steps that would otherwise read out of bounds
// or through a null pointer.
TEST(CatalogueTest, SectionsInRecordOrderWithTheirKeyCounts) {
  Schema schema = SectionTable();
  // Has to stop the test on a mismatch, because the loop is bounded by the schema's size and
  // indexes kSections with the same counter.
  ASSERT_EQ(schema.size(), std::size(kSections));
  for (size_t i = 0; i < schema.size(); ++i) {
    const SectionInfo& got = schema[i];
    const SectionWant& want = kSections[i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.kind, want.kind);
    EXPECT_EQ(got.internal, want.internal);
    EXPECT_EQ(got.templateOf, want.templateOf);
    EXPECT_EQ(got.keyCount, want.keys);
    if (want.kind == SectionKind::kTemplate) {
      // The link between a template and its named section is stored on both sides. Default_LDAP
      // has templateOf "LDAP", so LDAP must have templateName "Default_LDAP"; a table with one
      // half changed fails here.
      const SectionInfo* named = FindSection(schema, want.templateOf);
      ASSERT_NE(named, nullptr);
      EXPECT_EQ(named->templateName, want.name);
    }
  }
}

// One expected key. The documented text and the effective default are separate columns because
// they can differ: Mount.BaseDir is documented as "./mnt" but holds "mnt", and
// ProxyAuth.SharedSecretFile shows a path pattern while its value is empty.
struct KeyWant {
  std::string_view section;
  std::string_view entry;  // named sections: the entry read (created from the template)
  // The name FindKey looks up. It can differ from the file column: Client has the field
  // MimeTypePrefixes with the file name MimeTypePrefix, and Metrics has IntervalDeprecated with
  // Interval.
  std::string_view field;
  std::string_view file;
  std::string_view type;
  // The exact set of marks apart from kZeroDefault, which the test masks out and checks on its
  // own. A row that omits any other mark the key carries fails.
  uint32_t flags;
  std::string_view documented;  // the default text the documentation shows
  std::string_view deprecatedBy;
  // The default in file form, one text per list element; none for the zero
  // value or an unset optional.
  std::vector<std::string> value;
};

// At least one key for each section in kSections. A key should have one row per entry: the wanted
// texts are fed into a record shared by all rows, so a second row for a list key would add to the
// elements left by the first. Texts may use any spelling the key's kind parses, such as "30d" for
// a documented "2592000s" (30 * 86400 seconds).
const KeyWant kKeys[] = {
    {"Server", "", "SelfTestFrequency", "SelfTestFrequency", "Duration", kDeprecated, "", "Server.SystemCheckFrequency",
     {}},
    {"Client", "", "MimeTypePrefixes", "MimeTypePrefix", "strings", kInternal, "text/, image/, application/pdf", "",
     {"text/", "image/", "application/pdf"}},
    {"SMTP", "", "StartTLS", "StartTLS", "SMTPSTartTLSType", kReload | kCaseInsensitiveDefault, "detect", "",
     {"detect"}},
    {"Launcher", "", "MonitorInterval", "MonitorInterval", "Duration", 0, "1m", "", {"60s"}},
    {"Kubernetes", "", "InformerResyncDuration", "InformerResyncDuration", "Duration", kInternal, "3m", "", {"3m"}},
    {"Jobs", "", "FinalizerFrequency", "FinalizerFrequency", "Duration", kInternal, "1h", "", {"5m"}},
    {"HTTP", "", "NoWarning", "NoWarning", "bool", 0, "", "", {}},
    {"HTTPS", "", "StrictTransportSecurityMaxAge", "StrictTransportSecurityMaxAge", "Duration", 0, "2592000s", "",
     {"30d"}},
    {"HTTPRedirect", "", "Target", "Target", "string", 0, "", "", {}},
    {"Mount", "", "BaseDir", "BaseDir", "string", kInternal, "./mnt", "", {"mnt"}},
    {"Database", "", "Provider", "Provider", "DatabaseProviderType", kCaseInsensitiveDefault, "SQLite", "",
     {"SQLite"}},
    {"SQLite", "", "BusyTimeout", "BusyTimeout", "int", kInternal, "5000", "", {"5000"}},
    {"Postgres", "", "AdvisoryLockId", "AdvisoryLockId", "int", kInternal, "18374646469317", "",
     {"18374646469317"}},
    {"Authentication", "", "APIKeyActivityJitter", "APIKeyActivityJitter", "Duration", kInternal, "1m", "", {"1m"}},
    {"OAuth2", "", "OpenIDConnectIssuer", "OpenIDConnectIssuer", "string", 0, "https://accounts.google.com", "",
     {"https://accounts.google.com"}},
    {"SAML", "", "SSOInitiated", "SSOInitiated", "SAMLSSOInitiatedType", kCaseInsensitiveDefault, "IdPAndSP", "",
     {"IdPAndSP"}},
    {"Password", "", "WebSudoModeDuration", "WebSudoModeDuration", "Duration", 0, "5m", "", {"5m"}},
    // Documented as DN, but the constructor leaves it empty.
    {"Default_LDAP", "", "UniqueIdAttribute", "UniqueIdAttribute", "string", 0, "DN", "", {}},
    {"LDAP", "corp", "GroupsByUniqueId", "GroupsByUniqueId", "bool", 0, "true", "", {"true"}},
    {"PAM", "", "Service", "Service", "string", 0, "kelbrook-halyard", "", {"kelbrook-halyard"}},
    {"ProxyAuth", "", "UsernameHeader", "UsernameHeader", "string", 0, "X-Auth-Username", "", {"X-Auth-Username"}},
    {"ProxyAuth", "", "TrustedAddresses", "TrustedAddresses", "DefaultedStringSlice", 0, "127.0.0.1, ::1", "",
     {"127.0.0.1", "::1"}},
    {"ProxyAuth", "", "SharedSecretFile", "SharedSecretFile", "string", 0, "{Server.DataDir}/proxy-auth.secret", "", {}},
    {"ProxyAuth", "", "SharedSecretHeader", "SharedSecretHeader", "string", 0, "X-Halyard-Proxy-Secret", "",
     {"X-Halyard-Proxy-Secret"}},
    {"Authorization", "", "DefaultUserRole", "DefaultUserRole", "DefaultAuthRole", kCaseInsensitiveDefault,
     "viewer", "", {"viewer"}},
    {"Applications", "", "MaxAppImageSize", "MaxAppImageSize", "ByteSize", 0, "10 MB", "", {"10000000"}},
    {"Applications", "", "JobTempSize", "JobTempSize", "ByteSize", 0, "2 GB", "", {"2000000000"}},
    // The integration tests run the session helper on a shorter idle limit.
    {"Applications", "", "RuntimeSessionIdle", "RuntimeSessionIdle", "Duration", kInternal, "2m", "", {"2m"}},
    {"Metrics", "", "IntervalDeprecated", "Interval", "Duration", kDeprecated, "60s", "", {}},
    {"Packages", "", "HTTPProxy", "HTTPProxy", "string", 0, "", "", {}},
    {"Default_Scheduler", "", "IdleTimeout", "IdleTimeout", "Duration", 0, "5s", "", {"999999h"}},
    {"Scheduler", "", "InitTimeout", "InitTimeout", "Duration", 0, "120s", "", {"2m"}},
    {"Debug", "", "MutexProfileFraction", "MutexProfileFraction", "int", kInternal | kReload, "", "", {}},
    {"R", "", "VersionMatching", "VersionMatching", "VersionMatchingType", kCaseInsensitiveDefault, "nearest", "",
     {}},
    {"Python", "", "Flags", "Flag", "strings", kInternal, "", "", {}},
    {"Scrivel", "", "VersionMatching", "VersionMatching", "VersionMatchingType", kCaseInsensitiveDefault,
     "nearest", "", {"nearest"}},
    {"TensorFlow", "", "Executable", "Executable", "string", 0, "", "", {}},
    {"Git", "", "MinVersion", "MinVersion", "string", kInternal, "1.7.12", "", {"1.7.12"}},
    {"GitCredential", "git.example", "Protocol", "Protocol", "GitProtocolType", kCaseInsensitiveDefault, "", "",
     {}},
    {"RPackageRepository", "CRAN", "URL", "URL", "string", 0, "", "", {}},
    {"GalleryFeed", "extra", "URL", "URL", "string", kInternal, "", "", {}},
    {"CORS", "", "AllowOrigins", "AllowOrigin", "strings", 0, "", "", {}},
    {"TableauIntegration", "", "Enabled", "Enabled", "bool", 0, "true", "", {"true"}},
    {"Branding", "", "DisplayName", "DisplayName", "string", kReload, "Orvane Halyard", "", {}},
    {"Logging", "", "ServiceLogLevel", "ServiceLogLevel", "LogLevel", kReload, "INFO", "", {"INFO"}},
    {"Bootstrap", "", "SecretKeyFile", "SecretKeyFile", "string", 0, "", "", {}},
    {"Buildpacks", "", "PlatformAPIVersion", "PlatformAPIVersion", "string", kInternal, "0.14", "", {"0.14"}},
    {"Notifications", "errors", "Emails", "Email", "strings", 0, "", "", {}},
    {"ExecutionEnvironments", "", "ConfigFilePath", "ConfigFilePath", "string", 0, "", "", {}},
    // Documented as on, but off until the feature ships.
    {"EarlyAccess", "", "IdentityFederation", "IdentityFederation", "bool", 0, "true", "", {}},
    {"UserPreview", "", "NewSettingsEnabled", "NewSettingsEnabled", "bool", kInternal, "true", "", {"true"}},
    {"Nameservice", "", "MaxUID", "MaxUID", "int", 0, "65533", "", {"65533"}},
    {"OpenTelemetry", "", "CollectorAdvertiseHost", "CollectorAdvertiseHost", "string", kInternal, "127.0.0.1", "",
     {"127.0.0.1"}},
    {"ClickHouse", "", "TTL", "TTL", "string", kInternal | kSampled, "720h", "", {}},
    {"Default_OTLPEndpoint", "", "Traces", "Traces", "bool", 0, "true", "", {"true"}},
    {"OTLPEndpoint", "collector", "Metrics", "Metrics", "bool", 0, "true", "", {"true"}},
};

// The value of a key in a record: the plain section, or the named entry
// (made from the template, as a file header would make it).
void* valueIn(Sections& root, const SectionInfo& s, const KeyInfo& k, std::string_view entry) {
  // Passing true makes a missing entry, so rows can use any entry name, "corp" or the empty one of
  // Scheduler, without setting it up first. This is why the record is taken by non-const
  // reference. Templates are reached through plain, like ordinary sections.
  void* section = s.kind == SectionKind::kNamed ? s.entry(&root, std::string(entry), true) : s.plain(&root);
  // A missing section is passed on as null, so the caller's ASSERT_NE reports it instead of the
  // key accessor being handed a null section.
  return section == nullptr ? nullptr : k.get(section);
}

// Checks each row in two parts: first the table's description of the key, then the value found in
// a record built by the on-premises constructor. Values are untyped pointers, so parsing, printing
// and the zero check all go through the key's own operations.
TEST(CatalogueTest, SampleKeyOfEverySectionHasItsDefaultAndMarks) {
  // The on-premises constructor is called directly, so the expected values do not depend on which
  // edition the test is built for.
  auto defaults = NewDefaultOnPremisesConfiguration();
  ASSERT_TRUE(defaults.has_value()) << defaults.error().Message();
  Sections& record = **defaults;
  // The wanted value is parsed by the key's own kind, so "1m" and "60s"
  // compare equal.
  auto zero = std::make_unique<Sections>();

  // A failed ASSERT inside this loop ends the whole test, and later rows go unchecked; the trace
  // names the row at which it stopped.
  for (const KeyWant& want : kKeys) {
    SCOPED_TRACE(std::string(want.section) + "." + std::string(want.field));
    const SectionInfo* s = FindSection(SectionTable(), want.section);
    ASSERT_NE(s, nullptr);
    const KeyInfo* k = FindKey(*s, want.field);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->file, want.file);
    EXPECT_EQ(k->type, want.type);
    // kZeroDefault is masked out so that rows need not repeat it. With the mask, a key flagged
    // kReload | kZeroDefault matches a row that says kReload.
    EXPECT_EQ(k->flags & ~kZeroDefault, want.flags);
    // The sample writer relies on this mark to tell a changed zero from a default.
    if (!want.value.empty()) {
      // Checked in one direction: a key with a non-empty default must not claim a zero one. A row
      // without a value does not demand the mark.
      EXPECT_FALSE(k->Has(kZeroDefault));
    }
    EXPECT_EQ(k->defaultText, want.documented);
    EXPECT_EQ(k->deprecatedBy, want.deprecatedBy);

    void* got = valueIn(record, *s, *k, want.entry);
    ASSERT_NE(got, nullptr);
    // An empty list in the row stands for the zero value or an unset optional, which has no file
    // text to parse. It is therefore tested with isZero, and the comparison below is skipped.
    if (want.value.empty()) {
      EXPECT_TRUE(k->ops->isZero(got)) << ::testing::PrintToString(k->ops->print(got));
      continue;
    }
    // The expected value is built in the same place of the zeroed record. For a named section the
    // entry comes from a zeroed template, so no default is mixed into what the row's texts
    // produce.
    void* expected = valueIn(*zero, *s, *k, want.entry);
    ASSERT_NE(expected, nullptr);
    // fromFile takes one element per call. For Client.MimeTypePrefixes it runs three times and
    // leaves "text/", "image/" and "application/pdf" in that order.
    for (const std::string& text : want.value) ASSERT_TRUE(k->ops->fromFile(expected, text, false)) << text;
    EXPECT_THAT(k->ops->print(got), ElementsAreArray(k->ops->print(expected)));
  }
}

// Applies the defaults to a zeroed record, where a text that its kind cannot parse comes back as a
// failed Status. It then goes through the table to check the documentation text of each key.
TEST(CatalogueTest, EveryDefaultParsesAndEveryKeyIsDocumented) {
  auto s = std::make_unique<Sections>();
  Status st = ApplyCatalogueDefaults(*s);
  ASSERT_TRUE(st) << st.error().Message();
  // Entries of named sections without a template start from their own
  // defaults, which ApplyCatalogueDefaults does not reach.
  decltype(Sections::GalleryFeed)::mapped_type gallery{};
  // These four types are the named sections with no Default_ counterpart in kSections. A new
  // section of that sort needs a line here and a call below, or its defaults are not parsed by
  // this test.
  decltype(Sections::GitCredential)::mapped_type credential{};
  decltype(Sections::RPackageRepository)::mapped_type repository{};
  decltype(Sections::Notifications)::mapped_type notifications{};
  // Uses EXPECT, so a bad default in one section does not hide one in the next.
  auto expectOk = [](const Status& entry) { EXPECT_TRUE(entry) << entry.error().Message(); };
  expectOk(ApplyDefaults(gallery));
  expectOk(ApplyDefaults(credential));
  expectOk(ApplyDefaults(repository));
  expectOk(ApplyDefaults(notifications));

  // The supervised collector's endpoint is the one key without a text.
  const std::set<std::string> undocumented = {"OpenTelemetry.CollectorEndpoint"};
  // Covers the whole table, not the sample in kKeys, so a newly added key is checked without any
  // change here.
  for (const SectionInfo& sec : SectionTable()) {
    for (const KeyInfo& k : sec.Keys()) {
      const std::string name = std::string(sec.name) + "." + std::string(k.field);
      SCOPED_TRACE(name);
      // The comparison works both ways: a key without a text fails unless it is listed, and a
      // listed key fails once it has a text. Documenting the collector's endpoint therefore means
      // removing it from the set.
      EXPECT_EQ(k.doc.empty(), undocumented.contains(name));
      // The writer adds the internal mark itself.
      EXPECT_FALSE(k.doc.starts_with("(internal)"));
    }
  }
}

// Collects the environment form of each name and fails when two names fall together, then follows
// each replacement name back into the table.
TEST(CatalogueTest, SectionKeyAndReplacementNamesAreUnambiguous) {
  // Files match names ignoring case and "-" against "_", the environment
  // upper-cases them: both spellings must single out one section and key.
  // A deprecation names its replacement, which must exist for the warning
  // to point anywhere.
  std::map<std::string, std::string_view> sections;
  for (const SectionInfo& sec : SectionTable()) {
    // emplace keeps the first owner when the name is taken, so `it` points at the earlier section
    // and the message can name both.
    auto [it, fresh] = sections.emplace(sec.EnvName(), sec.name);
    EXPECT_TRUE(fresh) << sec.name << " and " << it->second << " share " << sec.EnvName();
    // Created anew for each section, because key names need to be unique within a section only:
    // HTTP, HTTPS and HTTPRedirect each have a Listen.
    std::map<std::string, std::string_view> keys;
    std::set<std::string_view> fields;
    for (const KeyInfo& k : sec.Keys()) {
      auto [kit, kfresh] = keys.emplace(EnvName(k), k.field);
      EXPECT_TRUE(kfresh) << sec.name << ": " << k.field << " and " << kit->second << " share " << EnvName(k);
      // Field names are checked apart from the environment names because FindKey looks keys up by
      // field, and two keys with the same field could not both be found.
      EXPECT_TRUE(fields.insert(k.field).second) << sec.name << "." << k.field;
      if (!k.deprecatedBy.empty()) {
        // A replacement implies the deprecated mark, but not the reverse:
        // Metrics.IntervalDeprecated is deprecated and names no replacement.
        EXPECT_TRUE(k.Has(kDeprecated)) << sec.name << "." << k.field;
        // "Server.SystemCheckFrequency" splits at index 6 into the section "Server" and the field
        // "SystemCheckFrequency". Without a dot, substr takes the whole text, and the npos test
        // below keeps dot + 1 from wrapping round to 0.
        const size_t dot = k.deprecatedBy.find('.');
        const SectionInfo* rs = FindSection(SectionTable(), k.deprecatedBy.substr(0, dot));
        const KeyInfo* rk = rs == nullptr || dot == std::string_view::npos
                                ? nullptr
                                : FindKey(*rs, k.deprecatedBy.substr(dot + 1));
        // The replacement must not be deprecated itself, so a warning does not send the reader on
        // to another setting that is going away.
        EXPECT_TRUE(rk != nullptr && !rk->Has(kDeprecated)) << sec.name << "." << k.field << " -> " << k.deprecatedBy;
      }
    }
  }
}

}  // namespace
}  // namespace halyard::config
