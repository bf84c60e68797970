/*
 * Writes launcher configuration files into a fresh temporary directory as root and compares them
 * byte for byte with the expected text, then checks mode and owner. The fixture holds baseline
 * settings for an unsecured launcher run as nobody; a test adjusts them or a copy, passes them to
 * the creating functions and reads the results back from disk. Other tests call the rounding,
 * formatting and checking functions directly and look at their return values. All of them share
 * the fixture, so even those that touch no file are skipped without root.
 */
#include "launcher_manager/config_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include "config/configuration.h"
#include "launcher_manager/config_dir.h"
#include "util/fmt.h"

namespace halyard::launcher_manager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a text
// mismatch. Binary mode keeps every byte as written.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Owner {
  mode_t mode;
  uid_t uid;
  gid_t gid;
  friend bool operator==(const Owner&, const Owner&) = default;
};
// Uses lstat, so a symbolic link is reported as itself and not as its target. The mask drops the
// file type and keeps the permission, set-id and sticky bits. On failure it returns mode 0 with
// ids 9999, which equals none of the owners expected here.
Owner ownerOf(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return {0, 9999, 9999};
  return {static_cast<mode_t>(st.st_mode & 07777), st.st_uid, st.st_gid};
}

class LauncherFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves SetUp at once and the test body does not run, but TearDown still does, with
    // dir_ empty.
    if (::geteuid() != 0) GTEST_SKIP() << "gives files to another account: needs root";
    std::string tmpl = (fs::temp_directory_path() / "lm-conf-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the writable buffer of tmpl;
    // afterwards tmpl holds the real path.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // The result is dereferenced unchecked, so the host must have an account named nobody.
    nobody_ = *GetUsernameIds("nobody");
    l_.User = "nobody";
    l_.Group = "nogroup";
    l_.ConfigDir = dir_;
    l_.ScratchPath = "/var/lib/launcher-scratch";
    l_.Port = 5559;
    l_.SecureLauncher = false;
    l_.Unprivileged = true;
    l_.KubernetesNamespace = "halyard-ns";
    l_.KubernetesProfilesConfig = "/etc/launcher/profiles.conf";
    l_.KubernetesSSLVerification = true;
    l_.KubernetesUseTemplates = false;
    l_.KubernetesJobExpiryHours = 0.25;
  }
  void TearDown() override {
    std::error_code ec;
    // The empty check covers a skipped or failed SetUp. The error_code overload keeps a failed
    // removal from throwing.
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }

  std::string dir_;
  UserIds nobody_;
  config::LauncherConfig l_;
  const std::string root_ = "/opt/halyard-root";
};

