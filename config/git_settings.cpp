/*
 * Decides whether git can be used and hands out credentials for repository URLs. Resolution finds
 * the executable, asks it for its version through the execer interface, compares that with the
 * configured minimum and then checks the credentials, storing their hosts in lower case. Later
 * lookups compare hosts exactly and therefore depend on that pass having run. Git.Available holds
 * the outcome: it is false when git is disabled, when resolution fails, and also when git works
 * but is too old to be pinned to a checked address.
 */
#include "config/git_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <set>

#include "config/configuration.h"
#include "config/resolve_steps.h"
#include "util/file_info.h"
#include "util/spawn.h"
#include "util/fmt.h"
#include "util/text_helpers.h"
#include "util/url.h"
#include "util/version.h"
#include "zqlog/logger.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace halyard::config {

namespace {

class sysOutputter final : public outputter {
 public:
  sysOutputter(std::string program, std::vector<std::string> args) : program_(std::move(program)), args_(std::move(args)) {}

  // Runs the program and collects its standard output through a pipe. The lookup comes first, so a
  // missing program returns before any descriptor is opened. On a non-zero exit the collected
  // output is dropped and the error returned.
  Result<std::string> Output() override {
    HY_TRY_ASSIGN(std::string path, util::LookPath(program_));
    int fds[2];
    // Close-on-exec keeps both ends out of other children started at the same time. A stray copy
    // of the write end would hold the read loop open after this child has exited.
    if (::pipe2(fds, O_CLOEXEC) != 0) return Unexpected(Errorf("pipe: %s", std::strerror(errno)));
    util::Command cmd;
    cmd.path = path;
    // The first argument is the name as given, while cmd.path is the file that the lookup found.
    cmd.args.push_back(program_);
    cmd.args.insert(cmd.args.end(), args_.begin(), args_.end());
    // HALYARD_ variables can carry the server's secrets; git needs none of them.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    cmd.env = util::RemoveHalyardEnvVars(env);
    util::SpawnFiles files;
    files.stdout_fd = fds[1];
    auto pid = util::Spawn(cmd, files);
    ::close(fds[1]);
    if (!pid) {
      ::close(fds[0]);
      return Unexpected(pid.error());
    }

    std::string out;
    char buf[4096];
    // Ends at end of file, which can arrive because the parent closed its own write end right
    // after the spawn. With that end still open, read would block for good.
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      // A signal that interrupts the read is not the end of the output.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);

    // Waiting comes after reading to the end: a child that filled the pipe would block on its
    // write and not exit, and both sides would hang.
    if (Status st = util::Wait(*pid); !st) return Unexpected(st.error());
    return out;
  }

