// The service accounts content may run under with the direct cluster back
// end: those of the namespace carrying the service-account label, kept in
// memory and refreshed every minute.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kubernetes/client.h"
#include "launcher/service_accounts.h"

namespace halyard::zqlog {
class DebugLogger;
}

namespace halyard::kubernetes {

class ServiceAccountManager final : public launcher::ServiceAccountManager {
 public:
  ServiceAccountManager(std::shared_ptr<const zqlog::DebugLogger> logger, std::shared_ptr<KubernetesClient> client,
                        std::shared_ptr<std::shared_mutex> mu)
      : logger_(std::move(logger)), client_(std::move(client)), mu_(std::move(mu)) {}

  // Content may always choose its account.
  bool ContentServiceAccountsEnabled() const override { return true; }
  // None: the job base's account serves as the default.
  std::optional<std::string> DefaultAccount() const override { return std::nullopt; }
  // Exactly one of the labelled names; false for every name before the
  // first refresh succeeded.
  bool IsValid(const std::string& name) const override;
  // Refreshes now, then every interval until ctx ends.
  void Run(const halyard::Context& ctx, Duration interval) override;
  // A copy of the names, in the server's order; never fails.
  Result<std::vector<std::string>> ServiceAccounts() const override;

  // One listing (30 s at most); a failure is logged and keeps the names.
  void Refresh(const halyard::Context& ctx);

 private:
  std::shared_ptr<const zqlog::DebugLogger> logger_;
  std::shared_ptr<KubernetesClient> client_;
  std::shared_ptr<std::shared_mutex> mu_;
  std::vector<std::string> serviceAccounts_;
};

}  // namespace halyard::kubernetes
