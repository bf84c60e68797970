/*
 * Derives the path, the query arguments and the server address input from a request's stored
 * fields.
 */
#include "auth/authcontext/request.h"

namespace halyard::auth::authcontext {

// Without a "?" find gives npos, and substr then returns the whole target.
std::string_view Request::Path() const { return std::string_view(Target).substr(0, Target.find('?')); }

util::QueryArgs Request::Query() const {
  auto q = Target.find('?');
  if (q == std::string::npos) return {};
  auto args = util::ParseQuery(std::string_view(Target).substr(q + 1));
  return args ? *args : util::QueryArgs{};
}

locations::IncomingRequest Request::Incoming() const {
  return locations::IncomingRequest{Target, Host, TLS, Header};
}

}  // namespace halyard::auth::authcontext
