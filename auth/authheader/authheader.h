// Finds an API key in a request's headers: "X-Hlx-Authorization" first,
// then "Authorization". The key provider and the service-token step share
// it.
#pragma once

#include <string_view>

#include "auth/authcontext/request.h"

namespace halyard::auth::authheader {

// A header value of one field is the key; of two whose first is "key" or
// "bearer" in any case, the second; anything else holds none. The second
// header is read only when the first gives none. Empty: no key. A view
// into r's header, valid while it stands.
std::string_view ExtractKeyFromRequest(const authcontext::Request& r);

// ExtractKeyFromRequest, or the key a lookup already made for r
// (authcontext::LookUpPresentedKey) remembers: the steps after the first
// do not read the headers again. A view valid while r stands.
std::string_view PresentedKeyOf(const authcontext::Request& r);

// Whether h has either header: without them ExtractKeyFromRequest finds no
// key.
bool MayCarryKey(const util::Header& h);

}  // namespace halyard::auth::authheader
