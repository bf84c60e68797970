/*
 * Serves pages of work-queue items to administrators as JSON. The factory makes a new endpoint on
 * each call, and all of them share one store. The checks fill the endpoint's members and Handle
 * only reads them, so CheckInputLoads has to run before CheckInputValid, and both before Handle.
 */
#include "api/queue/v1/queue.h"

#include <array>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "api/apitypes/apitypes.h"
#include "api/apitypes/paging.h"
#include "api/value_json.h"
#include "queue/item_type.h"
#include "store/queue.h"
#include "util/json.h"

namespace halyard::api::queue::v1 {
namespace {

// Both the names a request may use and the set listed when it names none: a queue added here is
// accepted and joins the default listing. The array size must change with it.
constexpr std::array<std::string_view, 4> kQueueNames = {"default", "git", "memberships", "job-finalizer"};

// Each default stands twice, as an initializer and in the field's tag; keep the two in step.
struct queueInputDTO {
  std::string QueueNames;
  int32_t PageNumber = 1;
  int32_t PageSize = 20;
  bool AscOrder = true;

  static constexpr auto Fields() {
    using R = queueInputDTO;
    return std::tuple{util::Field("QueueNames", &R::QueueNames).Tags(R"(param:"queue_names" default:"")"),
                      util::Field("PageNumber", &R::PageNumber).Tags(R"(param:"page_number" default:"1" min:"1")"),
                      util::Field("PageSize", &R::PageSize).Tags(R"(param:"page_size" default:"20" min:"1")"),
                      util::Field("AscOrder", &R::AscOrder).Tags(R"(param:"asc_order" default:"true")")};
  }
};

// The id goes out as a string, so 42 becomes "42". An item whose type is not recognised still
// appears, just without "job_type", so one odd row does not fail the page.
std::string queueItemJSON(const store::QueueItem& item) {
  auto [type, err] = ::halyard::queue::ItemTypeOf(item.Type);
  std::string out = "{\"id\":" + util::JSONQuote(std::to_string(item.Id)) + ",\"name\":" + util::JSONQuote(item.Name);
  if (!err) out += ",\"job_type\":" + util::JSONQuote(::halyard::queue::String(type));
  // "started_time" is present even for an item that has not started; it then holds the zero time
  // point.
  out += ",\"created_time\":" + apitypes::Time{item.CreatedTime}.MarshalJSON() +
         ",\"updated_time\":" + apitypes::Time{item.UpdatedTime}.MarshalJSON() + ",\"started_time\":" +
         apitypes::Time{item.StartedTime.Valid ? item.StartedTime.Time : util::TimePoint{}}.MarshalJSON() + "}";
  return out;
}

class getEndpoint final : public router::invoker::BasicLayeredEndpoint {
 public:
  explicit getEndpoint(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

  Status CheckUser(const Context& ctx) override { return caller_.Setup(ctx); }
  Status CheckInputLoads(const Context& ctx) override { return apicontext::ExtractQueryParams(ctx, input_); }
  // Cuts the list at each comma. For "git,default" the first comma is at 3, giving "git", and
  // start becomes 4; no further comma is found, so the rest, "default", is the last name. Names
  // must match exactly, without trimming: "git," ends in an empty name and is refused. Repeated
  // names are kept as given.
  Status CheckInputValid() override {
    if (input_.QueueNames.empty()) {
      queueNames_.assign(kQueueNames.begin(), kQueueNames.end());
      return Ok();
    }
    size_t start = 0;
    while (true) {
      const size_t comma = input_.QueueNames.find(',', start);
      std::string name = input_.QueueNames.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (std::find(kQueueNames.begin(), kQueueNames.end(), name) == kQueueNames.end()) {
        return Unexpected(NewApiUserError(25));
      }
      queueNames_.push_back(std::move(name));
      if (comma == std::string::npos) return Ok();
      start = comma + 1;
    }
  }

  ApiResult Handle() override {
    ApiResult r;
    store::paging::OffsetParams params;
    params.PageNumber = input_.PageNumber;
    params.PageSize = input_.PageSize;
    params.AscOrder = input_.AscOrder;
    auto page = store::ListQueueItemsPaged(*store_, queueNames_, params);
    if (!page) {
      r.Err = page.error();
      return r;
    }
    const auto& [items, info] = *page;
    // The page number in the reply is the one the store reports, not the one requested.
    r.Json = RawJSONValue(apitypes::OffsetPageJSON(info.CurrentPageNumber, info.TotalCount, items, queueItemJSON));
    return r;
  }

 private:
  std::shared_ptr<store::Store> store_;
  apicontext::DemandsAdministrator caller_;
  queueInputDTO input_;
  std::vector<std::string> queueNames_;
};

}  // namespace

router::invoker::LayeredEndpointFactory NewGetFactory(std::shared_ptr<store::Store> store) {
  return
      [store]() -> std::unique_ptr<router::invoker::LayeredEndpoint> { return std::make_unique<getEndpoint>(store); };
}

}  // namespace halyard::api::queue::v1
