// Runs a routine on a connection of the client's run* family and hands its
// result back: the operations' one shape.
#pragma once

#include <optional>
#include <utility>

#include "auth/providers/ldap/connection.h"
#include "util/errors.h"

namespace halyard::auth::providers::ldap::internal {

template <class T, class Run, class Body>
Result<T> collect(Run run, Body body) {
  std::optional<T> out;
  Status st = run([&](Connection& conn) -> Status {
    Result<T> r = body(conn);
    if (!r) return Unexpected(r.error());
    out = std::move(*r);
    return Ok();
  });
  if (!st) return Unexpected(st.error());
  return std::move(*out);
}

}  // namespace halyard::auth::providers::ldap::internal
