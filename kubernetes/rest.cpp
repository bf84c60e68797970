#include "kubernetes/rest.h"

#include <fstream>
#include <sstream>

#include "kubernetes/errors.h"
#include "util/fmt.h"
#include "util/io.h"
#include "util/json.h"
#include "util/url.h"

namespace halyard::kubernetes {

namespace {

// Bounds an answer read whole (lists of a busy namespace stay far below it).
constexpr size_t kMaxBodyBytes = 256 << 20;

Result<Object> decodeResponse(std::unique_ptr<httpclient::Response> resp, int want) {
  HY_TRY_ASSIGN(std::string body, httpclient::ReadAll(resp->Body(), kMaxBodyBytes));
  resp->Close();
  if (resp->Status != want && (want != 200 || resp->Status < 200 || resp->Status >= 300)) {
    return Unexpected(StatusError(resp->Status, body));
  }
  auto parsed = util::ParseJSON(body);
  if (!parsed) return Unexpected(Errorf("cannot decode the API server's answer: %w", parsed.error()));
  return std::move(*parsed);
}

class streamWatcher final : public Watcher {
 public:
  explicit streamWatcher(std::unique_ptr<httpclient::Response> resp) : resp_(std::move(resp)), stream_(resp_->Body()) {}
  ~streamWatcher() override { resp_->Close(); }

  Result<WatchEvent> Next() override {
    HY_TRY_ASSIGN(const std::string text, stream_.Next());
    HY_TRY_ASSIGN(Object ev, util::ParseJSON(text));
    WatchEvent out;
    out.Type = ev.is_object() ? ev.value("type", "") : "";
    if (ev.is_object() && ev.contains("object")) out.Item = std::move(ev["object"]);
    if (out.Type == "ERROR") {
      return Unexpected(StatusError(out.Item.is_object() ? out.Item.value("code", 500) : 500, util::MarshalJSON(out.Item)));
    }
    return out;
  }

