/*
 * Serves the shipped examples from a Store through three endpoints: a JSON list, a ZIP download
 * and a thumbnail file. Each demands a signed-in user and looks at no role. The list and thumbnail
 * endpoints split their checks over the layered hooks and return an ApiResult, while the ZIP
 * endpoint does its checks in Setup and writes the response itself. The two keyed endpoints fill
 * key_ during those checks, and their Handle looks the example up with it.
 */
#include "api/examples/examples.h"

#include <set>
#include <string>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/router/invoker/router_context.h"
#include "api/value_json.h"
#include "project/project.h"
#include "util/archive.h"
#include "util/filepath.h"
#include "util/json.h"
#include "util/nlohmann_json.h"

namespace halyard::api::examples {

namespace {

using ::halyard::examples::Example;
using ::halyard::examples::Store;
using json = nlohmann::ordered_json;

// An absent list becomes null, while a present but empty one becomes [], so clients can tell the
// two apart.
json listOrNull(const std::optional<std::vector<std::string>>& list) { return list ? json(*list) : json(nullptr); }

class listExamplesEndpoint final : public router::invoker::BasicLayeredEndpoint {
 public:
  listExamplesEndpoint(std::shared_ptr<const branding::Service> brandingService, std::shared_ptr<const Store> store)
      : branding_(std::move(brandingService)), store_(std::move(store)) {}

  Status CheckUser(const Context& ctx) override { return caller_.Setup(ctx); }

  ApiResult Handle() override {
    ApiResult r;
    auto all = store_->List();
    if (!all) {
      r.Err = all.error();
      return r;
    }
    // Starts as an array so that a manifest without examples answers [] and not null.
    json list = json::array();
    for (const Example& e : *all) {
      // Stays null unless the manifest gave links; a given but empty list becomes []. Only the
      // link text goes through branding, the href is passed on as written.
      json links = nullptr;
      if (e.Links) {
        links = json::array();
        for (const auto& l : *e.Links) {
          links.push_back({{"href", l.HRef}, {"text", branding_->MessageWithSystemName(l.Text)}});
        }
      }
      // Every inner pair starts with a string, so nlohmann builds an object from the braces, and
      // ordered_json keeps the members in this order.
      list.push_back({{"name", e.Name},
                      {"type", e.Type},
                      {"title", e.Title},
                      {"description", branding_->MessageWithSystemName(e.Description)},
                      {"files", listOrNull(e.Files)},
                      {"requirements", listOrNull(e.Requirements)},
                      {"links", std::move(links)}});
    }
    r.Json = RawJSONValue(util::MarshalJSON(list));
    return r;
  }

 private:
  std::shared_ptr<const branding::Service> branding_;
  std::shared_ptr<const Store> store_;
  apicontext::DemandsUser caller_;
};

// Only the example's own name joined with a listed file passes, so nothing
// outside the manifest's list reaches the archive.
util::ZipPathFilter buildValidPathFunc(const Example& e) {
  // Paths are cleaned before they are stored because the lookup is an exact match: for example
  // "hello", the entry "./sub/data.csv" is kept as "hello/sub/data.csv". Without listed files the
  // set is empty and nothing passes. The set is shared, so copies of the filter do not copy it,
  // and std::less<> lets a string_view be looked up without building a string.
  auto valid = std::make_shared<std::set<std::string, std::less<>>>();
  if (e.Files) {
    for (const std::string& f : *e.Files) valid->insert(util::CleanPath(util::JoinPath(e.Name, f)));
  }
  return [valid](std::string_view path) { return valid->contains(path); };
}

class getZipEndpoint final : public router::invoker::RawInvoker {
 public:
  explicit getZipEndpoint(std::shared_ptr<const Store> store) : store_(std::move(store)) {}

  // The first failing step is the answer, so an anonymous caller is refused before the key is
  // looked at.
  Status Setup(const Context& ctx) override {
    HY_TRY(correlation_.Setup(ctx));
    HY_TRY(caller_.Setup(ctx));
    return key_.Setup(ctx);
  }
  // Nothing left to decide: Setup has already demanded a user, and any role may download.
  Status Authorize() override { return {}; }

  void Handle(router::RouterContext& rc) override {
    auto example = store_->Get(key_.Key);
    if (!example) {
      rc.ReplyError(NewApiUserError(4));
      return;
    }
    // The key matched a manifest name exactly, so it is safe in the header.
    rc.SetResponseHeader("Content-Disposition", "attachment; filename=\"" + example->Name + ".zip\"");
    rc.SetResponseHeader("Content-Type", "application/zip");
    // Zip writes straight to the response, so the headers have to be set before this call. On
    // failure they are taken out again; otherwise the JSON error would go out labelled as a ZIP
    // attachment.
    if (Status s = util::Zip(example->Basedir, buildValidPathFunc(*example), *rc.Writer); !s) {
      rc.Writer->Header().Del("Content-Disposition");
      rc.Writer->Header().Del("Content-Type");
      rc.ReplyError(s.error());
      return;
    }
    rc.Writer->WriteHeader(200);
  }

 private:
  std::shared_ptr<const Store> store_;
  apicontext::DemandsCorrelationID correlation_;
  apicontext::DemandsUser caller_;
  apicontext::DemandsKey key_;
};

// Each demand sits in the hook for its layer, and Handle relies on key_ having been set up by
// CheckPath.
class getThumbnailEndpoint final : public router::invoker::BasicLayeredEndpoint {
 public:
  explicit getThumbnailEndpoint(std::shared_ptr<const Store> store) : store_(std::move(store)) {}

  Status CheckEnvironment(const Context& ctx) override { return correlation_.Setup(ctx); }
  Status CheckUser(const Context& ctx) override { return caller_.Setup(ctx); }
  Status CheckPath(const Context& ctx) override { return key_.Setup(ctx); }

  ApiResult Handle() override {
    auto example = store_->Get(key_.Key);
    if (!example) {
      ApiResult r;
      r.Err = NewApiUserError(4);
      return r;
    }
    // The first argument is the file to read, below the example's own directory; the second is the
    // bare name from the manifest, which the client sees as the attachment's name.
    return FileResult(util::JoinPath(example->Basedir, example->Thumbnail), example->Thumbnail);
  }

 private:
  std::shared_ptr<const Store> store_;
  apicontext::DemandsCorrelationID correlation_;
  apicontext::DemandsUser caller_;
  apicontext::DemandsKey key_;
};

}  // namespace

// The three factories capture shared pointers by value and build a new endpoint on each call. The
// endpoints share the store, but the caller and key found for one request are never seen by
// another.
router::invoker::LayeredEndpointFactory NewListExamplesFactory(std::shared_ptr<const branding::Service> brandingService,
                                                               std::shared_ptr<const Store> store) {
  return [brandingService, store]() -> std::unique_ptr<router::invoker::LayeredEndpoint> {
    return std::make_unique<listExamplesEndpoint>(brandingService, store);
  };
}

router::invoker::RawInvokerFactory NewZipFactory(std::shared_ptr<const Store> store) {
  return [store]() -> std::unique_ptr<router::invoker::RawInvoker> { return std::make_unique<getZipEndpoint>(store); };
}

router::invoker::LayeredEndpointFactory NewThumbnailFactory(std::shared_ptr<const Store> store) {
  return [store]() -> std::unique_ptr<router::invoker::LayeredEndpoint> {
    return std::make_unique<getThumbnailEndpoint>(store);
  };
}

}  // namespace halyard::api::examples
