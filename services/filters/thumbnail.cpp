/*
 * Recognises thumbnail requests, turns the authoriser's verdict into the API error to send, and
 * writes plain error replies. Both canHandle and authorize depend on env.AppSpec having been set
 * earlier.
 */
#include "services/filters/thumbnail.h"

#include "api/api_error.h"
#include "http/status.h"
#include "services/errors.h"

namespace halyard::services::filters {

bool canHandle(const http::Request& r, const RequestEnv& env) {
  if (!env.AppSpec) return false;
  // Compared in pieces: every content request passes here.
  constexpr std::string_view suffix = "/__thumbnail__";
  std::string_view path = r.URL.Path;
  const std::string& prefix = env.AppSpec->Prefix;
  // Equal length plus both ends matching proves equality without building a string: Prefix
  // "/content/7" has 10 characters, the suffix 14, so only a path of 24 is compared further.
  return path.size() == prefix.size() + suffix.size() && path.starts_with(prefix) && path.ends_with(suffix);
}

Status authorize(const ContentAuthorize& authorizer, const http::Request&, const RequestEnv& env) {
  if (!env.AppSpec) return Unexpected(api::NewApiUserError(4));
  Status st = authorizer(env.User(), *env.AppSpec, false);
  if (st) return st;
  // Other failures, such as a store error, keep their own meaning and are not disguised as missing
  // content.
  if (!errors::Is(st.error(), ErrUnauthorizedAccess)) return st;
  const store::UserRecord* user = env.User();
  if (user == nullptr) return Unexpected(api::NewApiUserError(4));
  const std::string& role = user->UserRole;
  if (role == "administrator") return Unexpected(api::NewApiUserError(231));
  if (role.empty() || role == "viewer" || role == "publisher") return Unexpected(api::NewApiUserError(4));
  return Unexpected(errors::New("Unrecognized auth role."));
}

void httpError(http::ResponseWriter& w, int code) { http::ReplyError(w, http::StatusText(code), code); }

}  // namespace halyard::services::filters
