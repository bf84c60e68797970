// Who the job's processes are: the account, its groups, the user namespace
// they run in, and no capability or way to gain one.
#pragma once

#include <sys/types.h>

#include <vector>

namespace cellwarden {

// The init's half: a user namespace owned by root, in which the account is
// itself, asked of the root process over link (which writes the maps with
// mapJobUserNamespace). False when the kernel has user namespaces off; the
// job then runs in the host's, and the caller says so.
bool enterJobUserNamespace(int link);
// The root process's half, answering the init's request on link: maps uid
// and groups to themselves in init's user namespace. Returns at once when
// the init asked for none, or ended.
void mapJobUserNamespace(int link, pid_t init, uid_t uid, const std::vector<gid_t>& groups);

// Becomes uid with group as primary group and groups as the others, or dies.
void becomeAccount(uid_t uid, gid_t group, const std::vector<gid_t>& groups);

// Drops every capability, the bounding and ambient sets included: inside a
// namespace root owns, a uid change keeps them.
void dropCapabilities();

// No program started from here on gains privileges (set-user-ID, file
// capabilities).
void noNewPrivileges();

// A user namespace in which the account is itself and nobody else exists,
// made by the account (the only form without root).
void enterUserNamespace(uid_t uid, gid_t gid);

}  // namespace cellwarden
