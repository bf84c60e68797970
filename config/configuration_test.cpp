/*
 * Checks the configuration record from its defaults through loading, reloading, publishing and
 * writing out as a sample. The load tests write small files into a temporary directory, run Load
 * on a fresh default record and compare either the fields or the exact error text. The reload
 * tests publish such a record, rewrite the same file and look at what Config() returns afterwards.
 * The saved process arguments, the environment and the published record belong to the whole
 * process, so tests that change them put them back before they end.
 */
#include "config/configuration.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/editions.h"
#include "config/schema/reader.h"
#include "config/reload.h"
#include "config/sample_writer.h"
#include "project/project.h"
#include "util/testing/env.h"
#include "util/testing/fs.h"

namespace halyard::config {
namespace {

using util::testing::ScopedEnv;

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Gives each test its own directory and a one-call load. Configuration files are found through the
// process arguments, while the flags are parsed from a separate list, so a test can vary either
// alone.
class LoadTest : public ::testing::Test {
 protected:
  // Clears the saved arguments, which would otherwise still name a file in this test's temporary
  // directory when the next test looks for its files.
  void TearDown() override { SetProcessArguments({}); }
  // Writing a name a second time replaces the old text, which the reload tests rely on. The stream
  // is a temporary, so it is flushed and closed before the path is returned.
  std::string file(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    std::ofstream(p) << text;
    return p.string();
  }
  // Returns the record even when Load fails and reports the outcome through status, so a caller
  // has to check status first. processArgs starts with the program name and flags does not. A file
  // is always required here.
  std::shared_ptr<Configuration> load(std::vector<std::string> processArgs, Status* status,
                                      std::vector<std::string> flags = {}) {
    SetProcessArguments(std::move(processArgs));
    auto cfg = NewDefaultConfiguration();
    EXPECT_TRUE(cfg.has_value()) << cfg.error().Message();
    *status = (*cfg)->Load(true, flags);
    return *cfg;
  }
  util::testing::TempDir tmp_;
  // Must stay below tmp_: members are initialized in declaration order and this one reads tmp_.
  fs::path dir_ = tmp_.path();
};

TEST(DefaultConfigurationTest, ServerEditionSeedsSchedulersAndTakesEnvironment) {
  ScopedEnv haste("KELBROOK_HALYARD_HASTE", "Enabled");
  ScopedEnv node("KELBROOK_HALYARD_NODE_NAME", "");
  ScopedEnv ext("KUBERNETES_HALYARD_EXT_DIR", nullptr);
  ScopedEnv tmp("TMPDIR", "");
  auto cfg = NewDefaultOnPremisesConfiguration();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  const Configuration& c = **cfg;
  EXPECT_FALSE(c.Server.Haste);  // only "enabled", exactly
  // Building the defaults also takes the variable out of the environment, even though its value
  // did not switch the setting on.
  EXPECT_EQ(getenv("KELBROOK_HALYARD_HASTE"), nullptr);
  EXPECT_EQ(c.Server.NodeName, "");
  // An empty TMPDIR counts as none and falls back to /tmp.
  EXPECT_EQ(c.Server.TempDir, "/tmp");
  EXPECT_EQ(c.Launcher.HalyardExtDir, "ext");
  EXPECT_EQ(c.Server.DataDir, "/var/lib/kelbrook-halyard");
  ASSERT_EQ(c.Scheduler.size(), 10u);
  // The entry with the empty name has its own limit of 3, while the named "api" entry and
  // Default_Scheduler both hold -1.
  EXPECT_EQ(c.Scheduler.at("").MaxProcesses, 3);
  // Durations are compared in nanoseconds: 300 seconds is 300,000,000,000, too large for a 32-bit
  // int, hence the LL factors.
  EXPECT_EQ(c.Scheduler.at("python-dash").IdleTimeout.Get().ns, 300LL * 1000000000LL);
  EXPECT_EQ(c.Scheduler.at("api").IdleTimeout.Get().ns, 120LL * 1000000000LL);
  EXPECT_EQ(c.Scheduler.at("api").MaxProcesses, -1);
  EXPECT_EQ(c.Default_Scheduler.MaxProcesses, -1);
}

// The engine defaults differ from the server ones in several places: a single unnamed scheduler
// instead of ten, an empty SameSite and URL redirects switched off.
TEST(DefaultConfigurationTest, EngineEditionStartsFromZero) {
  auto cfg = NewDefaultEngineConfiguration();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  const Configuration& c = **cfg;
  EXPECT_TRUE(c.Server.PreloadApps);
  EXPECT_EQ(c.Server.SameSite.String(), "");
  EXPECT_FALSE(c.Server.URLNormalizationRedirects);
  EXPECT_EQ(c.Logging.ServiceLogFormat.String(), "JSON");
  ASSERT_EQ(c.Scheduler.size(), 1u);
  EXPECT_EQ(c.Scheduler.at("").InitTimeout.Get().ns, 60LL * 1000000000LL);
  EXPECT_EQ(c.Default_Scheduler.MaxProcesses, -1);
  EXPECT_THAT(c.Client.MimeTypePrefixes, ElementsAre("text/", "image/", "application/pdf"));
}

// A single value is replaced by the later file, a list is appended to, and a value that only the
// first file sets survives. Both spellings, "--config=a" and "-config b", are used, so file order
// has to follow argument order across them.
TEST_F(LoadTest, LaterFilesWinAndListsGrowInOrder) {
  std::string a = file("a.gcfg", "[Server]\nAddress = http://a/\nCustomHeader = A: 1\n[HTTP]\nListen = :1\n");
  std::string b = file("b.gcfg", "[Server]\nAddress = http://b/\nCustomHeader = B: 2\n");
  Status st;
  auto cfg = load({"halyard", "--config=" + a, "-config", b}, &st);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(cfg->Server.Address, "http://b/");
  EXPECT_EQ(cfg->HTTP.Listen, ":1");
  EXPECT_THAT(cfg->Server.CustomHeaders.Get(), ElementsAre("A: 1", "B: 2"));
  EXPECT_THAT(cfg->SourceFiles(), ElementsAre(a, b));
}

TEST_F(LoadTest, EnvironmentFilesAndTheirFailures) {
  std::string a = file("a.gcfg", "[Server]\nAddress = http://a/\n");
  std::string b = file("b.gcfg", "[Server]\nDataDir = /srv/b\n");
  {
    ScopedEnv env("KELBROOK_HALYARD_CONFIG", (a + "," + b).c_str());
    Status st;
    // Only the program name is passed, so the file list has to come from the environment variable.
    auto cfg = load({"halyard"}, &st);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(cfg->Server.Address, "http://a/");
    EXPECT_EQ(cfg->Server.DataDir, "/srv/b");
  }
  {
    // A trailing comma names the working directory, which cannot be read.
    ScopedEnv env("KELBROOK_HALYARD_CONFIG", (a + ",").c_str());
    Status st;
    load({"halyard"}, &st);
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().Message(), HasSubstr("Couldn't read configuration file '" + fs::current_path().string()));
  }
  {
    ScopedEnv env("KELBROOK_HALYARD_CONFIG", nullptr);
    Status st;
    load({"halyard"}, &st);
    ASSERT_FALSE(st.has_value());
    // With neither an argument nor the variable naming a file, the required-file check is what
    // fails.
    EXPECT_EQ(st.error().Message(), "No configuration loaded. Specify a configuration file using --config file.gcfg.");
  }
}

// Each path must be refused without reading it to the end: /dev/zero never ends, and a pipe
// without a writer would block an ordinary open for reading.
TEST_F(LoadTest, OnlyBoundedRegularFilesAreRead) {
  std::string fifo = (dir_ / "pipe").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string big = file("big.gcfg", "[Server]\nAddress = x\n");
  // 64 << 20 is 67108864, the limit quoted in the message, so the extra byte makes this the
  // smallest size that is refused.
  fs::resize_file(big, (64u << 20) + 1);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/dev/zero", "read /dev/zero: not a regular file"},
      {fifo, "read " + fifo + ": not a regular file"},
      {big, "read " + big + ": file too large (more than 67108864 bytes)"},
  };
  for (const auto& [path, cause] : cases) {
    SCOPED_TRACE(path);
    Status st;
    load({"halyard", "--config", path}, &st);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "Couldn't read configuration file '" + path + "': " + cause);
  }
}

