// The installations of one runtime in one execution environment, and the
// holder shapes the runtime packages share: a sorted list matched by a
// Matcher, and the disabled form used when a runtime is switched off.
// Holders are filled while private to their maker and only read afterwards.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"
#include "versioning/constraint.h"
#include "versioning/installation.h"
#include "versioning/matcher.h"

namespace halyard::versioning {

class Installations {
 public:
  virtual ~Installations() = default;
  // Not safe against concurrent readers.
  virtual void Add(const std::vector<InstallationPtr>& ins) = 0;
  // A copy, oldest first (version, then executable path).
  virtual std::vector<InstallationPtr> All() const = 0;
  // The installation of exactly this version, whatever the matching mode.
  [[nodiscard]] virtual Result<InstallationPtr> Get(std::string_view version) const = 0;
  // The newest, or nullptr when empty.
  virtual InstallationPtr Latest() const = 0;
  [[nodiscard]] virtual Result<InstallationPtr> Match(const VersionConstraint& constraint) const = 0;
  virtual versioning::Matching Matching() const = 0;
};

using InstallationsPtr = std::shared_ptr<Installations>;

// What differs between the sorted holders of the runtimes.
struct HolderRules {
  // The package's ErrNoMatchingInstallation; every match failure wraps it.
  const Error* noMatch = nullptr;
  // Refuses versions no content may get (Python below 3.8); empty: all pass.
  std::function<Status(const Version&)> supported;
};

// The shared answers of SortedHolder, over a sorted list.
[[nodiscard]] Result<InstallationPtr> holderGet(const std::vector<InstallationPtr>& ins, const HolderRules& rules,
                                                std::string_view version);
[[nodiscard]] Result<InstallationPtr> holderMatch(const std::vector<InstallationPtr>& ins, const Matcher& matcher,
                                                  const HolderRules& rules, const VersionConstraint& constraint);

// Sorted, matched installations behind a runtime's own holder interface.
template <class Interface>
class SortedHolder final : public Interface {
 public:
  SortedHolder(const Matcher* matcher, HolderRules rules) : matcher_(matcher), rules_(std::move(rules)) {}

  void Add(const std::vector<InstallationPtr>& ins) override {
    installations_.insert(installations_.end(), ins.begin(), ins.end());
    InstallationSlice(installations_).Sort();
  }
  std::vector<InstallationPtr> All() const override { return installations_; }
  Result<InstallationPtr> Get(std::string_view version) const override {
    return holderGet(installations_, rules_, version);
  }
  InstallationPtr Latest() const override { return installations_.empty() ? nullptr : installations_.back(); }
  Result<InstallationPtr> Match(const VersionConstraint& constraint) const override {
    return holderMatch(installations_, *matcher_, rules_, constraint);
  }
  versioning::Matching Matching() const override { return matcher_->Matching(); }

 private:
  const Matcher* matcher_;
  HolderRules rules_;
  std::vector<InstallationPtr> installations_;
};

// A switched-off runtime: lists nothing and fails every look-up.
template <class Interface>
class DisabledHolder final : public Interface {
 public:
  DisabledHolder(std::string getMessage, std::string matchMessage)
      : getMessage_(std::move(getMessage)), matchMessage_(std::move(matchMessage)) {}
  void Add(const std::vector<InstallationPtr>&) override {}
  std::vector<InstallationPtr> All() const override { return {}; }
  Result<InstallationPtr> Get(std::string_view) const override { return Unexpected(errors::New(getMessage_)); }
  InstallationPtr Latest() const override { return nullptr; }
  Result<InstallationPtr> Match(const VersionConstraint&) const override {
    return Unexpected(errors::New(matchMessage_));
  }
  versioning::Matching Matching() const override { return "exact"; }

 private:
  std::string getMessage_;
  std::string matchMessage_;
};


}  // namespace halyard::versioning
