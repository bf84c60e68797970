/*
 * Chooses between two routers by a flag fixed at construction; the result is one of the caller's
 * own pointers, so the caller keeps ownership and must keep the router alive.
 */
#include "worker/proxy/router_selector.h"

namespace halyard::worker::proxy {
namespace {

class contentRouterSelector final : public ContentRouterSelector {
 public:
  explicit contentRouterSelector(bool proxyEnabled) : proxyEnabled_(proxyEnabled) {}
  Result<const ContentRouter*> Select(const ContentRouter* proxy, const ContentRouter* server) const override {
    // Both are checked before the flag is read, so a missing router fails even when the other
    // would be chosen.
    if (proxy == nullptr || server == nullptr) return Unexpected(errors::New("proxy and server must be non-nil"));
    return proxyEnabled_ ? proxy : server;
  }

 private:
  bool proxyEnabled_;
};

}  // namespace

std::unique_ptr<ContentRouterSelector> NewContentRouterSelector(bool proxyEnabled) {
  return std::make_unique<contentRouterSelector>(proxyEnabled);
}

}  // namespace halyard::worker::proxy
