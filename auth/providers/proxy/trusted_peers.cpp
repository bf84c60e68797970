/*
 * Parses the configured peer entries and turns an empty result into an error, so a caller that
 * gets a list has at least one peer.
 */
#include "auth/providers/proxy/trusted_peers.h"

namespace halyard::auth::providers::proxy {

Result<TrustedPeers> NewTrustedPeers(const std::vector<std::string>& entries) {
  HY_TRY_ASSIGN(TrustedPeers peers, util::ParseAddressRanges(entries, "ProxyAuth.TrustedAddresses"));
  if (peers.Empty()) {
    return Unexpected(
        errors::New("ProxyAuth.TrustedAddresses lists no address: proxy authentication would trust nobody"));
  }
  return peers;
}

}  // namespace halyard::auth::providers::proxy
