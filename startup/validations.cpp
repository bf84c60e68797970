/*
 * Checks the server's setup: whether the runner's account can execute programs in a directory,
 * whether stored groups fit the LDAP mode, which variants still email everyone, and whether the
 * version is in support. The public checks don't depend on each other and work on what the caller
 * passes in. Stray groups and an expired version are only logged, while a directory that fails its
 * trial run is an error. That trial creates a script, runs it, removes it and, on failure, looks
 * for a folder that explains it.
 */
#include "startup/validations.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "auditing/audit.h"
#include "auth/providers/ldap/local_group.h"
#include "store/audit.h"
#include "store/groups.h"
#include "store/variants.h"
#include "util/fmt.h"
#include "versioning/version.h"

namespace halyard::startup {

namespace {

Error errnoError(int err) { return errors::New(std::strerror(err)); }

Error directoryError(commands::CommandRunner& runner, std::string_view setting, const std::string& directory,
                     const std::string& cause, const std::string& output) {
  return errors::New(Sprintf(
      "Unable to run an executable program as '%s' within the %s='%s'; this directory may be mounted 'noexec': %s; "
      "output: %s",
      runner.RunAs(), setting, directory, cause, output));
}

// The validator's path, or the failure; a validator that was created stays
// behind when its mode or contents could not be set.
Result<std::string> createExecutableValidator(zqlog::Logger& logger, const std::string& directory) {
  std::string path = directory + "/executable-validator-XXXXXX";
  // mkstemp fills in the X's in place, so path names the real file from here on. The file starts
  // out accessible to its owner alone, hence the 0755 before another account runs it.
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return Unexpected(errors::New(Sprintf("Unable to create validator in %s: %s", directory, errnoError(errno))));
  Status st = Ok();
  if (::fchmod(fd, 0755) != 0) {
    st = Unexpected(errors::New(Sprintf("Unable to mark validator executable %s: %s", path, errnoError(errno))));
  } else {
    // With nothing after the interpreter line the script exits with 0, so a failed run points at
    // reaching or executing the file.
    static constexpr std::string_view kContent = "#!/bin/sh\n";
    if (::write(fd, kContent.data(), kContent.size()) != static_cast<ssize_t>(kContent.size())) {
      st = Unexpected(errors::New(Sprintf("Unable to write validator contents %s: %s", path, errnoError(errno))));
    }
  }
  // Closed before anyone runs the path, because Linux refuses to execute a file that is open for
  // writing.
  if (::close(fd) != 0) logger.Errorf("Unable to close validator %s: %s", path, errnoError(errno));
  if (!st) return Unexpected(st.error());
  return path;
}

// The first folder from the root down to directory that the account cannot
// enter (no search permission for it), or "" when it can enter them all or
// is unknown. Root enters everything.
std::string unenterableFolder(const std::string& account, const std::string& directory) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwnam_r(account.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return "";
  if (pw.pw_uid == 0) return "";
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // A negative result means that 64 entries were too few; count then holds the number needed for
  // the second call.
  if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) return "";
  }
  groups.resize(static_cast<size_t>(count));
  std::string path;
  size_t at = 0;
  while (at < directory.size()) {
    // For "/srv/data" the prefixes are "/srv", then "/srv/data". Searching from at + 1 steps over
    // the slash that ended the last prefix; from at, the loop would stand still.
    const size_t next = directory.find('/', at + 1);
    path = directory.substr(0, next == std::string::npos ? directory.size() : next);
    at = next == std::string::npos ? directory.size() : next;
    struct stat st{};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Just one permission class applies: owner, else group, else others. With mode 0750 a member
    // of the folder's group passes on 0010, while an account that is neither owner nor member is
    // tested against 0001, and the folder is returned.
    mode_t bit = S_IXOTH;
    if (st.st_uid == pw.pw_uid) {
      bit = S_IXUSR;
    } else if (std::find(groups.begin(), groups.end(), st.st_gid) != groups.end()) {
      bit = S_IXGRP;
    }
    if ((st.st_mode & bit) == 0) return path;
  }
  return "";
}

}  // namespace