 private:
  std::unique_ptr<httpclient::Response> resp_;
  httpclient::JSONStream stream_;
};

std::string listQuery(const ListOptions& opts) {
  std::string q;
  auto add = [&](std::string_view k, const std::string& v) {
    if (v.empty()) return;
    q += (q.empty() ? "" : "&") + std::string(k) + "=" + util::QueryEscape(v);
  };
  add("labelSelector", opts.LabelSelector);
  add("fieldSelector", opts.FieldSelector);
  return q;
}

}  // namespace

Error StatusError(int status, const std::string& body) {
  auto parsed = util::ParseJSON(body);
  if (parsed && parsed->is_object() && parsed->value("kind", "") == "Status") {
    const Object& s = *parsed;
    const int code = s.contains("code") && s["code"].is_number_integer() ? s["code"].get<int>() : status;
    return NewAPIError(code, s.value("reason", ""), s.value("message", ""));
  }
  std::string text(util::TrimASCIISpace(body));
  if (text.size() > 512) text.resize(512);
  return NewAPIError(status, "", Sprintf("the server responded with the status code %d but did not return more information: %s",
                                         status, text));
}

std::string Clientset::url(const ResourceType& type, const std::string& ns, const std::string& name) const {
  std::string u = cfg_.Host + "/" + std::string(type.Path);
  if (type.Namespaced) u += "/namespaces/" + util::PathEscape(ns);
  u += "/" + std::string(type.Plural);
  if (!name.empty()) u += "/" + util::PathEscape(name);
  return u;
}

Result<httpclient::Request> Clientset::request(const halyard::Context& ctx, std::string method, std::string url) const {
  httpclient::Request req;
  req.Method = std::move(method);
  req.URL = std::move(url);
  req.Ctx = ctx;
  req.TLS = cfg_.TLS;
  // Watches and followed logs last as long as their context.
  req.Timeout.reset();
  req.Headers.Set("Accept", "application/json");
  req.Headers.Set("User-Agent", "halyard");
  std::string token = cfg_.BearerToken;
  if (!cfg_.BearerTokenFile.empty()) {
    std::ifstream in(cfg_.BearerTokenFile, std::ios::binary);
    if (!in) return Unexpected(errors::New(Sprintf("cannot read token file %q: %s", cfg_.BearerTokenFile, std::strerror(errno))));
    std::ostringstream s;
    s << in.rdbuf();
    token = std::string(util::TrimASCIISpace(s.str()));
  }
  if (!token.empty()) req.Headers.Set("Authorization", "Bearer " + token);
  return req;
}

Result<Object> Clientset::Get(const halyard::Context& ctx, const ResourceType& type, const std::string& ns,
                              const std::string& name) const {
  HY_TRY_ASSIGN(httpclient::Request req, request(ctx, "GET", url(type, ns, name)));
  HY_TRY_ASSIGN(auto resp, httpclient::Do(std::move(req)));
  return decodeResponse(std::move(resp), 200);
}

Result<Object> Clientset::List(const halyard::Context& ctx, const ResourceType& type, const std::string& ns,
                               const ListOptions& opts) const {
  std::string u = url(type, ns, "");
  if (const std::string q = listQuery(opts); !q.empty()) u += "?" + q;
  HY_TRY_ASSIGN(httpclient::Request req, request(ctx, "GET", u));
  HY_TRY_ASSIGN(auto resp, httpclient::Do(std::move(req)));
  return decodeResponse(std::move(resp), 200);
}

Result<Object> Clientset::Create(const halyard::Context& ctx, const ResourceType& type, const std::string& ns,
                                 const Object& obj) const {
  HY_TRY_ASSIGN(httpclient::Request req, request(ctx, "POST", url(type, ns, "")));
  req.Headers.Set("Content-Type", "application/json");
  req.Body = util::MarshalJSON(obj, false);
  HY_TRY_ASSIGN(auto resp, httpclient::Do(std::move(req)));
  return decodeResponse(std::move(resp), 200);
}

Status Clientset::Delete(const halyard::Context& ctx, const ResourceType& type, const std::string& ns, const std::string& name,
                         const std::string& propagation) const {
  HY_TRY_ASSIGN(httpclient::Request req, request(ctx, "DELETE", url(type, ns, name)));
  if (!propagation.empty()) {
    req.Headers.Set("Content-Type", "application/json");
    req.Body = util::MarshalJSON(Object{{"kind", "DeleteOptions"}, {"apiVersion", "v1"}, {"propagationPolicy", propagation}});
  }
  HY_TRY_ASSIGN(auto resp, httpclient::Do(std::move(req)));
  HY_TRY(decodeResponse(std::move(resp), 200));
  return Ok();
}

Result<std::unique_ptr<Watcher>> Clientset::Watch(const halyard::Context& ctx, const ResourceType& type, const std::string& ns,
                                                  const ListOptions& opts, const std::string& resourceVersion,
                                                  int timeoutSeconds) const {
  std::string u = url(type, ns, "") + "?watch=true&allowWatchBookmarks=true";
  if (const std::string q = listQuery(opts); !q.empty()) u += "&" + q;
  if (!resourceVersion.empty()) u += "&resourceVersion=" + util::QueryEscape(resourceVersion);
  if (timeoutSeconds > 0) u += Sprintf("&timeoutSeconds=%d", timeoutSeconds);
  HY_TRY_ASSIGN(httpclient::Request req, request(ctx, "GET", u));
  HY_TRY_ASSIGN(auto resp, httpclient::Do(std::move(req)));
  if (resp->Status != 200) {
    auto body = httpclient::ReadAll(resp->Body(), 1 << 20);
    return Unexpected(StatusError(resp->Status, body ? *body : ""));
  }
  return std::unique_ptr<Watcher>(std::make_unique<streamWatcher>(std::move(resp)));
}

Result<std::unique_ptr<httpclient::Response>> Clientset::Stream(const halyard::Context& ctx, const std::string& ns,
                                                                const std::string& path, const std::string& query) const {
  std::string u = cfg_.Host + "/api/v1/namespaces/" + util::PathEscape(ns) + "/" + path;
  if (!query.empty()) u += "?" + query;
  HY_TRY_ASSIGN(httpclient::Request req, request(ctx, "GET", u));
  req.Headers.Set("Accept", "*/*");
  HY_TRY_ASSIGN(auto resp, httpclient::Do(std::move(req)));
  if (resp->Status < 200 || resp->Status >= 300) {
    auto body = httpclient::ReadAll(resp->Body(), 1 << 20);
    return Unexpected(StatusError(resp->Status, body ? *body : ""));
  }
  return resp;
}

Result<std::unique_ptr<httpclient::WebSocket>> Clientset::Upgrade(const halyard::Context& ctx, const std::string& ns,
                                                                  const std::string& path, const std::string& query,
                                                                  const std::vector<std::string>& subprotocols) const {
  std::string u = cfg_.Host + "/api/v1/namespaces/" + util::PathEscape(ns) + "/" + path;
  if (!query.empty()) u += "?" + query;
  HY_TRY_ASSIGN(httpclient::Request req, request(ctx, "GET", u));
  req.Headers.Del("Accept");
  auto ws = httpclient::DialWebSocket(std::move(req), subprotocols);
  if (!ws) {
    if (const auto* refused = errors::As<httpclient::UpgradeRefused>(ws.error())) {
      return Unexpected(StatusError(refused->Status(), refused->Body()));
    }
    return Unexpected(ws.error());
  }
  return std::move(*ws);
}

}  // namespace halyard::kubernetes
