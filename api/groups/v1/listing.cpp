/*
 * Answers the group listing with one page of records, the page number and the total. Setup checks
 * the provider, the caller and the query parameters; Handle then settles whose groups may be
 * listed and makes one store query from that. The restriction on viewers is therefore part of the
 * query, and the page and the total both follow it.
 */
#include "api/groups/v1/listing.h"

#include <cstdint>
#include <string>
#include <tuple>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "api/groups/v1/group_dto.h"
#include "api/groups/v1/replies.h"
#include "api/value_json.h"
#include "store/groups.h"
#include "store/users.h"
#include "util/fmt.h"
#include "util/record_fields.h"
#include "util/text_helpers.h"

namespace halyard::api::groups::v1 {

namespace {

struct searchInputDTO {
  std::string Prefix;
  // Only the groups this user belongs to: a user's page asks for hers in
  // one listing instead of reading every group's members.
  std::string MemberGuid;
  int32_t PageNumber = 1;
  int32_t PageSize = 20;
  bool AscOrder = true;
  static constexpr auto Fields() {
    using R = searchInputDTO;
    // Values outside min and max are refused while the query is read, not pulled back into range:
    // page_size=501 is an error and does not become 500.
    return std::tuple{util::Field("Prefix", &R::Prefix).Tags(R"(param:"prefix" default:"")"),
                      util::Field("MemberGuid", &R::MemberGuid).Tags(R"(param:"member_guid" default:"")"),
                      util::Field("PageNumber", &R::PageNumber).Tags(R"(param:"page_number" default:"1" min:"1")"),
                      util::Field("PageSize", &R::PageSize).Tags(R"(param:"page_size" default:"20" min:"1" max:"500")"),
                      util::Field("AscOrder", &R::AscOrder).Tags(R"(param:"asc_order" default:"true")")};
  }
};

class searchEndpoint final : public router::invoker::Invoker {
 public:
  searchEndpoint(std::shared_ptr<store::Store> store, std::shared_ptr<auth::authcontext::AuthProvider> provider)
      : store_(std::move(store)), provider_(std::move(provider)) {}

  // The provider is checked first, so when groups are off the refusal is the same for every
  // caller, signed in or not.
  Status Setup(const Context& ctx) override {
    if (!provider_->GroupAttributes().GroupsEnabled) {
      return Unexpected(
          ProviderRefusal("The authentication provider %s is not configured to support groups.", provider_->Name()));
    }
    HY_TRY(caller_.Setup(ctx));
    return apicontext::ExtractQueryParams(ctx, input_);
  }

  // Nobody is turned away at this step: Handle narrows the listing for a restricted viewer and
  // refuses her there if she asks for someone else's groups.
  Status Authorize() override { return Ok(); }

  ApiResult Handle() override {
    store::NullString prefix;
    if (!util::TrimSpace(input_.Prefix).empty()) prefix = store::NullString{input_.Prefix, true};
    int64_t member = 0;
    // An id of 0 means no filter by member. Setting the viewer's own id here also lets the block
    // below tell a restricted caller from the rest.
    if (RestrictedViewer(caller_.Role)) member = caller_.User->Id;
    if (!input_.MemberGuid.empty()) {
      auto guid = store::GUIDFromString(input_.MemberGuid);
      if (!guid) return Failure(NewApiUserErrorWithCustomMessage(3, Sprintf("invalid GUID: %s", input_.MemberGuid)));
      // A viewer who sees only her own groups asks only after her own, and
      // is refused before any look-up: the answer must not tell her which
      // other GUIDs are users.
      if (member != 0) {
        if (*guid != caller_.User->Guid) return Failure(NewApiUserError(22));
      } else {
        auto user = store::GetUserByGuid(*store_, *guid);
        if (!user) return Failure(user.error());
        member = user->Id;
      }
    }
    auto page = store::ListGroups(*store_, prefix, member,
                                  store::paging::OffsetParams{input_.PageNumber, input_.PageSize, input_.AscOrder});
    if (!page) return Failure(page.error());
    // The records arrive as finished JSON text and are joined by hand. Only numbers are added
    // around them, so nothing here needs escaping, and an empty page gives an empty array.
    std::string out = "{\"results\":[";
    for (size_t i = 0; i < page->Groups.size(); i++) {
      if (i > 0) out += ',';
      out += MarshalGroupRecord(page->Groups[i]);
    }
    // The total covers all matches, not this page: with five groups, page 4 at two per page has no
    // results but still reports 5.
    out += "],\"current_page\":" + std::to_string(input_.PageNumber) +
           ",\"total\":" + std::to_string(page->PagingInfo.TotalCount) + "}";
    ApiResult r;
    r.JsonText = std::move(out);
    return r;
  }

 private:
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<auth::authcontext::AuthProvider> provider_;
  apicontext::DemandsUser caller_;
  searchInputDTO input_;
};

}  // namespace

router::invoker::InvokerFactory NewSearchFactory(std::shared_ptr<store::Store> store,
                                                 std::shared_ptr<auth::authcontext::AuthProvider> provider) {
  // Each call makes a new endpoint, because caller_ and input_ hold the state of one request; the
  // store and the provider are shared.
  return [store, provider]() -> std::unique_ptr<router::invoker::Invoker> {
    return std::make_unique<searchEndpoint>(store, provider);
  };
}

}  // namespace halyard::api::groups::v1