TEST_F(LoadTest, UnknownSettingsAreCollectedOrStrict) {
  std::string f = file("u.gcfg", "[Server]\nNoSuchKey = 1\n");
  {
    // Only "1" turns strict reading on; "true" leaves it off, so the unknown key is collected and
    // the load succeeds.
    ScopedEnv strict("HALYARD_STRICT_CONFIG", "true");
    Status st;
    auto cfg = load({"halyard", "--config", f}, &st);
    ASSERT_TRUE(st.has_value());
    EXPECT_THAT(cfg->UnrecognizedSettings(), ElementsAre(UnknownSetting{"Server", std::nullopt, "NoSuchKey"}));
  }
  ScopedEnv strict("HALYARD_STRICT_CONFIG", "1");
  Status st;
  load({"halyard", "--config", f}, &st);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "Couldn't read configuration file '" + f +
                                      "': warning:\ncan't store data at section \"Server\", variable \"NoSuchKey\"");
  // The reader's typed error must remain reachable beneath the added "Couldn't read" text.
  EXPECT_NE(errors::As<ReaderWarnings>(st.error()), nullptr);
}

// The listen address is :1 in the file, :2 in the environment and :3 on the command line, and the
// flag wins. List flags add to the file's entries instead of replacing them, which gives A, B, C.
TEST_F(LoadTest, FlagsWinOverFilesAndEnvironment) {
  std::string f = file("f.gcfg", "[HTTP]\nListen = :1\n[Server]\nCustomHeader = A: 1\n");
  ScopedEnv env("HALYARD_HTTP_LISTEN", ":2");
  Status st;
  auto cfg = load({"halyard", "--config", f}, &st,
                  {"--config", f, "--listen", ":3", "--custom-header", "B: 2", "-custom-header=C: 3",
                   "--client-reconnect-timeout", "2d", "--debug-log", "Proxy", "--debug-log", "proxy"});
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(cfg->HTTP.Listen, ":3");
  EXPECT_THAT(cfg->Server.CustomHeaders.Get(), ElementsAre("A: 1", "B: 2", "C: 3"));
  // The flag accepts days: 2d is 48 hours, or 172,800 seconds.
  EXPECT_EQ(cfg->Client.ReconnectTimeout.Get().ns, 48LL * 3600 * 1000000000LL);
  // Region names are folded to lower case and duplicates dropped, so "Proxy" and "proxy" leave one
  // entry.
  EXPECT_EQ(cfg->Debug.Log.String(), "proxy");

  // One flag that does not exist and one whose value does not parse. The messages show a single
  // dash although the arguments were given with two.
  const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
      {{"--appdir", "x"}, "failed to parse command line arguments: flag provided but not defined: -appdir"},
      {{"--disconnect-delay", "soon"}, "failed to parse command line arguments: invalid value \"soon\" for flag "
                                       "-disconnect-delay: time: invalid duration \"soon\""},
  };
  for (const auto& [flags, want] : bad) {
    Status s;
    load({"halyard", "--config", f}, &s, flags);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), want);
  }
}