 private:
  std::string program_;
  std::vector<std::string> args_;
};

class sysExecer final : public execer {
 public:
  // Starts nothing; lookup, spawn and wait all happen in Output.
  std::unique_ptr<outputter> Command(std::string program, std::vector<std::string> args) const override {
    return std::make_unique<sysOutputter>(std::move(program), std::move(args));
  }
  Result<std::string> LookPath(std::string_view program) const override { return util::LookPath(program); }
};

bool isHostLabelChar(char ch) {
  // Plain ASCII ranges, so the answer does not depend on the locale. An underscore is refused.
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-';
}

// Walks the labels between dots; each needs 1 to 63 characters. "a..b" fails on its empty second
// label, and so do an empty name and one ending in a dot.
bool isHostName(std::string_view host) {
  size_t start = 0;
  for (;;) {
    size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63) return false;
    for (char ch : label) {
      if (!isHostLabelChar(ch)) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char.
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// At most n pieces; the last keeps the remaining separators.
std::vector<std::string> splitN(std::string_view s, char sep, size_t n) {
  std::vector<std::string> parts;
  // Stops with room for one more piece, which takes the rest. With n = 4, "git version 2.39.5
  // (Apple Git-143)" gives "git", "version", "2.39.5" and "(Apple Git-143)".
  while (parts.size() + 1 < n) {
    size_t i = s.find(sep);
    if (i == std::string_view::npos) break;
    parts.emplace_back(s.substr(0, i));
    s = s.substr(i + 1);
  }
  parts.emplace_back(s);
  return parts;
}

// Stops at the first bad entry. Hosts are written back in lower case along the way, which is why
// the configuration is not const.
Status checkCredentials(Configuration& c) {
  std::set<std::string> hosts;
  for (auto& [name, cred] : c.GitCredential) {
    // The label brings its own leading space, so an unnamed entry reads "Invalid GitCredential."
    // without a gap.
    const std::string label = name.empty() ? "" : " '" + name + "'";
    if (cred.Host.empty()) return Unexpected(Errorf("Invalid GitCredential%s. Host must be provided.", label));
    if (auto st = validateHostPort(cred.Host); !st) {
      return Unexpected(Errorf("Invalid GitCredential%s. Host '%s' is not valid: %w", label, cred.Host, st.error()));
    }
    std::string host = lower(cred.Host);
    // Compared in lower case and with the port, so "Git.Example.com" and "git.example.COM" collide
    // but "h" and "h:8443" do not. cred.Host is replaced after this check, so the message still
    // shows the spelling from the configuration.
    if (!hosts.insert(host).second) {
      return Unexpected(Errorf("Invalid GitCredential%s. Duplicate Host '%s'. Hosts must be unique across GitCredentials",
                               label, cred.Host));
    }
    cred.Host = host;
    if (!cred.Password.IsSet()) return Unexpected(Errorf("Invalid GitCredential%s. Password must be provided.", label));
    if (cred.Username.empty()) return Unexpected(Errorf("Invalid GitCredential%s. Username must be provided.", label));
    const std::string& protocol = cred.Protocol.String();
    if (protocol != "http" && protocol != "https") {
      return Unexpected(Errorf("Invalid GitCredential%s. Only 'http' and 'https' protocols are supported", label));
    }
  }
  return Ok();
}

// Expects Git.Available to be true on entry and turns it off itself just for a version that cannot
// be pinned; on an error the caller does so.
Status resolveGit(Configuration& c, const execer& exe) {
  auto& logger = *c.Logger();
  auto& g = c.Git;
  if (g.Executable.empty()) {
    HY_TRY_ASSIGN(g.Executable, exe.LookPath("git"));
  }
  if (g.MinVersion.empty()) {
    logger.Infof("Detected empty Git.MinVersion value, setting to %v", "1.7.12");
    g.MinVersion = "1.7.12";
  }
  logger.Infof("Git.MinVersion is %s", g.MinVersion);
  // Parsed before git is run, so an unreadable minimum is reported whatever git would have
  // answered.
  HY_TRY_ASSIGN(util::Version minimum, util::NewVersion(g.MinVersion));

  HY_TRY_ASSIGN(std::string output, exe.Command(g.Executable, {"--version"})->Output());
  std::string_view trimmed = util::TrimSpace(output);
  std::vector<std::string> parts = splitN(trimmed, ' ', 4);
  // The version is the third word; output such as "2.39.5" alone has one piece and is refused.
  if (parts.size() < 3) return Unexpected(Errorf("Unknown git version format: %q", std::string(trimmed)));
  HY_TRY_ASSIGN(util::Version detected, util::NewVersion(parts[2]));
  if (util::CompareVersions(detected, minimum) < 0) {
    return Unexpected(Errorf("Detected git version %q below minimum supported %q", detected.String(), minimum.String()));
  }
  logger.Infof("Using detected git version %q", detected.String());
  HY_TRY(checkCredentials(c));
  // Older git cannot be held to the address the server checked, so a name
  // could be resolved anew to an internal host.
  HY_TRY_ASSIGN(util::Version pinnable, util::NewVersion("2.37.0"));
  // Unlike a version below the minimum, this is no error. With 2.36.9 and a minimum of 1.7.12 the
  // step succeeds, logs a warning and leaves git off.
  if (util::CompareVersions(detected, pinnable) < 0) {
    logger.Warnf("Git version %q cannot be pinned to a checked address (2.37 or later is needed); git-backed content "
                 "is off",
                 detected.String());
    c.Git.Available = false;
  }
  return Ok();
}

// Returns the first match, which is enough because checkCredentials refuses duplicate hosts. The
// port is part of the comparison, and the URL's host is not lowered here.
std::pair<GitCredential, bool> findCredential(const Configuration& c, std::string_view repositoryURL, bool matchProtocol) {
  auto u = util::ParseURL(repositoryURL);
  if (!u) return {GitCredential{}, false};
  for (const auto& [name, cred] : c.GitCredential) {
    if (cred.Host != u->Host) continue;
    const std::string& protocol = cred.Protocol.String();
    if (matchProtocol) {
      // Without matchProtocol, an https URL takes a credential of either protocol, while an http
      // URL takes one for http alone. Other schemes get nothing.
      if (protocol != u->Scheme) continue;
    } else if (u->Scheme != "https" && !(u->Scheme == "http" && protocol == "http")) {
      continue;
    }
    return {cred, true};
  }
  return {GitCredential{}, false};
}

}  // namespace

std::shared_ptr<execer> NewSysExecer() { return std::make_shared<sysExecer>(); }

Status validateHostPort(std::string_view hostPort) {
  // Splits at the first colon, so in "h:1:2" the port is "1:2" and fails as a number.
  size_t colon = hostPort.find(':');
  std::string_view host = hostPort.substr(0, colon);
  if (host.empty()) return Unexpected(errors::New("name cannot be empty"));
  if (!isHostName(host)) return Unexpected(Errorf("does not appear to be a host name: '%s'", std::string(host)));
  if (colon == std::string_view::npos) return Ok();
  std::string_view port = hostPort.substr(colon + 1);
  if (port.empty()) return Unexpected(errors::New("when provided, port cannot be empty"));
  std::string_view digits = port;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be consumed: for "1:2" parsing stops after the 1, which counts as invalid
  // syntax. "Out of range" here means too large for 64 bits; 65536 parses and is refused by the
  // port range below.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return Unexpected(Errorf("port must be number: %w", errors::New(Sprintf("parsing %q: %s", std::string(port), why))));
  }
  if (port.front() == '-') value = -value;
  if (value < 1 || value > 65535) return Unexpected(Errorf("invalid port value: '%d'", value));
  return Ok();
}

Status resolveGitSettings(Configuration& c, const execer& exe) {
  // Overwrites any earlier value before the steps run, so a repeated resolution starts afresh.
  c.Git.Available = c.Git.Enabled;
  if (!c.Git.Enabled) return Ok();
  Status st = resolveGit(c, exe);
  if (!st) c.Git.Available = false;
  return st;
}

std::pair<GitCredential, bool> GetGitCredential(const Configuration& c, std::string_view repositoryURL) {
  return findCredential(c, repositoryURL, true);
}

std::pair<GitCredential, bool> GetGitCredentialMatchingHost(const Configuration& c, std::string_view repositoryURL) {
  return findCredential(c, repositoryURL, false);
}

}  // namespace halyard::config