// This process creates the file but the runner's account executes it, so the directory must be
// writable for the one and reachable for the other.
Status VerifyExecutableDir(zqlog::Logger& logger, commands::CommandRunner& runner, std::string_view setting,
                           const std::string& directory) {
  auto validator = createExecutableValidator(logger, directory);
  if (!validator) return Unexpected(directoryError(runner, setting, directory, validator.error().Message(), ""));
  commands::RunResult res =
      runner.Run(commands::NewCommand(*validator).WithDescription(Sprintf("Verify %s", setting)));
  if (::unlink(validator->c_str()) != 0) logger.Errorf("Unable to remove validator %s: %s", *validator, errnoError(errno));
  // Folder modes are consulted only after a failed run, to choose the message; they never fail a
  // directory whose run succeeded.
  if (!res.err) {
    // The usual cause off a noexec mount: a checkout or data folder under a
    // home folder that other accounts cannot enter.
    if (const std::string folder = unenterableFolder(runner.RunAs(), directory); !folder.empty()) {
      return Unexpected(errors::New(
          Sprintf("Unable to run an executable program as '%s' within the %s='%s': '%s' cannot enter the folder "
                  "'%s'; give it search permission there or move %s to a folder it can reach",
                  runner.RunAs(), setting, directory, runner.RunAs(), folder, setting)));
    }
    return Unexpected(directoryError(runner, setting, directory,
                                     Sprintf("Unable to run validator: %s", res.err.error().Message()), res.combined));
  }
  return Ok();
}

Status CheckHybridGroupsForLDAP(zqlog::Logger& logger, const config::Configuration& cfg, store::Store& groups) {
  if (cfg.Authentication.Provider.String() != "ldap") return Ok();
  const bool local = auth::providers::ldap::IsLocalGroup(cfg.LDAP);
  // Lists the kind of group the configuration does not use: with local groups configured, remote
  // ones are strays.
  auto stray = local ? store::ListRemoteGroups(groups) : store::ListLocalGroups(groups);
  if (!stray) return Unexpected(stray.error());
  if (!stray->empty()) {
    logger.Warnf(
        "Found %d %s group(s) but server is configured for %s groups. Learn how to resolve mixed group management "
        "states in the CLI Appendix of the Orvane Halyard Admin Guide.",
        static_cast<int64_t>(stray->size()), local ? "remote" : "local", local ? "local" : "remote");
  }
  return Ok();
}

Result<int64_t> ClearEmailAllForVariants(zqlog::Logger& logger, store::Store& db) {
  std::vector<store::Variant> variants;
  HY_TRY(db.Select(variants, "SELECT * FROM variants WHERE email_all IS TRUE"));
  if (!variants.empty()) {
    logger.Infof(
        "Updating %d piece(s) of content by disabling emailing all users because Server.MailAll is disabled; more "
        "information in audit logs",
        static_cast<int64_t>(variants.size()));
  }
  const store::AuditActorSystem checker{"Scheduled email checker"};
  for (store::Variant& v : variants) {
    HY_TRY(db.Exec(db.Rebind("UPDATE variants SET email_all = ? WHERE id = ?"), false, v.Id));
    // Set before the audit call, which gets a pointer to v and so sees the cleared flag.
    v.EmailAll = false;
    auditing::AuditBySystem(db, checker, store::AuditAction::ClearVariantEmailAll, {{"object", &v}}, v.AppId);
  }
  return static_cast<int64_t>(variants.size());
}

Result<ProductSupport> GetProductSupport(std::string_view version, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // "2024.05.0-dev" is parsed as "2024.05.0"; without a hyphen the whole text is kept.
  const std::string_view cut = version.substr(0, version.find('-'));
  auto v = versioning::ParseVersion(cut);
  if (!v) return Unexpected(Errorf("Unable to parse product version: %w", v.error()));
  // Day 0 of month (release + 19) is the last day of month (release + 18).
  const year_month released{year(static_cast<int>(v->Major())), month(1)};
  // For 2024.05 this is January 2024 plus 5 - 1 + 19 = 23 months, so December 2025, and the day
  // before its first is 2025-11-30.
  const year_month end = released + months(v->Minor() - 1 + 19);
  const sys_days endOfSupport = sys_days(end / day(1)) - days(1);
  // now is cut to its UTC day, so the last day counts in full: 2025-11-30 23:59 is still
  // supported, 2025-12-01 00:00 is not.
  return ProductSupport{endOfSupport, floor<days>(now) <= endOfSupport};
}

// An expired version gives a warning and still Ok; only a version that cannot be parsed returns an
// error.
Status ReportProductSupport(zqlog::Logger& logger, std::string_view version, std::chrono::system_clock::time_point now) {
  auto support = GetProductSupport(version, now);
  if (!support) return Unexpected(Errorf("Unable to determine product support: %w", support.error()));
  const std::chrono::year_month_day d{support->endOfSupport};
  const std::string date = Sprintf("%04d-%02d-%02d", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                                   static_cast<unsigned>(d.day()));
  if (support->supported) {
    logger.Infof("Product version v%s end-of-support: %s", version, date);
  } else {
    logger.Warnf("Warning: Product version v%s end-of-support: %s", version, date);
  }
  return Ok();
}

}  // namespace halyard::startup