TEST_F(LoadTest, UtilityFlagsAndSectionList) {
  // An empty file is enough to meet the file requirement.
  std::string f = file("f.gcfg", "");
  Status st;
  auto cfg = load({"halyard", "--config", f}, &st,
                  {"--generate-config", "out.gcfg", "--generate-sections", "--generate-sections=Server, HTTP",
                   "--initialize-schema"});
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(cfg->GenerateFile(), "out.gcfg");
  // The bare flag adds an empty entry and does not consume the next argument. The second use is
  // split at the comma and the space before HTTP is trimmed.
  EXPECT_THAT(cfg->GenerateSections(), ElementsAre("", "Server", "HTTP"));
  EXPECT_TRUE(cfg->InitializeSchema());
}

TEST_F(LoadTest, EncryptedSettingsAreMarkedWithTheirLocation) {
  std::string f = file("e.gcfg", "[Postgres]\nPassword = secret\n[LDAP \"corp\"]\nBindPassword = other\n");
  Status st;
  auto cfg = load({"halyard", "--config", f}, &st);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(cfg->Postgres.Password.Location, "Postgres.Password");
  // A named section puts its quoted name directly after the section name, without the space that
  // the file has.
  EXPECT_EQ(cfg->LDAP.at("corp").BindPassword.Location, "LDAP\"corp\".BindPassword");
}

