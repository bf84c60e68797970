// The peers whose identity headers the proxy provider believes: addresses
// and CIDR ranges of the authenticating proxy, and "unix" for the server's
// Unix-socket listener. Only the connection's own peer address counts, never
// a forwarded header.
#pragma once

#include <string>
#include <vector>

#include "util/address_ranges.h"
#include "util/errors.h"

namespace halyard::auth::providers::proxy {

// Contains(peer) says whether a peer is listed.
using TrustedPeers = util::AddressRanges;

// "ProxyAuth.TrustedAddresses lists no address: proxy authentication would
// trust nobody" for an empty list (a bare "TrustedAddresses" line in the
// file); "invalid ProxyAuth.TrustedAddresses entry
// %q" for one that is no address, range or "unix".
[[nodiscard]] Result<TrustedPeers> NewTrustedPeers(const std::vector<std::string>& entries);

}  // namespace halyard::auth::providers::proxy
