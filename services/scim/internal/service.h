// The SCIM service's request handling shared by its files: the dispatcher
// (scim.cpp), the user resource (users.cpp) and the group resource
// (groups.cpp).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "services/service.h"
#include "store/group_record.h"
#include "store/store.h"
#include "store/user_record.h"
#include "util/errors.h"
#include "util/nlohmann_json.h"
#include "zqlog/logger.h"

namespace halyard::services::scim::internal {

using json = nlohmann::ordered_json;

// What a handler gives the dispatcher: a failure (a ScimError, or any other
// error answered 500), or a status (0 for 200) with an optional body.
struct Result {
  std::optional<Error> Err;
  int Response = 0;
  std::optional<json> Json;
};

inline Result failure(Error err) { return Result{std::move(err), 0, std::nullopt}; }
inline Result ok(int status, json body) { return Result{std::nullopt, status, std::move(body)}; }

// The list response of resources, itemsPerPage their number.
json newListResponseDto(json resources, int64_t totalResults, int64_t startIndex);

// The request's body, at most the API bound; nullopt when there is none.
[[nodiscard]] halyard::Result<std::optional<std::string>> readBody(http::Request& r);

// s with ASCII letters in lower case.
std::string lowerASCII(std::string_view s);

// The member of obj named name in any letter case (the first such), or null.
const json* member(const json& obj, std::string_view name);

struct patchOperation {
  std::string Op;  // lower case
  std::string Path;
  std::optional<json> Value;
};
struct patchOpDto {
  std::vector<std::string> Schemas;
  std::vector<patchOperation> Operations;
};
// The PATCH body with its checks: no body, not a PatchOp document, the
// PatchOp URN missing, an op other than add, remove or replace.
[[nodiscard]] halyard::Result<patchOpDto> parsePatchDto(const std::optional<std::string>& body);

// Texts of a "schemas" member: absent or null is none; anything but a list
// of texts is ErrInvalidBodySyntax.
[[nodiscard]] halyard::Result<std::vector<std::string>> schemasOf(const json& obj);
// A text member: absent or null is empty; another type ErrInvalidBodySyntax.
[[nodiscard]] halyard::Result<std::string> textMember(const json& obj, std::string_view name);

// The "filter" query parameter: absent, or the text (decoded once) with
// whether the raw query could be decoded at all.
struct queryFilter {
  std::optional<std::string> text;
  bool malformed = false;
  std::string raw;  // the filter as sent, for the refusal of a malformed one
};
// startIndex (default 1), count (default 20) and the filter of a listing.
struct listParams {
  int64_t startIndex = 1;
  int64_t count = 20;
  queryFilter filter;
};
listParams readListParams(const http::Request& r);
// 400 invalidFilter "Unsupported filter: %q".
Error unsupportedFilter(std::string_view filter);

class scimService final : public Service {
 public:
  scimService(std::shared_ptr<store::Store> store, std::shared_ptr<zqlog::Logger> lgr, std::string providerName);

  Status Authorize(http::Request& r, RequestEnv& env) override;
  bool CanHandle(const http::Request& r, const RequestEnv& env) override;
  Status HandleRequest(http::ResponseWriter& w, http::Request& r, RequestEnv& env) override;

 private:
  Result handleScimRequest(http::Request& r, const RequestEnv& env, const store::UserRecord& actor);
  Result handleServiceProviderConfig(const http::Request& r);
  Result handleResourceTypes(const http::Request& r, std::string_view path);
  Result handleSchemas(const http::Request& r, std::string_view path);
  // Parts of the user and group resources (users.cpp, groups.cpp).
  Result handleUserRequests(http::Request& r, std::string_view path, const store::UserRecord& actor);
  Result listUsers(const http::Request& r);
  Result createUser(http::Request& r, const store::UserRecord& actor);
  Result replaceUser(http::Request& r, const store::UserRecord& existing, const store::UserRecord& actor);
  Result updateUser(http::Request& r, const store::UserRecord& existing, const store::UserRecord& actor);
  // The record update, its audit entry and, when asked, the lock change
  // with its own entry, for PUT and PATCH.
  Result storeUserChange(const store::UserRecord& before, store::UserRecord& after, bool lockChange,
                         const store::UserRecord& actor);
  Result handleGroupRequests(http::Request& r, std::string_view path, const store::UserRecord& actor);
  Result listGroups(const http::Request& r);
  Result createGroup(http::Request& r, const store::UserRecord& actor);
  Result replaceGroup(http::Request& r, store::GroupRecord& group, const store::UserRecord& actor);
  Result updateGroup(http::Request& r, store::GroupRecord& group, const store::UserRecord& actor);
  Result deleteGroup(const store::GroupRecord& group, const store::UserRecord& actor);
  // The group as stored now, members loaded, answered with status.
  Result answerGroup(store::GroupRecordId id, int status);
  // The member operations, each one transaction with its audit entries.
  Status resolveGroupMembers(const store::GroupRecord& group, const std::vector<std::string>& members,
                             const store::UserRecord& actor);
  Status addGroupMembers(const store::GroupRecord& group, const std::vector<std::string>& members,
                         const store::UserRecord& actor);
  Status removeGroupMembers(const store::GroupRecord& group, const std::vector<std::string>& members,
                            const store::UserRecord& actor);

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<zqlog::Logger> lgr_;
  // Read only: the service answers requests on many threads at once.
  const json cfg_;
  const json rtypes_;
  const std::string providerName_;
};

// 401 without a confirmed user, 403 below administrator or for an unknown
// role text.
Status checkAuth(const RequestEnv& env);

}  // namespace halyard::services::scim::internal