// The reload finds the file through the process arguments that load saved, so they must stay set
// until the test ends. It starts from fresh values instead of adding to the published ones,
// otherwise the removed header would remain.
TEST_F(LoadTest, ReloadReadsTheFilesAgainAndCanNarrowLists) {
  std::string f = file("r.gcfg", "[Server]\nAddress = http://one/\nCustomHeader = A: 1\n"
                                  "[ProxyAuth]\nTrustedAddresses = 10.0.0.0/8\n");
  Status st;
  auto cfg = load({"halyard", "--config", f}, &st);
  ASSERT_TRUE(st.has_value());
  EXPECT_THAT(cfg->ProxyAuth.TrustedAddresses.Get(), ElementsAre("10.0.0.0/8"));
  SetConfig(cfg);

  file("r.gcfg", "[Server]\nAddress = http://two/\n[ProxyAuth]\nTrustedAddresses = 10.0.0.0/8\n");
  ASSERT_TRUE(ReloadConfig().has_value());
  EXPECT_EQ(Config()->Server.Address, "http://two/");
  // The header the file no longer lists is gone rather than kept or doubled.
  EXPECT_TRUE(Config()->Server.CustomHeaders.Get().empty());
  // A list whose default gives way still replaces it, not adds to it.
  EXPECT_THAT(Config()->ProxyAuth.TrustedAddresses.Get(), ElementsAre("10.0.0.0/8"));

  // The section header is never closed, so the reload fails and the record published before it has
  // to stay current.
  file("r.gcfg", "[Server\nbroken\n");
  EXPECT_FALSE(ReloadConfig().has_value());
  EXPECT_EQ(Config()->Server.Address, "http://two/");
  // Withdraws the record, so that later tests do not start with this one published.
  SetConfig(nullptr);
}

TEST_F(LoadTest, ReloadParsesTheProcessFlagsAgainAndRedoesTheLoggingAliases) {
  std::string f = file("a.gcfg", "[HTTP]\nListen = :1\n[PAM]\nLogging = true\n");
  Status st;
  // The same flags go in twice: the first Load parses the separate list, while a reload parses the
  // saved process arguments.
  auto cfg = load({"halyard", "--config", f, "--listen", ":7"}, &st, {"--config", f, "--listen", ":7"});
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  cfg->ParseLoggingAliases();
  ASSERT_FALSE(cfg->Debug.Log.Get().empty());
  SetConfig(cfg);

  file("a.gcfg", "[HTTP]\nListen = :1\n");
  ASSERT_TRUE(ReloadConfig().has_value());
  EXPECT_EQ(Config()->HTTP.Listen, ":7");
  // The switch is gone from the file, so its debug region is off again.
  EXPECT_TRUE(Config()->Debug.Log.Get().empty());

  file("a.gcfg", "[PAM]\nLogging = true\n");
  ASSERT_TRUE(ReloadConfig().has_value());
  // The reload redoes the aliases without a call from the test. cfg can serve as the expected
  // value because the reloads publish other records and leave this one unchanged.
  EXPECT_EQ(Config()->Debug.Log.Get(), cfg->Debug.Log.Get());
  SetConfig(nullptr);
}

