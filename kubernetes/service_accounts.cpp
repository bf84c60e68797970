/*
 * Keeps the names of the labelled service accounts in memory, so that checking a name needs no
 * call to the cluster. Run calls Refresh at once and again after each wait. Refresh replaces the
 * whole vector under the exclusive lock, while readers share the lock.
 */
#include "kubernetes/service_accounts.h"

#include "kubernetes/resources.h"
#include "zqlog/debug_logger.h"

namespace halyard::kubernetes {

namespace {
constexpr std::chrono::seconds kRefreshTimeout{30};
}

bool ServiceAccountManager::IsValid(const std::string& name) const {
  std::shared_lock lock(*mu_);
  return std::find(serviceAccounts_.begin(), serviceAccounts_.end(), name) != serviceAccounts_.end();
}

Result<std::vector<std::string>> ServiceAccountManager::ServiceAccounts() const {
  std::shared_lock lock(*mu_);
  // The copy is made before the lock is released.
  return serviceAccounts_;
}

void ServiceAccountManager::Refresh(const halyard::Context& ctx) {
  auto [child, cancel] = WithTimeout(ctx, kRefreshTimeout);
  // The label key alone selects every account that carries it, whatever its value.
  auto list = client_->ListServiceAccounts(child, ListOptions{ServiceAccountLabelKey(), ""});
  cancel();
  if (!list) {
    logger_->Debugf("failed to refresh kubernetes service accounts: %s", list.error().Message());
    return;
  }
  // Listing and gathering both happen without the lock, so readers wait only for the move. A reply
  // without an items array clears the list.
  std::vector<std::string> names;
  if (list->contains("items") && (*list)["items"].is_array()) {
    for (const Object& item : (*list)["items"]) names.push_back(Name(item));
  }
  std::unique_lock lock(*mu_);
  serviceAccounts_ = std::move(names);
}

void ServiceAccountManager::Run(const halyard::Context& ctx, Duration interval) {
  Refresh(ctx);
  while (!ctx.Wait(interval)) Refresh(ctx);
}

}  // namespace halyard::kubernetes
