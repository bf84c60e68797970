#include "libexec/cellwarden/mounts.h"

#include <errno.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <cstring>

#include "libexec/cellwarden/common.h"

namespace cellwarden {

void applyMounts(const std::vector<Mount>& mounts) {
  if (::unshare(CLONE_NEWNS) != 0) dieErrno("cannot create a mount namespace");
  // Nothing mounted here may reach the host's namespace, and nothing the host
  // mounts later appears in ours.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) dieErrno("cannot make / private");
  // The host's /proc would list every process of the host.
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    dieErrno("cannot mount /proc");
  for (const Mount& m : mounts) {
    struct stat st;
    if (::stat(m.source.c_str(), &st) != 0)
      die(kExitOwn, "mount source %s: %s", m.source.c_str(), std::strerror(errno));
    if (::stat(m.target.c_str(), &st) != 0)
      die(kExitOwn, "mount target %s: %s", m.target.c_str(), std::strerror(errno));
    if (::mount(m.source.c_str(), m.target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      die(kExitOwn, "cannot mount %s on %s: %s", m.source.c_str(), m.target.c_str(), std::strerror(errno));
    if (!m.readOnly) continue;
    // A bind remount sets every per-mount flag, so the ones the source had
    // (nosuid, nodev, noexec) are carried over rather than dropped.
    struct statvfs vfs;
    if (::statvfs(m.target.c_str(), &vfs) != 0) dieErrno("cannot read mount flags");
    unsigned long flags = MS_BIND | MS_REMOUNT | MS_RDONLY;
    if (vfs.f_flag & ST_NOSUID) flags |= MS_NOSUID;
    if (vfs.f_flag & ST_NODEV) flags |= MS_NODEV;
    if (vfs.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
    if (vfs.f_flag & ST_NOATIME) flags |= MS_NOATIME;
    if (vfs.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
    if (vfs.f_flag & ST_RELATIME) flags |= MS_RELATIME;
    if (::mount(nullptr, m.target.c_str(), nullptr, flags, nullptr) != 0)
      die(kExitOwn, "cannot make %s read-only: %s", m.target.c_str(), std::strerror(errno));
  }
}

void freshMessageQueues() {
  constexpr long kMqueueMagic = 0x19800202;
  struct statfs fs;
  if (::statfs("/dev/mqueue", &fs) != 0 || fs.f_type != kMqueueMagic) return;
  if (::mount("mqueue", "/dev/mqueue", "mqueue", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    dieErrno("cannot mount the job's /dev/mqueue");
}

}  // namespace cellwarden