// Each thread keeps its own handle of the record: a SetConfig made on one
// thread is what every other thread reads next, and a handle taken before it
// still shows the record it was taken from.
TEST(CurrentConfigTest, OtherThreadsReadTheRecordPublishedLast) {
  auto one = std::make_shared<Configuration>();
  one->Server.Address = "http://one/";
  auto two = std::make_shared<Configuration>();
  two->Server.Address = "http://two/";
  SetConfig(one);

  // The promises fix the order without sleeping: the reader takes its handle, the main thread
  // publishes the second record, and only then does the reader look again.
  std::promise<void> published;
  std::promise<std::string> before;
  std::promise<std::pair<std::string, std::string>> after;
  std::thread reader([&] {
    std::shared_ptr<const Configuration> held = Config();
    before.set_value(held->Server.Address);
    published.get_future().wait();
    // This thread has already called Config() once, so the second call also shows that an earlier
    // handle does not hide the new record.
    after.set_value({Config()->Server.Address, held->Server.Address});
  });
  // Blocks until the reader holds the first record; without this wait the second could be
  // published too early.
  EXPECT_EQ(before.get_future().get(), "http://one/");
  SetConfig(two);
  // Gives up the test's own reference, so the reader's handle has to be enough to keep the first
  // record alive.
  one.reset();
  published.set_value();
  auto [now, held] = after.get_future().get();
  reader.join();
  EXPECT_EQ(now, "http://two/");
  EXPECT_EQ(held, "http://one/");
  EXPECT_EQ(Config()->Server.Address, "http://two/");

  SetConfig(nullptr);
  EXPECT_EQ(Config(), nullptr);
}

TEST(SampleRoundTripTest, GeneratedSampleLoadsBackWithoutWarnings) {
  auto cfg = NewDefaultOnPremisesConfiguration();
  ASSERT_TRUE(cfg.has_value());
  // A std::string must not be built from a null pointer, so an unset TMPDIR is passed as empty
  // text.
  SampleEnvironment env{project::ServerFullDisplayName(), (*cfg)->Server.NodeName, fs::current_path().string(),
                        getenv("TMPDIR") ? getenv("TMPDIR") : ""};
  auto text = WriteCanonical(SectionTable(), static_cast<const Sections*>(cfg->get()),
                             SampleOptions{false, true, true, {}}, env);
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_THAT(*text, HasSubstr("[Server]\n"));
  EXPECT_THAT(*text, HasSubstr("[Scheduler \"python-dash\"]\n"));
  EXPECT_THAT(*text, HasSubstr("[LDAP \"default\"]\n"));

  // The text is read into a new default record, so nothing set on the first can carry over.
  auto back = NewDefaultOnPremisesConfiguration();
  ASSERT_TRUE(back.has_value());
  std::vector<UnknownSetting> warnings;
  Status st = ReadIni(SectionTable(), static_cast<Sections*>(back->get()), *text, "sample.gcfg", warnings);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(warnings.empty()) << warnings.front().Warning();
}

// The three settings are changed to false, zero and empty text. The reading record starts from the
// defaults, so a setting the writer skipped as empty would come back with its default value
// instead of the changed one.
TEST(SampleRoundTripTest, ModifiedKeepsSettingsChangedToZero) {
  auto cfg = NewDefaultOnPremisesConfiguration();
  ASSERT_TRUE(cfg.has_value());
  (*cfg)->Server.URLNormalizationRedirects = false;
  (*cfg)->Client.ReconnectTimeout = Duration(halyard::Duration(std::chrono::nanoseconds(0)));
  (*cfg)->Server.SameSite = SameSiteOptions("");
  SampleEnvironment env{project::ServerFullDisplayName(), (*cfg)->Server.NodeName, fs::current_path().string(), ""};
  auto text = WriteCanonical(SectionTable(), static_cast<const Sections*>(cfg->get()),
                             SampleOptions{true, true, false, {}}, env);
  ASSERT_TRUE(text.has_value()) << text.error().Message();

  auto back = NewDefaultOnPremisesConfiguration();
  ASSERT_TRUE(back.has_value());
  std::vector<UnknownSetting> warnings;
  Status st = ReadIni(SectionTable(), static_cast<Sections*>(back->get()), *text, "modified.gcfg", warnings);
  ASSERT_TRUE(st.has_value()) << st.error().Message() << "\n" << *text;
  EXPECT_FALSE((*back)->Server.URLNormalizationRedirects) << *text;
  EXPECT_EQ((*back)->Client.ReconnectTimeout.Get().ns, 0) << *text;
  EXPECT_EQ((*back)->Server.SameSite.String(), "") << *text;
}

}  // namespace
}  // namespace halyard::config
