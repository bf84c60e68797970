/*
 * Decides which accounts and groups the server, its builds and its content use, and checks them
 * against the system's user and group databases. The resolution steps share the account found once
 * by LookupCurrentAccount, fill empty settings from others already settled, write the names back
 * into the record and stop at the first violation. resolveRunAs has to come before the launcher
 * and metrics steps, because both fall back to Applications.RunAs. A server running as root may
 * name other accounts; without root the settings must mirror its own account, and features that
 * need root are switched off or refused.
 */
#include "config/runas.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "config/configuration.h"
#include "config/execution.h"
#include "config/resolve_steps.h"
#include "project/project.h"
#include "util/file_info.h"
#include "util/fmt.h"
#include "util/ownership.h"
#include "util/text_helpers.h"
#include "zqlog/logger.h"

namespace halyard::config {

namespace {

// The reentrant lookups want a caller buffer; grow it on ERANGE.
template <class Rec, class Fn>
Result<bool> lookup(Rec& rec, std::vector<char>& buf, Fn&& call) {
  // The strings of the filled record point into buf, so the caller owns the buffer and must keep
  // it until it has copied them.
  buf.resize(1024);
  for (;;) {
    Rec* out = nullptr;
    int rc = call(&rec, buf.data(), buf.size(), &out);
    // A signal interrupted the call; nothing is wrong with the buffer, so it is tried again at the
    // same size.
    if (rc == EINTR) continue;
    // Doubling from 1024 stops at 1 MiB, after ten steps. A record that still does not fit is
    // reported as an ERANGE error instead of growing the buffer without end.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // Systems differ in how they report a name or id that does not exist; these codes count as not
    // found. Other codes mean that the database itself could not be read. The code is the return
    // value, not errno.
    if (rc != 0 && rc != ENOENT && rc != ESRCH && rc != EBADF && rc != EPERM) {
      return Unexpected(errors::New(std::strerror(rc)));
    }
    // A call can succeed without a match and then leaves out null, so false means not found and an
    // error means the lookup failed.
    return out != nullptr;
  }
}

// Copies the strings out before the lookup buffer goes away and turns the ids into decimal text.
// Of the comment field only the part before the first comma is kept: "Web Server,Room 5" becomes
// "Web Server". Null fields become empty strings.
UserRecord fromPasswd(const passwd& pw) {
  std::string gecos = pw.pw_gecos ? pw.pw_gecos : "";
  if (auto comma = gecos.find(','); comma != std::string::npos) gecos.resize(comma);
  return UserRecord{pw.pw_name, std::to_string(pw.pw_uid), std::to_string(pw.pw_gid), gecos,
                    pw.pw_dir ? pw.pw_dir : ""};
}

Result<UserRecord> lookupUid(uid_t uid) {
  passwd pw{};
  std::vector<char> buf;
  auto found = lookup(pw, buf, [&](passwd* p, char* b, size_t n, passwd** out) {
    return ::getpwuid_r(uid, p, b, n, out);
  });
  // A failed lookup keeps its cause, while an id without an account has a message of its own; the
  // other lookups below make the same distinction.
  if (!found) return Unexpected(Errorf("user: lookup userid %d: %w", uid, found.error()));
  if (!*found) return Unexpected(Errorf("user: unknown userid %d", uid));
  return fromPasswd(pw);
}

// Accepts a whole decimal number from 0 to 4294967295. An empty text, "-1", "12x" with its unread
// rest, and 4294967296, which overflows, all give no value.
std::optional<uint32_t> parseId(std::string_view s) {
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The membership test shared by every rule: a failed test and a missing
// membership have their own messages.
Status requireMember(std::string_view user, std::string_view group, const std::string& failedFmt,
                     const std::string& notMemberFmt) {
  // The message formats must match the arguments: failedFmt takes the user, the group and the
  // error, in that order, and notMemberFmt takes the user and the group.
  auto member = util::CheckGroupMembership(user, group);
  if (!member) return Unexpected(Errorf(failedFmt, user, group, member.error()));
  if (!*member) return Unexpected(Errorf(notMemberFmt, user, group));
  return Ok();
}

// The engine runs content as itself, so configured names are overwritten with those of the
// process. Root is refused before the record is touched.
Status resolveRunAsEngine(Configuration& c, const CurrentAccount& current) {
  auto& logger = *c.Logger();
  if (isRoot(current.User)) {
    return Unexpected(Errorf("Cannot run as administrative user %s", current.User.Username));
  }
  c.Applications.RunAs = current.User.Username;
  logger.Infof("Using username: %s", c.Applications.RunAs);
  c.Applications.SharedRunAsUnixGroup = current.Group.Name;
  logger.Infof("Using group: %s", c.Applications.SharedRunAsUnixGroup);
  return Ok();
}

// Expects Applications.RunAs and SharedRunAsUnixGroup to be filled and checked already, since they
// are the defaults for the build group and the content account. Sharing an account or group only
// draws a warning; a missing one, or a missing membership, is an error.
Status resolveUnmounted(Configuration& c, bool root) {
  auto& logger = *c.Logger();
  auto& a = c.Applications;
  if (!root) return Unexpected(errors::New("Halyard must run as an administrative user to use Applications.UnmountedExecution"));

  if (a.BuildRunAsUnixGroup.empty()) a.BuildRunAsUnixGroup = a.SharedRunAsUnixGroup;
  // Compared after the default is filled in, so an empty setting and one explicitly set to the
  // shared group are both warned about.
  if (a.BuildRunAsUnixGroup == a.SharedRunAsUnixGroup) {
    logger.Warnf("Using the Applications.SharedRunAsUnixGroup group as Applications.BuildRunAsUnixGroup reduces process isolation");
  }
  logger.Infof("Using Applications.BuildRunAsUnixGroup: %s", a.BuildRunAsUnixGroup);
  // Only existence matters here, so that an unknown group is reported as such and not as a failed
  // membership test.
  if (auto g = LookupGroup(a.BuildRunAsUnixGroup); !g) {
    return Unexpected(Errorf("Cannot verify the Applications.BuildRunAsUnixGroup group '%s': %w", a.BuildRunAsUnixGroup, g.error()));
  }
  HY_TRY(requireMember(a.RunAs, a.BuildRunAsUnixGroup,
                       "Cannot verify the Applications.RunAs user '%s' is a member of Applications.BuildRunAsUnixGroup '%s': %w",
                       "The Applications.RunAs Unix user '%s' is not a member of the Applications.BuildRunAsUnixGroup Unix group '%s'"));

  if (a.ContentRunAs.empty()) a.ContentRunAs = a.RunAs;
  if (a.ContentRunAs == a.RunAs) {
    logger.Warnf("Using Applications.RunAs user as Applications.ContentRunAs reduces process isolation");
  }
  logger.Infof("Using Applications.ContentRunAs: %s", a.ContentRunAs);
  // The default cannot trigger this, because the caller has already refused root as
  // Applications.RunAs; only a configured value can.
  if (a.ContentRunAs == "root") return Unexpected(errors::New("Applications.ContentRunAs cannot be an administrative user"));

  auto content = LookupUser(a.ContentRunAs);
  if (!content) return Unexpected(Errorf("Cannot verify the Applications.ContentRunAs user '%s': %w", a.ContentRunAs, content.error()));
  // The account record holds just the number of its primary group, while the settings compared
  // below are names.
  auto contentGroup = LookupGroupId(content->Gid);
  if (!contentGroup) {
    return Unexpected(Errorf("Cannot lookup the primary group of the Applications.ContentRunAs user (gid: %s): %w", content->Gid,
                             contentGroup.error()));
  }
  if (contentGroup->Name == a.SharedRunAsUnixGroup) {
    logger.Warnf("The Applications.ContentRunAs user (%s) has the Applications.SharedRunAsUnixGroup group (%s) as its primary group, which reduces process isolation",
                 a.ContentRunAs, contentGroup->Name);
  }
  // Not an alternative to the check above: when the build group defaulted to the shared group and
  // is also the content user's primary group, both warnings are logged.
  if (contentGroup->Name == a.BuildRunAsUnixGroup) {
    logger.Warnf("The Applications.ContentRunAs user (%s) has the Applications.BuildRunAsUnixGroup group (%s) as its primary group, which reduces process isolation",
                 a.ContentRunAs, contentGroup->Name);
  }
  // Membership is the unwanted outcome here, so requireMember does not fit: a yes only warns, but
  // a test that cannot be carried out still stops resolution.
  auto shares = util::CheckGroupMembership(a.RunAs, contentGroup->Name);
  if (!shares) {
    return Unexpected(Errorf("Cannot check if the Applications.RunAs user '%s' is a member of the primary group of the Applications.ContentRunAs user '%s' (group '%s'): %w",
                             a.RunAs, a.ContentRunAs, contentGroup->Name, shares.error()));
  }
  if (*shares) {
    logger.Warnf("The Applications.RunAs user (%s) is a member of the primary group of the Applications.ContentRunAs user (%s, group %s), which reduces process isolation",
                 a.RunAs, a.ContentRunAs, contentGroup->Name);
  }
  // Also applied when ContentRunAs was filled from RunAs; a content account of its own must have
  // been added to the shared group beforehand.
  return requireMember(a.ContentRunAs, a.SharedRunAsUnixGroup,
                       "Cannot verify the Applications.ContentRunAs user '%s' is a member of Applications.SharedRunAsUnixGroup '%s': %w",
                       "The Applications.ContentRunAs Unix user '%s' is not a member of the Applications.SharedRunAsUnixGroup Unix group '%s'");
}

}  // namespace

// Held in a variable so that the reading can be replaced; resolveSandboxUserNamespace gets the
// kernel setting through it.
std::function<Result<std::string>(const std::string& path)> osReadFile = util::ReadFile;

// Goes by the account name, like the direct comparisons of the configured names in this file.
bool isRoot(const UserRecord& u) { return u.Username == "root"; }

// Not running as root is only a warning, since resolveRunAs accepts such a server with
// restrictions.
void logCurrentUser(zqlog::Logger& logger, const UserRecord& u) {
  if (isRoot(u)) {
    logger.Infof("Running as: %s", u.Username);
  } else {
    logger.Warnf("Warning: Running as: %s; Halyard must run as a privileged user (root) in most installations",
                 u.Username);
  }
}

// Uses the real user id, which for a set-user-ID program is the user who started it and not the
// owner of the program.
Result<UserRecord> LookupCurrentUser() { return lookupUid(::getuid()); }

// The group is the primary group from the account's record, not the group id of the process, so a
// group switched to before the start does not show here.
Result<CurrentAccount> LookupCurrentAccount() {
  HY_TRY_ASSIGN(UserRecord user, LookupCurrentUser());
  HY_TRY_ASSIGN(GroupRecord group, LookupGroupId(user.Gid));
  return CurrentAccount{std::move(user), std::move(group)};
}

Result<UserRecord> LookupUser(std::string_view name) {
  // A string_view need not end in a null byte, which the C function requires.
  std::string n(name);
  passwd pw{};
  std::vector<char> buf;
  auto found = lookup(pw, buf, [&](passwd* p, char* b, size_t sz, passwd** out) {
    return ::getpwnam_r(n.c_str(), p, b, sz, out);
  });
  if (!found) return Unexpected(Errorf("user: lookup username %s: %w", n, found.error()));
  if (!*found) return Unexpected(Errorf("user: unknown user %s", n));
  return fromPasswd(pw);
}

Result<GroupRecord> LookupGroup(std::string_view name) {
  std::string n(name);
  group gr{};
  std::vector<char> buf;
  auto found = lookup(gr, buf, [&](group* g, char* b, size_t sz, group** out) {
    return ::getgrnam_r(n.c_str(), g, b, sz, out);
  });
  if (!found) return Unexpected(Errorf("group: lookup groupname %s: %w", n, found.error()));
  if (!*found) return Unexpected(Errorf("group: unknown group %s", n));
  // The texts are copied while buf still exists. The member list is left out, so membership has to
  // be tested separately.
  return GroupRecord{gr.gr_name, std::to_string(gr.gr_gid)};
}

Result<GroupRecord> LookupGroupId(std::string_view gid) {
  // Text that is not a number is reported like an unknown id: "abc" gives "group: unknown groupid
  // abc".
  auto id = parseId(gid);
  if (!id) return Unexpected(Errorf("group: unknown groupid %s", gid));
  group gr{};
  std::vector<char> buf;
  auto found = lookup(gr, buf, [&](group* g, char* b, size_t sz, group** out) {
    return ::getgrgid_r(static_cast<gid_t>(*id), g, b, sz, out);
  });
  if (!found) return Unexpected(Errorf("group: lookup groupid %s: %w", gid, found.error()));
  if (!*found) return Unexpected(Errorf("group: unknown groupid %s", gid));
  return GroupRecord{gr.gr_name, std::to_string(gr.gr_gid)};
}

// Settles the account first, then the shared group, then unmounted execution, and last the
// features that need root. Later parts use names filled in by earlier ones, so the order cannot be
// changed freely. On an error the record may already hold some of the new values.
Status resolveRunAs(Configuration& c, const CurrentAccount& current) {
  if (project::EngineEdition()) return resolveRunAsEngine(c, current);
  auto& logger = *c.Logger();
  auto& a = c.Applications;

  // The entry point has already logged the current user (LogCurrentUser).
  const bool root = isRoot(current.User);

  if (a.RunAs.empty()) return Unexpected(errors::New("The Applications.RunAs property must be defined."));
  logger.Infof("Using Applications.RunAs: %s", a.RunAs);
  if (a.RunAs == "root") return Unexpected(errors::New("Applications.RunAs cannot be an administrative user"));
  // A process without root cannot switch to another account, so the setting may only name the one
  // it already has.
  if (!root && a.RunAs != current.User.Username) {
    return Unexpected(Errorf("Applications.RunAs must mirror the current user %s when a non-administrative user runs the Halyard server",
                             current.User.Username));
  }
  auto runAs = LookupUser(a.RunAs);
  if (!runAs) return Unexpected(Errorf("Cannot verify the Applications.RunAs user '%s': %w", a.RunAs, runAs.error()));

  // An empty setting takes the primary group of RunAs: with gid 998 belonging to a group web, the
  // name stored is web.
  if (a.SharedRunAsUnixGroup.empty()) {
    auto primary = LookupGroupId(runAs->Gid);
    if (!primary) {
      return Unexpected(Errorf("Cannot lookup the primary group of the Applications.RunAs user (gid: %s): %w", runAs->Gid,
                               primary.error()));
    }
    a.SharedRunAsUnixGroup = primary->Name;
  }
  logger.Infof("Using Applications.SharedRunAsUnixGroup: %s", a.SharedRunAsUnixGroup);

  // Looked up even when the name was just derived, because the numeric id is needed as well.
  auto shared = LookupGroup(a.SharedRunAsUnixGroup);
  if (!shared) {
    return Unexpected(Errorf("Cannot verify the Applications.SharedRunAsUnixGroup group '%s': %w", a.SharedRunAsUnixGroup,
                             shared.error()));
  }
  auto gid = parseId(shared->Gid);
  // The id is stored as a signed 32-bit number. 2147483647 is the highest accepted; 2147483648
  // still passes parseId but would turn negative in the cast, so it is refused.
  if (!gid || *gid > static_cast<uint32_t>(INT32_MAX)) {
    return Unexpected(Errorf("Cannot convert the Applications.SharedRunAsUnixGroup GID (%s) to an integer: %w", shared->Gid,
                             errors::New("value out of range")));
  }
  a.sharedRunAsUnixGroupId = static_cast<int32_t>(*gid);

  if (!root && a.SharedRunAsUnixGroup != current.Group.Name) {
    return Unexpected(Errorf("Applications.SharedRunAsUnixGroup must mirror the primary group %s of the current user %s when a non-administrative user runs the Halyard server",
                             current.Group.Name, current.User.Username));
  }
  // Looked up again: the group database may have changed under a slow check.
  if (auto again = LookupGroup(a.SharedRunAsUnixGroup); !again) {
    return Unexpected(Errorf("Cannot verify the Applications.SharedRunAsUnixGroup group '%s': %w", a.SharedRunAsUnixGroup,
                             again.error()));
  }
  HY_TRY(requireMember(a.RunAs, a.SharedRunAsUnixGroup,
                       "Cannot verify the Applications.RunAs user '%s' is a member of Applications.SharedRunAsUnixGroup '%s': %w",
                       "The Applications.RunAs Unix user '%s' is not a member of the Applications.SharedRunAsUnixGroup Unix group '%s'"));

  // Comes before the general checks for a server without root, so such a server with unmounted
  // execution gets the message about that setting.
  if (a.UnmountedExecution) HY_TRY(resolveUnmounted(c, root));

  if (!root) {
    // Without root this feature is simply turned off in the record and start-up goes on, whereas
    // the two checks after it end resolution with an error.
    if (a.RunAsEnabled) {
      logger.Infof("Disabling Applications.RunAsEnabled");
      a.RunAsEnabled = false;
    }
    if (a.RunAsCurrentUser) {
      return Unexpected(errors::New("Halyard must run as an administrative user to use Applications.RunAsCurrentUser"));
    }
    if (c.Authentication.Provider.Name() == "pam") {
      return Unexpected(errors::New("Halyard must run as an administrative user to use the PAM authentication provider"));
    }
  }
  // Stands outside the block above, so it holds for a server running as root too.
  if (c.PAM.ForwardPassword && !a.RunAsCurrentUser) {
    return Unexpected(errors::New("PAM.ForwardPassword requires Applications.RunAsCurrentUser to be enabled."));
  }
  return Ok();
}

Status resolveLauncherUserGroup(Configuration& c, const CurrentAccount& current) {
  auto& l = c.Launcher;
  // A disabled launcher leaves its user and group as configured and unchecked.
  if (!l.Enabled) return Ok();
  const bool root = isRoot(current.User);

  // Relies on resolveRunAs having settled this name.
  if (l.User.empty()) l.User = c.Applications.RunAs;
  if (!root && l.User != current.User.Username) {
    return Unexpected(Errorf("Launcher.User must mirror the current user %s when a non-administrative user runs the Halyard server",
                             current.User.Username));
  }
  // The default follows the launcher's own user, not Applications.SharedRunAsUnixGroup: a
  // different Launcher.User brings its own primary group.
  if (l.Group.empty()) {
    auto user = LookupUser(l.User);
    if (!user) return Unexpected(Errorf("Cannot lookup the Launcher.User '%s': %w", l.User, user.error()));
    auto primary = LookupGroupId(user->Gid);
    if (!primary) return Unexpected(Errorf("Cannot lookup the Launcher.User primary group '%s': %w", user->Gid, primary.error()));
    l.Group = primary->Name;
  }
  // Also tested when the group was derived. Without root the user is already known to be the
  // current one, so the derived group normally matches, and mostly a configured group fails here.
  if (!root && l.Group != current.Group.Name) {
    return Unexpected(Errorf("Launcher.Group must mirror the primary group %s of the current user %s when a non-administrative user runs the Halyard server",
                             current.Group.Name, current.User.Username));
  }
  return requireMember(l.User, l.Group, "Cannot verify the Launcher.User '%s' is a member of Launcher.Group '%s': %w",
                       "The Launcher.User Unix user '%s' is not a member of the Launcher.Group Unix group '%s'");
}

// Needs only an existing account; unlike the launcher step it settles no group and tests no
// membership.
Status resolveMetricsUser(Configuration& c, const CurrentAccount& account) {
  const UserRecord& current = account.User;
  auto& m = c.Metrics;
  if (m.User.empty()) m.User = c.Applications.RunAs;
  if (!isRoot(current) && m.User != current.Username) {
    return Unexpected(Errorf("Metrics.User must mirror the current user %s when a non-administrative user runs the Halyard server",
                             current.Username));
  }
  if (auto u = LookupUser(m.User); !u) {
    return Unexpected(Errorf("Cannot verify the Metrics.User user '%s': %w", m.User, u.error()));
  }
  return Ok();
}

// Tests the reasons in the configuration before the kernel setting. The first that applies
// switches the feature off and returns, so only one reason is logged and the file is not read
// needlessly.
void resolveSandboxUserNamespace(Configuration& c) {
  auto& a = c.Applications;
  if (!a.SandboxUserNamespace) return;
  auto& logger = *c.Logger();
  if (c.IsOffHostExecution()) {
    logger.Infof("Disabling sandbox user namespaces with Kubernetes");
    a.SandboxUserNamespace = false;
    return;
  }
  // Both switches are needed: an enabled launcher that is not local does not turn the feature off
  // at this point.
  if (c.Launcher.Enabled && c.Launcher.Local) {
    logger.Infof("Disabling sandbox user namespaces with local launcher");
    a.SandboxUserNamespace = false;
    return;
  }
  if (a.UnmountedExecution) {
    logger.Infof("Disabling sandbox user namespaces with unmounted execution");
    a.SandboxUserNamespace = false;
    return;
  }
  auto content = osReadFile("/proc/sys/user/max_user_namespaces");
  // A setting that cannot be read counts as no support, so the feature goes off with a warning and
  // start-up continues.
  if (!content) {
    logger.Warnf("Disabling sandbox user namespaces; unable to read configuration: %s", content.error());
    a.SandboxUserNamespace = false;
    return;
  }
  // The kernel ends the value with a line break, so "0\n" would not equal "0" without trimming. A
  // limit such as 15000 leaves the feature on.
  if (util::TrimSpace(*content) == "0") {
    logger.Warnf("Disabling sandbox user namespaces; system support disabled");
    a.SandboxUserNamespace = false;
  }
}

Status resolveRunAsCurrentUserSSO(Configuration& c) {
  if (!c.Applications.RunAsCurrentUser) return Ok();
  const std::string& provider = c.Authentication.Provider.Name();
  // Only these three providers are restricted here; with another one, such as pam, the step has
  // nothing to check.
  if (provider != "ldap" && provider != "saml" && provider != "oauth2") return Ok();
  // The early access switch is tested first, so the conflict with ViewersCanOnlySeeThemselves is
  // reported only once that switch is on.
  if (!c.EarlyAccess.RunAsCurrentUserSSO) {
    return Unexpected(Errorf("Applications.RunAsCurrentUser + %s Authentication is in Early Access. Enable EarlyAccess.RunAsCurrentUserSSO to continue",
                             provider));
  }
  if (c.Authorization.ViewersCanOnlySeeThemselves) {
    return Unexpected(Errorf("Applications.RunAsCurrentUser + %s Authentication is not compatible with Authorization.ViewersCanOnlySeeThemselves",
                             provider));
  }
  return Ok();
}

}  // namespace halyard::config
