// The secret an authenticating proxy sends so that its identity headers are
// believed. Content runs on this host and reaches the server on loopback, so
// a peer address proves nothing; the secret does, as long as no content
// account can read its file.
#include "config/proxy_secret.h"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "config/accessors.h"
#include "config/configuration.h"
#include "config/datadirs.h"
#include "config/private_file.h"
#include "config/resolve_steps.h"
#include "config/runas.h"
#include "util/encoding.h"
#include "util/file_info.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "util/ownership.h"
#include "util/random.h"
#include "util/text_helpers.h"
#include "zqlog/logger.h"

namespace halyard::config {

namespace {

constexpr size_t kMinSecretSize = 32;
// A secret file is a line; anything much longer is the wrong file.
constexpr off_t kMaxSecretFileSize = 4096;

// The named accounts and groups a file's extended access list lets read
// it: the mode bits show the owner, the owning group and the others only.
struct aclReaders {
  std::vector<uid_t> users;
  std::vector<gid_t> groups;
};

// Of fd's file, or of path's when fd is negative. A file system without
// access lists has none to read.
Result<aclReaders> readAclReaders(int fd, const std::string& path) {
  aclReaders out;
  acl_t acl = fd >= 0 ? ::acl_get_fd(fd) : ::acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (acl == nullptr) {
    if (errno == ENOTSUP || errno == ENOSYS) return out;
    return Unexpected(Errorf("ProxyAuth.SharedSecretFile %w", util::NewPathError("read access list of", path, errno)));
  }
  struct entry {
    acl_tag_t tag;
    bool reads;
    id_t id;
  };
  std::vector<entry> entries;
  bool maskReads = true;
  acl_entry_t e;
  for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl, which, &e) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_permset_t perms;
    if (::acl_get_tag_type(e, &tag) != 0 || ::acl_get_permset(e, &perms) != 0) continue;
    const bool reads = ::acl_get_perm(perms, ACL_READ) == 1;
    if (tag == ACL_MASK) maskReads = reads;
    if (tag != ACL_USER && tag != ACL_GROUP) continue;
    void* q = ::acl_get_qualifier(e);
    if (q == nullptr) continue;
    const id_t id = tag == ACL_USER ? static_cast<id_t>(*static_cast<uid_t*>(q)) : static_cast<id_t>(*static_cast<gid_t*>(q));
    ::acl_free(q);
    entries.push_back({tag, reads, id});
  }
  ::acl_free(acl);
  // The mask bounds what every named entry grants.
  for (const entry& en : entries) {
    if (!en.reads || !maskReads) continue;
    if (en.tag == ACL_USER) out.users.push_back(static_cast<uid_t>(en.id));
    else out.groups.push_back(static_cast<gid_t>(en.id));
  }
  return out;
}

std::string groupName(gid_t gid) {
  auto g = LookupGroupId(std::to_string(gid));
  return g ? g->Name : std::string("?");
}

// Whether account (described by who) may read the file, and how.
Status hiddenFrom(const struct stat& st, const aclReaders& acl, const std::string& path, std::string_view who,
                  std::string_view account, int64_t contentGid) {
  auto ids = util::LookupAccountIds(account);
  if (!ids) {
    return Unexpected(Errorf("cannot tell whether %s %s can read ProxyAuth.SharedSecretFile %s: %w", who, account, path,
                             ids.error()));
  }
  // Content processes get the shared group besides the account's own.
  if (contentGid >= 0) ids->groups.push_back(static_cast<gid_t>(contentGid));
  std::string listed;
  if (std::find(acl.users.begin(), acl.users.end(), ids->uid) != acl.users.end() && ids->uid != st.st_uid) {
    listed = "its access list lets the account read it";
  }
  for (const gid_t g : acl.groups) {
    if (!listed.empty()) break;
    if (std::find(ids->groups.begin(), ids->groups.end(), g) != ids->groups.end()) {
      listed = Sprintf("its access list lets the group %s (gid %d) read it", groupName(g), g);
    }
  }
  if (!listed.empty()) {
    return Unexpected(Errorf("ProxyAuth.SharedSecretFile %s must not be readable by %s %s, which content runs as: %s",
                             path, who, account, listed));
  }
  if (!util::ModeLetsRead(st, *ids)) return Ok();
  const unsigned mode = st.st_mode & 0777;
  std::string how;
  if (ids->uid == st.st_uid) {
    how = "it owns the file";
  } else if ((st.st_mode & S_IRGRP) != 0 &&
             std::find(ids->groups.begin(), ids->groups.end(), st.st_gid) != ids->groups.end()) {
    auto g = LookupGroupId(std::to_string(st.st_gid));
    how = Sprintf("it belongs to the file's group %s (gid %d) and the mode is %04o", g ? g->Name : std::string("?"),
                  st.st_gid, mode);
  } else {
    how = Sprintf("the mode %04o lets others read it", mode);
  }
  return Unexpected(Errorf("ProxyAuth.SharedSecretFile %s must not be readable by %s %s, which content runs as: %s",
                           path, who, account, how));
}

