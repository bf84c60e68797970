// The engine runner's runtime holders: one installation, named on the
// command line, answers every version question. The interpreter is never run
// to learn its version; it reads 0.0.0 ("unknown").
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"
#include "versioning/installations.h"
#include "zqlog/logger.h"

namespace halyard::versioning {

// Finds a command the way a shell would; replaceable by tests.
using LookPathFunc = std::function<Result<std::string>(std::string_view)>;

// The installation of command, resolved with lookPath, logged as
// "Using <runtime> at <path>". A command that is missing, a directory or not
// executable fails with "Could not locate <article> <runtime> installation
// using '<command>'" (the look-up's own error is dropped).
[[nodiscard]] Result<InstallationPtr> LocateSingleInstallation(zqlog::Logger& logger, std::string_view command,
                                                               std::string_view runtime, std::string_view article,
                                                               const LookPathFunc& lookPath);

// Stops the process: the engine never adds installations to its holders.
[[noreturn]] void refuseAdd(const std::string& runtime);

// Every look-up answers the one installation, whatever version or
// constraint is asked. refuseAdd is called by Add and must not return.
template <class Interface>
class SingleHolder final : public Interface {
 public:
  SingleHolder(InstallationPtr installation, std::function<void()> refuseAdd)
      : installation_(std::move(installation)), refuseAdd_(std::move(refuseAdd)) {}
  void Add(const std::vector<InstallationPtr>&) override { refuseAdd_(); }
  std::vector<InstallationPtr> All() const override { return {installation_}; }
  Result<InstallationPtr> Get(std::string_view) const override { return installation_; }
  InstallationPtr Latest() const override { return installation_; }
  Result<InstallationPtr> Match(const VersionConstraint&) const override { return installation_; }
  versioning::Matching Matching() const override { return "nearest"; }

 private:
  InstallationPtr installation_;
  std::function<void()> refuseAdd_;
};

// A SingleHolder over LocateSingleInstallation's answer whose Add panics with
// "halyard-engine does not support additional <runtime> installations".
template <class Interface>
[[nodiscard]] Result<std::shared_ptr<Interface>> NewSingleHolder(zqlog::Logger& logger, std::string_view command,
                                                                 std::string_view runtime, std::string_view article,
                                                                 const LookPathFunc& lookPath) {
  auto ins = LocateSingleInstallation(logger, command, runtime, article, lookPath);
  if (!ins) return Unexpected(ins.error());
  std::shared_ptr<Interface> h =
      std::make_shared<SingleHolder<Interface>>(*ins, [name = std::string(runtime)] { refuseAdd(name); });
  return h;
}

}  // namespace halyard::versioning
