// The Kubernetes service accounts content may run under. The launcher and
// the cluster back ends load theirs; the fixed manager answers for the other
// ways of running jobs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/context.h"
#include "util/errors.h"
#include "util/value.h"

namespace halyard::launcher {

class ServiceAccountManager {
 public:
  virtual ~ServiceAccountManager() = default;
  // Whether content may name a service account of its own.
  virtual bool ContentServiceAccountsEnabled() const = 0;
  // The global default account, when there is one.
  virtual std::optional<std::string> DefaultAccount() const = 0;
  // Whether a service account may be used.
  virtual bool IsValid(const std::string& name) const = 0;
  // Keeps the list current until ctx ends.
  virtual void Run(const Context& ctx, Duration interval) = 0;
  [[nodiscard]] virtual Result<std::vector<std::string>> ServiceAccounts() const = 0;
};

// A manager over a fixed list: every name is valid while validation is off.
class StaticServiceAccountManager final : public ServiceAccountManager {
 public:
  StaticServiceAccountManager(std::string defaultAccount, std::vector<std::string> serviceAccounts,
                              bool validateServiceAccounts, bool contentServiceAccountsEnabled)
      : defaultAccount_(std::move(defaultAccount)),
        serviceAccounts_(std::move(serviceAccounts)),
        validateServiceAccounts_(validateServiceAccounts),
        contentServiceAccountsEnabled_(contentServiceAccountsEnabled) {}

  bool ContentServiceAccountsEnabled() const override { return contentServiceAccountsEnabled_; }
  // The account as given, the empty text included.
  std::optional<std::string> DefaultAccount() const override { return defaultAccount_; }
  bool IsValid(const std::string& name) const override;
  void Run(const Context&, Duration) override {}
  Result<std::vector<std::string>> ServiceAccounts() const override { return serviceAccounts_; }

 private:
  std::string defaultAccount_;
  std::vector<std::string> serviceAccounts_;
  bool validateServiceAccounts_;
  bool contentServiceAccountsEnabled_;
};

}  // namespace halyard::launcher
