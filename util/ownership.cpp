/*
 * Turns user and group names into numeric ids through the system's account database, and uses ids
 * to change file ownership and to judge read access and membership. The two name lookups at the
 * top are the base: the id getters, Lchown, LookupAccountIds and CheckGroupMembership all go
 * through them, so the text for an unknown name has one source. Ownership is read the other way,
 * from a status record. LookupAccountIds gathers the ids that ModeLetsRead judges by. Nothing is
 * cached between calls.
 */
#include "util/ownership.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "util/fmt.h"
#include "util/internal/retry_eintr.h"

namespace halyard::util {
namespace {

// glibc reports "not found" as a null result with 0 or one of these codes.
bool isNotFound(int rc) { return rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM; }

struct UserEntry {
  uid_t uid;
  gid_t gid;
};

// Retries with a doubled buffer while the entry does not fit: 16384 bytes, then 32768 and so on.
// Only the two ids are returned, because the strings in pw point into buf, which is freed on
// return.
Result<UserEntry> lookupUser(std::string_view username) {
  const std::string name(username);
  std::vector<char> buf(16384);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // The pointer is looked at before rc, since a missing entry may also come with rc 0 and only
    // the null pointer tells it from success.
    if (found != nullptr) {
      return UserEntry{pw.pw_uid, pw.pw_gid};
    }
    if (isNotFound(rc)) {
      return Unexpected(Errorf("user: unknown user %s", name));
    }
    return Unexpected(Errorf("user: lookup username %s: %s", name, ErrnoText(rc)));
  }
}

// Works as lookupUser does. A group entry also stores its member names in the buffer, so a large
// group can make it grow.
Result<gid_t> lookupGroup(std::string_view groupname) {
  const std::string name(groupname);
  std::vector<char> buf(16384);
  for (;;) {
    group gr{};
    group* found = nullptr;
    int rc = ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found);
    if (rc == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (found != nullptr) {
      return gr.gr_gid;
    }
    if (isNotFound(rc)) {
      return Unexpected(Errorf("group: unknown group %s", name));
    }
    return Unexpected(Errorf("user: lookup groupname %s: %s", name, ErrnoText(rc)));
  }
}

}  // namespace

Result<int> GetUsernameId(std::string_view username) {
  HY_TRY_ASSIGN(auto user, lookupUser(username));
  return static_cast<int>(user.uid);
}

Result<int> GetGroupnameId(std::string_view groupname) {
  HY_TRY_ASSIGN(auto gid, lookupGroup(groupname));
  return static_cast<int>(gid);
}

// Both names are resolved before the file is touched, so an unknown group leaves the file's user
// unchanged too.
Status Lchown(std::string_view path, std::string_view owner, std::string_view group) {
  HY_TRY_ASSIGN(int uid, GetUsernameId(owner));
  HY_TRY_ASSIGN(int gid, GetGroupnameId(group));
  const std::string p(path);
  if (internal::RetryEintr([&] { return ::lchown(p.c_str(), uid, gid); }) != 0) {
    return Unexpected(NewPathError("lchown", p, errno));
  }
  return Ok();
}

Result<FileOwnership> GetFileOwnership(std::string_view filename) {
  HY_TRY_ASSIGN(auto info, Lstat(filename));
  // An Lstat error is returned as it is; only a failure to read the record is wrapped with the
  // file name.
  auto owner = GetInfoOwnership(info);
  if (!owner) {
    return Unexpected(Errorf("Could not extract ownership for %s: %s", filename, owner.error()));
  }
  return *owner;
}

Result<FileOwnership> GetInfoOwnership(const FileInfo& info) {
  if (!info.sys.has_value()) {
    return Unexpected(errors::New("System information not available"));
  }
  const struct stat* st = info.Stat();
  if (st == nullptr) {
    return Unexpected(errors::New("System information has unexpected type"));
  }
  return FileOwnership{st->st_uid, st->st_gid};
}

Result<AccountIds> LookupAccountIds(std::string_view user) {
  HY_TRY_ASSIGN(UserEntry entry, lookupUser(user));
  AccountIds ids{entry.uid, entry.gid, std::vector<gid_t>(32)};
  const std::string name(user);
  for (;;) {
    // Set again on each pass, because getgrouplist reads n as the room available and writes back
    // the count it found. An account in 40 groups fails with 32 slots, leaves n at 40 and fits on
    // the second pass.
    int n = static_cast<int>(ids.groups.size());
    if (::getgrouplist(name.c_str(), ids.gid, ids.groups.data(), &n) >= 0) {
      ids.groups.resize(static_cast<size_t>(n));
      return ids;
    }
    // A count no larger than the room means the call failed for another reason; retrying with the
    // same size could loop without end.
    if (n <= static_cast<int>(ids.groups.size())) {
      return Unexpected(Errorf("user: list groups for %s: %s", name, ErrnoText(errno)));
    }
    ids.groups.resize(static_cast<size_t>(n));
  }
}

bool ModeLetsRead(const struct stat& st, const AccountIds& account) {
  // The kernel looks at one class only: an owner denied by the owner's bits
  // is not let in by the group's.
  if (account.uid == st.st_uid) return (st.st_mode & S_IRUSR) != 0;
  // The primary group is compared on its own as well, so an AccountIds filled in without it in
  // groups is still judged a member.
  if (std::find(account.groups.begin(), account.groups.end(), st.st_gid) != account.groups.end() ||
      account.gid == st.st_gid) {
    return (st.st_mode & S_IRGRP) != 0;
  }
  return (st.st_mode & S_IROTH) != 0;
}

// The user is looked up first, so when both names are unknown the error speaks of the user. The
// user's primary gid is handed to getgrouplist, which puts it in the list, and so membership
// through the primary group counts.
Result<bool> CheckGroupMembership(std::string_view usr, std::string_view grp) {
  auto user = lookupUser(usr);
  if (!user) {
    return Unexpected(Errorf("Cannot lookup %s; user does not reference a valid Unix account: %s", usr, user.error()));
  }
  const std::string name(usr);
  std::vector<gid_t> groups(64);
  for (;;) {
    int n = static_cast<int>(groups.size());
    if (::getgrouplist(name.c_str(), user->gid, groups.data(), &n) >= 0) {
      groups.resize(n);
      break;
    }
    if (n <= static_cast<int>(groups.size())) {
      // A failure that is not a short buffer.
      return Unexpected(Errorf("Cannot determine group membership for Unix user %s: %s", usr,
                               Errorf("user: list groups for %s: %s", usr, ErrnoText(errno))));
    }
    groups.resize(n);
  }
  auto gid = lookupGroup(grp);
  if (!gid) {
    return Unexpected(Errorf("Cannot lookup %s; group does not reference a valid Unix group: %s", grp, gid.error()));
  }
  return std::find(groups.begin(), groups.end(), *gid) != groups.end();
}

}  // namespace halyard::util
