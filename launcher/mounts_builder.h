// Collects a job's mounts and refuses the ones a user's settings asked for
// when they would clash with the server's data volume, the runtime tools or
// another mount of the same job. Mounts the server adds itself are taken as
// they are.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "launcher/job.h"
#include "util/errors.h"

namespace halyard::job::jogger {
class SimpleLogger;
}

namespace halyard::launcher {

// Where the content image keeps the runtime tools when it carries them.
inline constexpr std::string_view kRuntimeToolsMountPath = "/opt/kelbrook-halyard";

// Where the server's own data directory lives, from the launcher settings.
struct MountBuilderParams {
  std::string LauncherDataDirPVCName{};
  std::string LauncherDataDirNFSHost{};
  std::string LauncherDataDir{};
  bool LauncherRuntimeProvidesHalyard = false;
};

// A refused mount; the error's text is the message alone, meant for the
// administrator.
class ValidationError : public ErrorDetail {
 public:
  ValidationError(launcher::Mount mount, std::string message) : mount_(std::move(mount)), message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  const launcher::Mount& Mount() const { return mount_; }

 private:
  launcher::Mount mount_;
  std::string message_;
};

class MountsBuilder {
 public:
  // logger may be null.
  MountsBuilder(MountBuilderParams params, std::shared_ptr<job::jogger::SimpleLogger> logger)
      : params_(std::move(params)), logger_(std::move(logger)) {}

  // Adds the mounts in order. The first refused user mount ends the call
  // with an error carrying its ValidationError; it and the mounts after it
  // are not added, the ones before it stay.
  [[nodiscard]] Status Add(const std::vector<launcher::Mount>& mounts);
  [[nodiscard]] Status Add(const launcher::Mount& mount) { return Add(std::vector{mount}); }

  // The mounts added so far, in order.
  const std::vector<launcher::Mount>& Mounts() const { return mounts_; }

 private:
  // The refusal message for a user mount, or the empty text.
  std::string check(const launcher::Mount& m) const;

  std::vector<launcher::Mount> mounts_;
  MountBuilderParams params_;
  std::shared_ptr<job::jogger::SimpleLogger> logger_;
};

MountsBuilder NewMountsBuilder(MountBuilderParams params, std::shared_ptr<job::jogger::SimpleLogger> logger);

}  // namespace halyard::launcher
