/*
 * Serves the custom documentation text through three endpoint classes, one each to read, replace
 * and delete it, and the factories that build a new endpoint on every call. The checks leave the
 * caller and the decoded text in members that Handle then uses, so an endpoint must run its caller
 * check, body load and size check before Handle, and its state belongs to one request. Expected
 * failures become API codes, while other store failures become server errors. The two changing
 * endpoints write an audit entry once the store has succeeded.
 */
#include "api/system/documentation.h"

#include <set>
#include <string>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "api/apitypes/apitypes.h"
#include "api/value_json.h"
#include "auditing/audit.h"
#include "store/errors.h"
#include "util/json.h"
#include "util/nlohmann_json.h"

namespace halyard::api::system {

namespace {

// A store failure other than not-found: logged, the client sees only 500.
Error storeFailure(const Error& err) { return NewServerErrorFromString(err.Message()); }

ApiResult failed(Error err) {
  ApiResult r;
  r.Err = std::move(err);
  return r;
}

// The content type is set by hand even though a 204 has no body; clients see it in the reply.
ApiResult noContent() {
  ApiResult r;
  r.Response = 204;
  r.AddHeader("Content-Type", "text/plain; charset=utf-8");
  return r;
}

// Setup comes first because it fills in the role tested next, and its own error is passed on, so a
// request without a user is not reported as 22. The caller stays filled for the audit entry in
// Handle.
Status administrator(apicontext::DemandsUser& caller, const Context& ctx) {
  HY_TRY(caller.Setup(ctx));
  if (caller.Role != auth::authroles::AuthRoleAdministrator) return std::unexpected(NewApiUserError(22));
  return {};
}

class getDocumentationEndpoint final : public router::invoker::BasicLayeredEndpoint {
 public:
  explicit getDocumentationEndpoint(std::shared_ptr<store::CustomDocumentationStore> docs) : docs_(std::move(docs)) {}

  Status CheckUser(const Context& ctx) override { return caller_.Setup(ctx); }

  ApiResult Handle() override {
    auto doc = docs_->GetCustomDocumentation();
    if (!doc) {
      if (errors::Is(doc.error(), store::ErrorNotFound)) return failed(NewApiUserError(4));
      return failed(storeFailure(doc.error()));
    }
    ApiResult r;
    // The text is quoted and escaped here, while the time is inserted without added quotes because
    // MarshalJSON already returns a complete JSON value.
    r.Json = RawJSONValue("{\"content\":" + util::JSONQuote(doc->Content) +
                          ",\"created_time\":" + apitypes::Time{doc->CreatedTime}.MarshalJSON() + "}");
    return r;
  }

 private:
  std::shared_ptr<store::CustomDocumentationStore> docs_;
  apicontext::DemandsUser caller_;
};

// The body: a text and an API time that the store's own time replaces.
Status decodeSetBody(std::string_view json, std::string& content) {
  HY_TRY_ASSIGN(nlohmann::json j, util::ParseJSON(json));
  if (!j.is_object()) return std::unexpected(errors::New("the body is not a JSON object"));
  std::string text;
  // A missing or null content counts as empty text: this decoder takes {} and {"content":null}
  // alike and yields "". Any other type than a string is an error.
  if (auto it = j.find("content"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(errors::New("content is not a string"));
    text = it->get<std::string>();
  }
  // The time is parsed only to reject a malformed one, such as "yesterday", and is then dropped.
  if (auto it = j.find("created_time"); it != j.end() && !it->is_null()) {
    apitypes::Time ignored;
    HY_TRY(ignored.UnmarshalJSON(it->dump()));
  }
  // Assigned last, so a body rejected at any step leaves the caller's text unchanged.
  content = std::move(text);
  return {};
}

class setDocumentationEndpoint final : public router::invoker::BasicLayeredEndpoint {
 public:
  explicit setDocumentationEndpoint(std::shared_ptr<store::Store> store)
      : store_(std::move(store)), docs_(store::NewCustomDocumentationStore(store_)) {}

  Status CheckUser(const Context& ctx) override { return administrator(caller_, ctx); }

  Status CheckInputLoads(const Context& ctx) override {
    // The member names a body may have; decodeSetBody does not look for others, so the strictness
    // rests on this set. A new member has to be added in both places.
    static const std::set<std::string, std::less<>> known = {"content", "created_time"};
    return apicontext::JsonContentWithCheck(
        ctx, [this](std::string_view json) { return decodeSetBody(json, content_); }, &known);
  }

  Status CheckInputValid() override {
    // A text of exactly 500,000 bytes passes and one of 500,001 gets 255; an empty text passes
    // too.
    if (content_.size() > kMaxCustomDocumentationBytes) return std::unexpected(NewApiUserError(255));
    return {};
  }

  ApiResult Handle() override {
    // A failed save returns before the audit call, so the log holds no entry for a change that did
    // not happen.
    if (Status s = docs_->SetCustomDocumentation(content_); !s) return failed(storeFailure(s.error()));
    auditing::AuditByUser(*store_, caller_.User, store::AuditAction::SetCustomDocumentation, {});
    return noContent();
  }

 private:
  // Must stay declared before docs_: members are initialised in declaration order, and docs_ is
  // built from store_ because the constructor's argument has been moved from by then.
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<store::CustomDocumentationStore> docs_;
  apicontext::DemandsUser caller_;
  std::string content_;
};

class deleteDocumentationEndpoint final : public router::invoker::BasicLayeredEndpoint {
 public:
  explicit deleteDocumentationEndpoint(std::shared_ptr<store::Store> store)
      : store_(std::move(store)), docs_(store::NewCustomDocumentationStore(store_)) {}

  Status CheckUser(const Context& ctx) override { return administrator(caller_, ctx); }

  ApiResult Handle() override {
    if (Status s = docs_->DeleteCustomDocumentation(); !s) {
      // A missing document is 17 here but 4 when reading. Returning at this point also keeps a
      // delete that removed nothing out of the audit log.
      if (errors::Is(s.error(), store::ErrorNotFound)) return failed(NewApiUserError(17));
      return failed(storeFailure(s.error()));
    }
    auditing::AuditByUser(*store_, caller_.User, store::AuditAction::DeleteCustomDocumentation, {});
    return noContent();
  }

 private:
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<store::CustomDocumentationStore> docs_;
  apicontext::DemandsUser caller_;
};

}  // namespace

router::invoker::LayeredEndpointFactory NewGetDocumentationFactory(
    std::shared_ptr<store::CustomDocumentationStore> docs) {
  // The captured pointer keeps the store alive as long as the factory, and each call returns an
  // endpoint with no state from earlier requests.
  return [docs]() -> std::unique_ptr<router::invoker::LayeredEndpoint> {
    return std::make_unique<getDocumentationEndpoint>(docs);
  };
}

router::invoker::LayeredEndpointFactory NewSetDocumentationFactory(std::shared_ptr<store::Store> store) {
  return [store]() -> std::unique_ptr<router::invoker::LayeredEndpoint> {
    return std::make_unique<setDocumentationEndpoint>(store);
  };
}

router::invoker::LayeredEndpointFactory NewDeleteDocumentationFactory(std::shared_ptr<store::Store> store) {
  return [store]() -> std::unique_ptr<router::invoker::LayeredEndpoint> {
    return std::make_unique<deleteDocumentationEndpoint>(store);
  };
}

}  // namespace halyard::api::system