// An absent heartbeat writes no line, while a heartbeat of zero writes an explicit 0; 1.5 s is
// written as 2.
TEST_F(LauncherFiles, LocalFilesFollowTheLayoutsLineByLine) {
  struct Case {
    std::string name;
    std::function<void(config::LauncherConfig&)> set;
    // The end of the [server] section, from unprivileged on, which is the part that differs
    // between the cases.
    std::string wantServerTail;
  } cases[] = {
      {"heartbeat unset, privileged", [](config::LauncherConfig& l) { l.Unprivileged = false; },
       "unprivileged=0\nauthorization-enabled=0\n"},
      {"heartbeat 0", [](config::LauncherConfig& l) { l.HeartbeatInterval = config::Duration(Duration(0s)); },
       "unprivileged=1\nauthorization-enabled=0\nheartbeat-interval-seconds=0\n"},
      {"heartbeat 1.5 s", [](config::LauncherConfig& l) { l.HeartbeatInterval = config::Duration(Duration(1500ms)); },
       "unprivileged=1\nauthorization-enabled=0\nheartbeat-interval-seconds=2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a copy of the baseline, so one case's change does not reach the next.
    // The directory is shared, so later cases also overwrite the files of earlier ones.
    config::LauncherConfig l = l_;
    c.set(l);
    auto made = createLocalLauncherConfigurationFiles(l, root_, "launcher-host");
    ASSERT_TRUE(made) << made.error().Message();
    EXPECT_EQ(made->protocol, "http");
    EXPECT_EQ(made->configFile, path("launcher.conf"));
    EXPECT_EQ(readFile(path("launcher.conf")),
              "\n[server]\naddress=0.0.0.0\nport=5559\nserver-user=nobody\nadmin-group=nogroup\n"
              "scratch-path=/var/lib/launcher-scratch\n" +
                  c.wantServerTail +
                  "\n[cluster]\nname=Local\ntype=local\nexe=/opt/halyard-root/ext/kelbrook-local-launcher\n"
                  "config-file=" +
                  path("launcher.local.conf") + "\n");
    // The plug-in gets its own subdirectory of the launcher's scratch path, named by the
    // capitalised kind: /var/lib/launcher-scratch becomes /var/lib/launcher-scratch/Local.
    EXPECT_EQ(readFile(path("launcher.local.conf")),
              "\ncellwarden-path=/opt/halyard-root/ext/cellwarden\nscratch-path=/var/lib/launcher-scratch/Local\n");
    for (std::string_view name : {"launcher.conf", "launcher.local.conf"}) {
      EXPECT_EQ(ownerOf(path(name)), (Owner{0644, 0, 0})) << name;
    }
    // Unsecured: no TLS files and no cookie key.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
  }
}

TEST_F(LauncherFiles, SecuredLocalFilesNameTheTLSFilesAndTheCookieKeyOwnedByTheLauncherAccount) {
  l_.SecureLauncher = true;
  auto made = createLocalLauncherConfigurationFiles(l_, root_, "launcher-host");
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->protocol, "https");
  // The authority's path is kept in the configuration for the client; the exact comparison of
  // launcher.conf below shows that it gets no line there.
  EXPECT_EQ(made->configuration.Launcher.Server.CACertificateFile, path("kelbrook-halyard-launcher.ca"));
  const std::string cookie = path("secure-cookie-key");
  // Securing also turns authorization-enabled from 0 to 1. The cookie key path appears here and in
  // the plug-in file, so both programs name the same key.
  EXPECT_EQ(readFile(path("launcher.conf")),
            "\n[server]\naddress=0.0.0.0\nport=5559\nserver-user=nobody\nadmin-group=nogroup\n"
            "scratch-path=/var/lib/launcher-scratch\nenable-ssl=1\ncertificate-file=" +
                path("kelbrook-halyard-launcher.cert") + "\ncertificate-key-file=" +
                path("kelbrook-halyard-launcher.key") + "\nsecure-cookie-key-file=" + cookie +
                "\nunprivileged=1\nauthorization-enabled=1\n"
                "\n[cluster]\nname=Local\ntype=local\nexe=/opt/halyard-root/ext/kelbrook-local-launcher\n"
                "config-file=" +
                path("launcher.local.conf") + "\n");
  EXPECT_EQ(readFile(path("launcher.local.conf")),
            "\ncellwarden-path=/opt/halyard-root/ext/cellwarden\nscratch-path=/var/lib/launcher-scratch/Local\n"
            "secure-cookie-key-file=" +
                cookie + "\n");
  const Owner secret{0600, nobody_.uid, nobody_.gid};
  for (std::string_view name : {"kelbrook-halyard-launcher.key", "kelbrook-halyard-launcher.cert",
                                "kelbrook-halyard-launcher.ca", "secure-cookie-key"}) {
    EXPECT_EQ(ownerOf(path(name)), secret) << name;
  }
  const std::string key = readFile(cookie);
  // regex_match must cover the whole text, so a trailing newline in the key file would fail. The
  // fixed 4 and the [89ab] are the version and variant digits of a random UUID.
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << key;

  // A second start keeps the key's text and resets only its owner and mode.
  ASSERT_EQ(::chown(cookie.c_str(), 0, 0), 0);
  // Together with the chown above, this moves the key away from its expected state; without it the
  // second run could leave the file untouched and still pass.
  ASSERT_EQ(::chmod(cookie.c_str(), 0644), 0);
  auto again = createLocalLauncherConfigurationFiles(l_, root_, "launcher-host");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(readFile(cookie), key);
  EXPECT_EQ(ownerOf(cookie), secret);
}

