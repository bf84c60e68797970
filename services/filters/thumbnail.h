// The operations of the thumbnail filter: which requests ask for a content
// item's thumbnail, who may see it, and the plain error reply.
#pragma once

#include <functional>

#include "http/request.h"
#include "http/response_writer.h"
#include "services/request_env.h"
#include "store/user_record.h"
#include "util/errors.h"
#include "worker/appspec/app_spec.h"

namespace halyard::services::filters {

// The content authoriser's check of user (null: anonymous) for spec, with
// locked content enforced or not.
using ContentAuthorize =
    std::function<Status(const store::UserRecord* user, const worker::AppSpec& spec, bool enforceLocked)>;

// Whether the request asks for its content item's thumbnail (its Prefix
// followed by "/__thumbnail__").
bool canHandle(const http::Request& r, const RequestEnv& env);

// authorizer's verdict for the request's user, locked content not
// enforced. A refusal other than ErrUnauthorizedAccess is returned as it
// is; that one becomes API error 231 (no content) for an administrator and
// API error 4 (not found) for anyone else, so a thumbnail a viewer may not
// see looks missing. A role other than viewer, publisher or administrator
// fails with "Unrecognized auth role.".
[[nodiscard]] Status authorize(const ContentAuthorize& authorizer, const http::Request& r, const RequestEnv& env);

// The code with its reason phrase as a plain-text body.
void httpError(http::ResponseWriter& w, int code);

}  // namespace halyard::services::filters
