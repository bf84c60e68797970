/*
 * Serves the legacy queue list and the removal of single items. Both endpoints derive from
 * adminInvoker, whose Setup finds the caller and whose Authorize compares the role, so Setup must
 * run first. The list is assembled as JSON text by DisplayItemJSON, while removal leaves the
 * decision to the store and passes its error on.
 */
#include "api/queue/queue.h"

#include "api/api_error.h"
#include "api/api_result.h"
#include "api/apicontext/apicontext.h"
#include "api/value_json.h"
#include "queue/item_type.h"
#include "util/encoding.h"
#include "util/json.h"
#include "util/timefmt.h"

namespace halyard::api::queue {
namespace {

std::string nanoTime(util::TimePoint t) { return util::JSONQuote(util::FormatTime(t, util::kRFC3339Nano, true)); }

// Only a database NULL becomes null; a valid but empty string is written as "".
std::string nullText(const store::NullString& s) { return s.Valid ? util::JSONQuote(s.String) : "null"; }


// Setup takes the caller; only an administrator passes authorisation.
class adminInvoker : public router::invoker::Invoker {
 public:
  adminInvoker(std::shared_ptr<store::Store> store, ApiErrorCode refusal)
      : store_(std::move(store)), refusal_(refusal) {}
  Status Setup(const Context& ctx) override { return caller_.Setup(ctx); }
  Status Authorize() override {
    if (caller_.Role != auth::authroles::AuthRoleAdministrator) return Unexpected(NewApiUserError(refusal_));
    return Ok();
  }

 protected:
  std::shared_ptr<store::Store> store_;
  // The error code for callers who are not administrators, the one thing in which the two
  // endpoints' authorisation differs.
  ApiErrorCode refusal_;
  apicontext::DemandsUser caller_;
};

class listEndpoint final : public adminInvoker {
 public:
  explicit listEndpoint(std::shared_ptr<store::Store> store) : adminInvoker(std::move(store), 19) {}
  ApiResult Handle() override {
    auto items = store::ListAllQueueItems(*store_);
    if (!items) return ErrorResult(items.error());
    std::string out = "[";
    for (const store::QueueItem& item : *items) {
      // Anything beyond the opening bracket means an item was written, so this one needs a comma.
      // No items leaves "[]".
      if (out.size() > 1) out += ',';
      out += DisplayItemJSON(item);
    }
    out += ']';
    ApiResult r;
    // The text is already JSON and goes out raw; quoting it again would turn the array into a
    // string.
    r.Json = RawJSONValue(std::move(out));
    return r;
  }
};

class removeEndpoint final : public adminInvoker {
 public:
  explicit removeEndpoint(std::shared_ptr<store::Store> store) : adminInvoker(std::move(store), 20) {}
  Status Setup(const Context& ctx) override {
    // This override hides the base version, so it has to call it; otherwise caller_ stays unfilled
    // and Authorize has no role to compare.
    HY_TRY(adminInvoker::Setup(ctx));
    return id_.Setup(ctx);
  }
  ApiResult Handle() override {
    if (Status s = store::QueueDelete(*store_, id_.Id); !s) return ErrorResult(s.error());
    ApiResult r;
    r.AddHeader("Content-Type", "text/plain; charset=utf-8");
    return r;
  }

 private:
  apicontext::DemandsTargetId id_;
};

}  // namespace

std::string DisplayItemJSON(const store::QueueItem& item) {
  // The leading :: is needed because a bare queue:: would find this namespace,
  // halyard::api::queue. A type number without a name, such as 9 in the tests, does not fail the
  // list.
  auto [type, err] = ::halyard::queue::ItemTypeOf(item.Type);
  const std::string typeName = err ? "Unknown" : ::halyard::queue::String(type);
  return "{\"id\":" + std::to_string(item.Id) + ",\"queue\":" + util::JSONQuote(item.Name) +
         ",\"priority\":" + std::to_string(item.Priority) + ",\"type\":" + util::JSONQuote(typeName) +
         ",\"item\":" + util::JSONQuote(util::Base64Encode(item.Item.data)) +
         ",\"permit\":" + nullText(item.Permit) +
         ",\"heartbeat\":" + (item.Heartbeat.Valid ? nanoTime(item.Heartbeat.Time) : std::string("null")) +
         ",\"hostname\":" + nullText(item.Hostname) + ",\"created_time\":" + nanoTime(item.CreatedTime) +
         ",\"updated_time\":" + nanoTime(item.UpdatedTime) + "}";
}

router::invoker::InvokerFactory NewListFactory(std::shared_ptr<store::Store> store) {
  // A new endpoint for each call, as it keeps the caller of one request in its fields.
  return [store]() -> std::unique_ptr<router::invoker::Invoker> { return std::make_unique<listEndpoint>(store); };
}

router::invoker::InvokerFactory NewRemoveFactory(std::shared_ptr<store::Store> store) {
  return [store]() -> std::unique_ptr<router::invoker::Invoker> { return std::make_unique<removeEndpoint>(store); };
}

}  // namespace halyard::api::queue