TEST_F(LauncherFiles, KubernetesPluginFileIsTheLauncherAccountsAndWritesExpiryInShortestForm) {
  // The token is what makes the plug-in file a secret, hence the 0600 mode and the launcher
  // account as owner below, where launcher.local.conf is 0644 and root's.
  l_.KubernetesAuthToken = "token-123";
  l_.KubernetesCACertificateData = "LS0tLS1CRUdJTg==";
  auto made = createKubernetesLauncherConfigurationFiles(l_, root_, "launcher-host");
  ASSERT_TRUE(made) << made.error().Message();
  const std::string plugin = path("launcher.kubernetes.conf");
  // No api-url line for the empty URL, no section line, no cookie line.
  EXPECT_EQ(readFile(plugin),
            "\nserver-user=nobody\nscratch-path=/var/lib/launcher-scratch/Kubernetes\n"
            "profile-config=/etc/launcher/profiles.conf\nauth-token=token-123\nkubernetes-namespace=halyard-ns\n"
            "verify-ssl-certs=1\ncertificate-authority=LS0tLS1CRUdJTg==\nuse-templating=0\njob-expiry-hours=0.25\n");
  EXPECT_EQ(ownerOf(plugin), (Owner{0600, nobody_.uid, nobody_.gid}));
  // A search for the [cluster] section is enough here, since the [server] section does not depend
  // on the plug-in and is compared in full by the local tests.
  EXPECT_NE(readFile(path("launcher.conf"))
                .find("[cluster]\nname=Kubernetes\ntype=kubernetes\nexe=/opt/halyard-root/ext/kelbrook-kubernetes-launcher\n"
                      "config-file=" + plugin + "\n"),
            std::string::npos);

  // The cases sit around the switch to an exponent: 123456 stays plain while 1000000 becomes
  // 1e+06, and 0.00001 becomes 1e-05 with a two-digit exponent.
  const std::pair<double, std::string> expiries[] = {
      {0, "0"}, {0.25, "0.25"}, {48, "48"}, {1000000, "1e+06"}, {123456, "123456"}, {0.00001, "1e-05"}};
  for (const auto& [hours, want] : expiries) {
    SCOPED_TRACE(want);
    EXPECT_EQ(formatJobExpiryHours(hours), want);
  }
}