// Who may read the file decides who can sign in as anyone.
Status checkAccess(const struct stat& st, int fd, const std::string& path, uint32_t serverUid,
                   const ApplicationConfig& apps) {
  if (!S_ISREG(st.st_mode)) return Unexpected(Errorf("ProxyAuth.SharedSecretFile %s is not a regular file", path));
  if (st.st_uid != serverUid) {
    return Unexpected(Errorf("ProxyAuth.SharedSecretFile %s must belong to the server's account (uid %d), not uid %d",
                             path, serverUid, st.st_uid));
  }
  const unsigned mode = st.st_mode & 0777;
  if ((mode & 0027) != 0) {
    return Unexpected(Errorf(
        "ProxyAuth.SharedSecretFile %s must not be writable by its group or accessible to others (mode %04o)", path,
        mode));
  }
  const int64_t contentGid = GetSharedRunAsUnixGroupId(apps);
  if ((mode & 0040) != 0 && static_cast<int64_t>(st.st_gid) == contentGid) {
    return Unexpected(Errorf("ProxyAuth.SharedSecretFile %s must not be readable by the group content runs with (gid %d)",
                             path, contentGid));
  }
  // A proxy under another account reads the file through a group; an
  // account named in the access list is one more reader nobody vouched for.
  HY_TRY_ASSIGN(const aclReaders acl, readAclReaders(fd, path));
  for (const uid_t u : acl.users) {
    if (u == st.st_uid) continue;
    return Unexpected(Errorf(
        "ProxyAuth.SharedSecretFile %s must not be readable by other accounts: its access list lets uid %d read it",
        path, u));
  }
  for (const gid_t g : acl.groups) {
    if (static_cast<int64_t>(g) != contentGid) continue;
    return Unexpected(Errorf(
        "ProxyAuth.SharedSecretFile %s must not be readable by the group content runs with (gid %d): its access list "
        "lets it read the file",
        path, contentGid));
  }
  // The group alone is not enough: a content account may belong to the
  // file's group as one of its other groups.
  if (!apps.RunAs.empty()) HY_TRY(hiddenFrom(st, acl, path, "Applications.RunAs", apps.RunAs, contentGid));
  if (!apps.ContentRunAs.empty() && apps.ContentRunAs != apps.RunAs) {
    HY_TRY(hiddenFrom(st, acl, path, "Applications.ContentRunAs", apps.ContentRunAs, contentGid));
  }
  return Ok();
}

// The file's secret; nullopt when the file does not exist.
Result<std::optional<std::string>> readSecret(const std::string& path, uint32_t serverUid, const ApplicationConfig& apps) {
  const auto check = [&](const struct stat& st, int fd) -> Status {
    HY_TRY(checkAccess(st, fd, path, serverUid, apps));
    if (st.st_size > kMaxSecretFileSize) {
      return Unexpected(Errorf("ProxyAuth.SharedSecretFile %s is larger than %d bytes", path, kMaxSecretFileSize));
    }
    return Ok();
  };
  HY_TRY_ASSIGN(std::optional<std::string> text, ReadPrivateFile(path, "ProxyAuth.SharedSecretFile", check));
  if (!text) return std::optional<std::string>();
  std::string secret(util::TrimSpace(*text));
  bool printable = secret.size() >= kMinSecretSize;
  for (const char ch : secret) printable = printable && ch > ' ' && ch < 0x7f;
  if (!printable) {
    return Unexpected(Errorf(
        "ProxyAuth.SharedSecretFile %s must hold a secret of at least %d printable characters without blanks", path,
        kMinSecretSize));
  }
  return std::optional<std::string>(std::move(secret));
}

}  // namespace

Status CheckProxySecretHiddenFrom(const Configuration& c, std::string_view account) {
  if (c.ProxyAuthSecret().empty()) return Ok();
  const std::string& path = c.ProxyAuth.SharedSecretFile;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Gone, it can be read by no one; anything else is not known to be safe.
    if (errno == ENOENT) return Ok();
    return Unexpected(Errorf("ProxyAuth.SharedSecretFile %w", util::NewPathError("stat", path, errno)));
  }
  HY_TRY_ASSIGN(const aclReaders acl, readAclReaders(-1, path));
  return hiddenFrom(st, acl, path, "the account", account, GetSharedRunAsUnixGroupId(c.Applications));
}

Status resolveProxyAuthSecret(Configuration& c, uint32_t serverUid) {
  if (c.Authentication.Provider.Name() != "proxy") return Ok();
  auto& p = c.ProxyAuth;
  const bool configured = !p.SharedSecretFile.empty();
  p.SharedSecretFile = configured ? resolvePath(p.SharedSecretFile) : util::JoinPath(c.Server.DataDir, "proxy-auth.secret");
  const std::string& path = p.SharedSecretFile;
  auto log = c.Logger();
  HY_TRY_ASSIGN(std::optional<std::string> secret,
                readSecret(path, serverUid, c.Applications));
  if (!secret) {
    // Only the file the server chose itself is made here: a configured one
    // belongs to whoever set up the proxy.
    if (configured) return Unexpected(util::NewPathError("open", path, ENOENT));
    HY_TRY_ASSIGN(std::string bytes, util::CryptoRandomBytes(32));
    secret = util::HexEncode(bytes);
    HY_TRY(util::WriteFile(path, *secret, 0600));
    log->Infof("Created the proxy authentication secret file %s", path);
  }
  c.SetProxyAuthSecret(std::move(*secret));
  log->Infof(
      "Proxy authentication: identity headers are believed only from %v and only with the secret of %s in the %s "
      "header",
      p.TrustedAddresses.Get(), path, p.SharedSecretHeader);
  return Ok();
}

}  // namespace halyard::config
