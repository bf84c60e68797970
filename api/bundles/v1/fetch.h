// The fetch of a bundle archive from a URL: one GET, redirects (at most 10)
// followed here so that every hop's host passes the outbound address check
// and the connection goes only to the addresses checked. http and https only.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "util/errors.h"
#include "util/io.h"

namespace halyard::api::bundles::v1 {

// A response other than 200 from the last hop; its body is dropped.
extern const Error ErrFetchStatus;

// Opens url and returns the 200 response's body as a stream. A refused hop
// fails with util::OutboundRefusal, a status other than 200 (after
// redirects) with ErrFetchStatus, any transport failure with its text.
// timeout bounds the whole fetch, body included.
[[nodiscard]] Result<std::unique_ptr<io::Reader>> FetchURL(const std::string& url, std::chrono::milliseconds timeout);

}  // namespace halyard::api::bundles::v1