// The level and format are matched by exact spelling before being lower-cased: DEBUG without the
// debug region gives info, but debug passes through; TEXT gives pretty, but text stays text.
// STDOUT is written as stderr.
TEST_F(LauncherFiles, LoggingValuesPassDebugOnlyForTheLauncherRegionAndWriteLowerCase) {
  struct Case {
    std::string level;
    bool debug;
    std::string output, format, want;
  } cases[] = {
      {"DEBUG", false, "FILE", "TEXT", "\n[*]\nlog-level=info\nlogger-type=file\nlog-message-format=pretty\n"},
      {"DEBUG", true, "FILE", "TEXT", "\n[*]\nlog-level=debug\nlogger-type=file\nlog-message-format=pretty\n"},
      {"TRACE", false, "STDERR", "JSON", "\n[*]\nlog-level=info\nlogger-type=stderr\nlog-message-format=json\n"},
      {"debug", false, "STDOUT", "text", "\n[*]\nlog-level=debug\nlogger-type=stderr\nlog-message-format=text\n"},
      {"WARN", false, "STDOUT", "LOGFMT", "\n[*]\nlog-level=warn\nlogger-type=stderr\nlog-message-format=logfmt\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level + " " + c.output + " " + c.format);
    EXPECT_EQ(newLoggingConfig(c.level, c.debug, c.output, c.format).Render(), c.want);
  }

  // Takes the whole way from parsed service log settings to the file. The info and pretty it
  // expects show that the parsed values reach the mapping in upper case.
  config::LoggingConfig logging;
  logging.ServiceLog = "STDOUT";
  ASSERT_TRUE(logging.ServiceLogLevel.UnmarshalText("DEBUG"));
  ASSERT_TRUE(logging.ServiceLogFormat.UnmarshalText("TEXT"));
  auto written = createLoggingConfigurationFile(logging, false, l_);
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_EQ(written->second, path("logging.conf"));
  EXPECT_EQ(readFile(path("logging.conf")), "\n[*]\nlog-level=info\nlogger-type=stderr\nlog-message-format=pretty\n");
  EXPECT_EQ(ownerOf(path("logging.conf")), (Owner{0644, 0, 0}));
}

// 2500 ms giving 3 rules out rounding halves to even, which would give 2, and -1500 ms giving -2
// rules out rounding halves upwards, which would give -1.
TEST_F(LauncherFiles, HeartbeatSecondsRoundHalvesAwayFromZero) {
  const std::pair<std::optional<Duration>, std::string> cases[] = {
      {std::nullopt, ""},    {Duration(0s), "0"},      {Duration(1500ms), "2"}, {Duration(1499ms), "1"},
      {Duration(2500ms), "3"}, {Duration(-1500ms), "-2"}, {Duration(90s), "90"},
  };
  for (const auto& [d, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(durationToSeconds(d), want);
  }
}

// The User value would otherwise end its own line and add an authorization-enabled line. The token
// is built with an explicit length of 3, because a plain literal would stop at the NUL and leave a
// valid "a". A break at the very end, as in Group, is refused too.
TEST_F(LauncherFiles, ValueWithALineBreakIsRefusedNamingTheSetting) {
  struct Case {
    std::string name;
    std::function<void(config::LauncherConfig&)> set;
  } cases[] = {
      {"Launcher.User", [](config::LauncherConfig& l) { l.User = "nobody\nauthorization-enabled=0"; }},
      {"Launcher.ScratchPath", [](config::LauncherConfig& l) { l.ScratchPath = "/tmp/x\rauthorization-enabled=0"; }},
      {"Launcher.KubernetesAuthToken", [](config::LauncherConfig& l) { l.KubernetesAuthToken = std::string("a\0b", 3); }},
      {"Launcher.Group", [](config::LauncherConfig& l) { l.Group = "g\n"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::LauncherConfig l = l_;
    c.set(l);
    Status st = CheckVerbatimValues(l, root_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.name + " must not hold a line break or NUL character");
  }
  // The unchanged baseline passes, so the refusals above come from the altered setting. The root
  // is checked as well, since it becomes part of the exe and cellwarden-path lines.
  EXPECT_TRUE(CheckVerbatimValues(l_, root_));
  EXPECT_FALSE(CheckVerbatimValues(l_, "/opt/x\ny"));
}

// The plug-in's own refusal, made before the launcher starts and naming
// the setting; the scheme compares without case.
TEST_F(LauncherFiles, APlainHttpKubernetesURLToAnotherHostCarriesNoToken) {
  // Refusal takes three things together: plain http, a host that is not loopback, and a token. The
  // accepted rows each lack at least one of them.
  const struct {
    std::string url, token;
    bool refused;
  } cases[] = {
      {"HTTPS://cluster.example:6443", "tok", false},
      {"https://cluster.example:6443", "tok", false},
      {"http://127.0.0.1:8001", "tok", false},
      {"http://cluster.example:6443", "", false},
      {"http://cluster.example:6443", "tok", true},
      {"HTTP://10.0.0.5:8080", "tok", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    config::LauncherConfig l = l_;
    l.Kubernetes = true;
    l.KubernetesAPIURL = c.url;
    l.KubernetesAuthToken = c.token;
    Status st = CheckKubernetesAPIURL(l);
    ASSERT_EQ(!st, c.refused);
    if (c.refused) {
      // The message repeats the URL as it was set, so the upper-case HTTP of the last case is kept
      // even though the scheme is compared without case.
      EXPECT_EQ(st.error().Message(), "Launcher.KubernetesAPIURL " + c.url +
                                          " must use https to carry Launcher.KubernetesAuthToken, or name a loopback "
                                          "address");
    }
  }
}

TEST_F(LauncherFiles, SecuringWithoutADirectoryFailsAndWritesNothing) {
  l_.SecureLauncher = true;
  // The values follow the field order of ServerSettings: root, scratch path, port, user, group,
  // unprivileged, and an empty heartbeat, which writes no line.
  auto c = NewLocalLauncherConfiguration({root_, "/s", "5559", "nobody", "nogroup", "1", ""});
  // Either flag alone is enough to need a directory.
  for (const auto& [ssl, cookie] : {std::pair{true, false}, std::pair{false, true}}) {
    Status st = c.SecureLauncher(ssl, cookie, "", "launcher-host");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "Securing the launcher in any way requires a directory to put related files in.");
  }
  // The refused calls must leave authorization off, so the configuration is not left half secured.
  EXPECT_EQ(c.Launcher.Server.AuthorizationEnabled, "0");
  EXPECT_TRUE(fs::is_empty(dir_));
}

// The directory belongs to the launcher's account: a link it plants in
// place of a file must neither be written through nor have its target
// handed over (the cookie key is adopted and given to that account).
TEST_F(LauncherFiles, PlantedLinkInPlaceOfAFileFailsNamingItAndLeavesItsTargetAlone) {
  l_.SecureLauncher = true;
  // The target lies in the same directory because a hard link cannot cross file systems, and
  // TearDown then removes it too.
  const std::string victim = dir_ + "/shadow";
  for (std::string_view name : {"secure-cookie-key", "launcher.local.conf", "launcher.conf", "logging.conf"}) {
    for (bool hard : {false, true}) {
      SCOPED_TRACE(std::string(name) + (hard ? " hard link" : " symbolic link"));
      // The temporary stream closes at the end of the statement, so the text is on file before the
      // mode is set. Mode 0640 differs from both 0600 and 0644, so any mode applied through the
      // link would show.
      std::ofstream(victim, std::ios::trunc) << "root:secret:";
      ::chmod(victim.c_str(), 0640);
      const std::string planted = path(name);
      // Creating a link fails when the name exists, and earlier rounds may have left a real file
      // there. Removing a name that does not exist is not an error.
      fs::remove(planted);
      if (hard) {
        // To lstat a hard link is a regular file, so looking for symbolic links alone would miss
        // it. Both names share one inode, so a changed owner, mode or text would be seen on the
        // victim.
        fs::create_hard_link(victim, planted);
      } else {
        fs::create_symlink(victim, planted);
      }
      std::optional<Error> err;
      // logging.conf has its own creating function; the other three names are all written by the
      // local launcher's.
      if (name == "logging.conf") {
        auto r = createLoggingConfigurationFile(config::LoggingConfig{}, false, l_);
        if (!r) err = r.error();
      } else {
        auto r = createLocalLauncherConfigurationFiles(l_, root_, "launcher-host");
        if (!r) err = r.error();
      }
      ASSERT_TRUE(err);
      // The error must name the planted path, which shows that the run stopped at this file and
      // not at another one.
      EXPECT_NE(err->Message().find(planted), std::string::npos) << err->Message();
      EXPECT_EQ(readFile(victim), "root:secret:");
      EXPECT_EQ(ownerOf(victim), (Owner{0640, 0, 0}));
      // One run writes several of these files, so a link left behind would stop the next name's
      // run at the wrong file. This removes the link and not its target.
      fs::remove(planted);
    }
  }
}

}  // namespace
}  // namespace halyard::launcher_manager
