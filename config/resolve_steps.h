// The resolution steps for directories, accounts, the execution model, the
// public address, git, SAML and the scheduler, called in order by Resolve.
// Each checks and completes the record in place; the record's logger gets
// their info and warning lines. Not for use after the record is published.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "util/context.h"
#include "util/errors.h"

namespace halyard::config {

class Configuration;
struct CurrentAccount;
class execer;
class resolveTaskRunner;

// Appends a named task to the resolution task runner.
using ResolveTaskAdder = std::function<void(std::string name, std::function<Status(const Context&)> task)>;

// Resolves, creates and checks the data directory and everything below it
// (paths stored back into the record), queuing the slow visibility repairs
// through add. Server edition only: returns at once in the engine. Runs with
// the file-creation mask at 0 and restores it on every path. `current` is the
// account resolution looked up once (LookupCurrentAccount), as for the steps
// below that take it.
[[nodiscard]] Status resolveDataHierarchy(Configuration& c, const CurrentAccount& current, const ResolveTaskAdder& add);
// The same, adding the tasks to the runner.
[[nodiscard]] Status resolveDataHierarchy(Configuration& c, const CurrentAccount& current, resolveTaskRunner& runner);

// Fills and checks Applications.RunAs, SharedRunAsUnixGroup (and its id),
// BuildRunAsUnixGroup and ContentRunAs against the real accounts, and turns
// off what a server not running as root cannot do.
[[nodiscard]] Status resolveRunAs(Configuration& c, const CurrentAccount& current);
// Launcher.User and Launcher.Group, when the launcher is enabled.
[[nodiscard]] Status resolveLauncherUserGroup(Configuration& c, const CurrentAccount& current);
// Metrics.User (defaults to Applications.RunAs) must exist.
[[nodiscard]] Status resolveMetricsUser(Configuration& c, const CurrentAccount& current);
// Switches Applications.SandboxUserNamespace off where it cannot work; never
// fails. Reads the kernel setting through osReadFile.
void resolveSandboxUserNamespace(Configuration& c);
// With Applications.RunAsCurrentUser and a single sign-on provider.
[[nodiscard]] Status resolveRunAsCurrentUserSSO(Configuration& c);

// Refuses contradictory execution switches and models that need root.
// Returns at once in the engine.
[[nodiscard]] Status resolveExecutionModel(Configuration& c, const CurrentAccount& current);
[[nodiscard]] Status resolveLauncherHalyardDir(Configuration& c);
// How the data directory is mounted into content pods (off-host only).
[[nodiscard]] Status resolveOffHostDataDir(Configuration& c);
// Parses the annotation lists of the active Kubernetes back end into the
// record's maps; both maps are stored only when both lists are valid.
[[nodiscard]] Status resolveKubernetesAnnotations(Configuration& c);
// Defaults of R.VersionMatching and Python.VersionMatching (server only).
void resolveVersionMatching(Configuration& c);
[[nodiscard]] Status resolveContainerizationSettings(Configuration& c);

// Server.Address and Server.EnvAddress, normalised.
[[nodiscard]] Status resolveServerAddress(Configuration& c);
// Warns about long session lifetimes (server only).
void warnOnInsecureSessions(Configuration& c);
// Server.MinDockhandVersion and MaxDockhandVersion (server only).
[[nodiscard]] Status resolveDockhandSettings(Configuration& c);
// Canonical ProxyAuth header names, their checks, and their removal from
// requests to content (server only).
[[nodiscard]] Status resolveProxyAuthSettings(Configuration& c);
// The proxy provider's shared secret, read from ProxyAuth.SharedSecretFile
// or, when that is not set, from proxy-auth.secret in Server.DataDir, which
// is created with a random secret when missing (the path is stored back).
// The file must belong to serverUid, give others no access, its group no
// write, and no read to the content group (Applications.SharedRunAsUnixGroup)
// or to Applications.RunAs and Applications.ContentRunAs through any of
// their groups or as its owner, and hold at least 32 printable characters
// without blanks; a dangling link at its path is refused. Logs how the
// proxy is trusted, never the secret. After the data directory exists.
[[nodiscard]] Status resolveProxyAuthSecret(Configuration& c, uint32_t serverUid);
// Falls back to the installed robots file when Server.Robots is unreadable.
void resolveRobots(Configuration& c);
void resolveBranding(Configuration& c);
// Turns CORS off, with a warning, when its settings admit no origin.
void resolveCORS(Configuration& c);

// Checks git and the git credentials; sets Git.Available. The caller turns
// a failure into a warning and leaves git unavailable.
[[nodiscard]] Status resolveGitSettings(Configuration& c, const execer& exe);

// Checks every scheduler entry's name and bounds.
[[nodiscard]] Status resolveSchedulerSettings(Configuration& c);

// With the SAML provider: a profile or single attributes.
[[nodiscard]] Status resolveSAMLSettings(Configuration& c);

}  // namespace halyard::config
