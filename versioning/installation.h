// Installed runtimes (an executable and its version) and the sort order the
// matchers rely on. The runtime layer discovers installations and keeps its
// lists sorted with InstallationSlice.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "versioning/version.h"

namespace halyard::versioning {

// One installed interpreter or tool.
class Installation {
 public:
  virtual ~Installation() = default;
  // The path of the program.
  virtual std::string Executable() const = 0;
  virtual versioning::Version Version() const = 0;
};

using InstallationPtr = std::shared_ptr<const Installation>;

// The plain Installation: a path and a version.
class installation final : public Installation {
 public:
  installation(std::string executable, versioning::Version version)
      : executable_(std::move(executable)), version_(version) {}
  std::string Executable() const override { return executable_; }
  versioning::Version Version() const override { return version_; }

 private:
  std::string executable_;
  versioning::Version version_;
};

InstallationPtr NewInstallation(std::string executable, Version version);

// A view of the caller's list that sorts it in place: by version ascending,
// equal versions by executable in byte order. Must not run while others
// read the list.
class InstallationSlice {
 public:
  explicit InstallationSlice(std::span<InstallationPtr> items) : items_(items) {}
  size_t Len() const { return items_.size(); }
  bool Less(size_t i, size_t j) const;
  void Swap(size_t i, size_t j) { std::swap(items_[i], items_[j]); }
  void Sort();

 private:
  std::span<InstallationPtr> items_;
};

}  // namespace halyard::versioning
