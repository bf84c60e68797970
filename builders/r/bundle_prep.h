// The bundle directory made ready for an R package restore, with the
// server's privileges: the dependency lock generated, regenerated or
// cleared of its library, the project-root marker, and a start-up file that
// does not activate the publisher's package managers. Every change is made
// through a descriptor of the bundle directory, which the content's account
// can write, and never through a link in it.
#pragma once

#include <memory>
#include <string>

#include "job/jogger/jogger.h"
#include "job/mounts/mounts.h"
#include "manifest/manifest.h"
#include "util/errors.h"

namespace halyard::zqlog {
class DebugLogger;
class Logger;
}  // namespace halyard::zqlog

namespace halyard::builders::r {

class BundleHelper {
 public:
  [[nodiscard]] Status Setup(zqlog::Logger& serviceLgr, const zqlog::DebugLogger* debugLgr,
                             job::jogger::SimpleLogger& lgr, const std::string& bundleDir, const manifest::Manifest& m,
                             const job::mounts::Owners& owners);
};

// The conversion's pre-move hook: the ".manstow" marker, group read on the
// whole tree and the build owners, all beneath workDirFd.
[[nodiscard]] Status convertCallback(int workDirFd, const std::string& workDir, const job::mounts::Owners& owners);

// An empty ".here" of mode 0640 owned by the build user and the shared
// group, made anew.
[[nodiscard]] Status prepareHereFile(int bundleFd, const std::string& bundleDir, const job::mounts::Owners& owners);

// The publisher's ".Rprofile" back in place, then, with R.RprofileRewriting,
// its exact activation lines commented out in a new file that keeps the
// original's mode and owner; the original stays as ".Rprofile.orig". A
// ".Rprofile" that is a link is left alone.
[[nodiscard]] Status prepareRprofile(job::jogger::SimpleLogger& lgr, int bundleFd, const std::string& bundleDir);

}  // namespace halyard::builders::r
