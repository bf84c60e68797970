/*
 * Chooses per content mode whether a start is preceded by a pre-render, and keeps a bundle from
 * being rendered twice. The factory hands out one of two shared runners or the no-op runner; each
 * shared runner wraps a renderer in a marker check. Run looks for the marker without a lock, then
 * locks the bundle directory and looks again; a start that still finds none renders, writes the
 * marker and only then lets go of the lock.
 */
#include "worker/render/preflight_factory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "builders/builders.h"
#include "config/configuration.h"
#include "job/mounts/mounts.h"
#include "util/file_info.h"

namespace halyard::worker::render {
namespace {

// An exclusive lock on the bundle directory itself, held until destroyed:
// no file is created in a directory that content can write, and the lock
// also holds between server processes sharing the directory.
class bundleLock {
 public:
  ~bundleLock() {
    // Closing the descriptor gives up the lock; O_CLOEXEC at the open keeps a program executed
    // meanwhile from inheriting it and holding the lock longer.
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] Status Lock(const std::string& dir) {
    // flock belongs to the open file description, so two threads of one process, each with its own
    // open, exclude each other as well. Call Lock once per object, since fd_ holds a single
    // descriptor.
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) return Unexpected(util::NewPathError("open", dir, errno));
    int rc = 0;
    do {
      rc = ::flock(fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return Unexpected(util::NewPathError("flock", dir, errno));
    return Ok();
  }

 private:
  int fd_ = -1;
};

class markedPreflightRunner final : public PreflightRunner {
 public:
  markedPreflightRunner(std::shared_ptr<job::mounts::OwnersService> owners, std::shared_ptr<PreflightRunner> runner)
      : ownersService_(std::move(owners)), runner_(std::move(runner)) {}

  Status Run(std::shared_ptr<job::jogger::Logger> logger, const AppSpec& spec) override {
    HY_TRY_ASSIGN(bool done, builders::HasPreflightMarker(spec.AppDir));
    if (!done) {
      // A second first start waits here for the render of the first and
      // then finds its marker.
      bundleLock lock;
      HY_TRY(lock.Lock(spec.AppDir));
      HY_TRY_ASSIGN(done, builders::HasPreflightMarker(spec.AppDir));
      // The lock lives to the end of this block, so the whole render and the writing of the marker
      // happen under it.
      if (!done) return runLocked(logger, spec);
    }
    logger->Infof("Skipping preflight; previous result available");
    return Ok();
  }

 private:
  Status runLocked(const std::shared_ptr<job::jogger::Logger>& logger, const AppSpec& spec) {
    // The owners are resolved before the render, so a failure here does not waste one.
    HY_TRY_ASSIGN(auto owners, ownersService_->NewOwnersForRuntime(spec.Id, spec.ContentRunAs, spec.EffectiveRunAs));
    logger->Infof("Running preflight");
    HY_TRY(runner_->Run(logger, spec));
    HY_TRY(builders::CreatePreflightMarker(spec.AppDir, owners));
    logger->Infof("Completed preflight");
    return Ok();
  }

  std::shared_ptr<job::mounts::OwnersService> ownersService_;
  std::shared_ptr<PreflightRunner> runner_;
};

class preflightFactory final : public PreflightFactory {
 public:
  explicit preflightFactory(const PrerenderDeps& deps)
      : xdm_(NewMarkedPreflightRunner(deps.ownersService, NewBriscaXdmRunner(deps))),
        scrivel_(NewMarkedPreflightRunner(deps.ownersService, NewScrivelRunner(deps))) {}

  std::shared_ptr<PreflightRunner> NewRunner(apptypes::AppMode mode) override {
    auto cfg = config::Config();
    // Each mode looks at its own setting alone: XdmBrisca with only the Scrivel setting on falls
    // through to the no-op runner.
    if (mode == apptypes::AppMode::XdmBrisca && cfg->Applications.BriscaProsedownPrerendering) return xdm_;
    if (mode == apptypes::AppMode::ScrivelBrisca && cfg->Applications.BriscaScrivelPrerendering) return scrivel_;
    return NoPreflightRunner();
  }

 private:
  const std::shared_ptr<PreflightRunner> xdm_;
  const std::shared_ptr<PreflightRunner> scrivel_;
};

}  // namespace

std::shared_ptr<PreflightRunner> NewMarkedPreflightRunner(std::shared_ptr<job::mounts::OwnersService> owners,
                                                          std::shared_ptr<PreflightRunner> runner) {
  return std::make_shared<markedPreflightRunner>(std::move(owners), std::move(runner));
}

std::shared_ptr<PreflightFactory> NewPreflightFactory(PrerenderDeps deps) {
  return std::make_shared<preflightFactory>(deps);
}

}  // namespace halyard::worker::render
