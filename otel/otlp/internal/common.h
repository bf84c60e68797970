// Writers of the messages every OTLP signal shares: values, attributes,
// resources and scopes. Only the codec's own files include this.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "otel/api/attribute.h"
#include "otel/otlp/fields.h"
#include "otel/otlp/wire.h"
#include "otel/sdk/metric_data.h"

namespace halyard::otel::otlp::internal {

inline void AnyValue(Writer& w, const api::AttrValue& v) {
  namespace f = fields;
  switch (v.kind()) {
    case api::AttrValue::Kind::String:
      w.String(f::AnyValue::StringValue, v.AsString());
      break;
    case api::AttrValue::Kind::Int64:
      w.Varint(f::AnyValue::IntValue, static_cast<uint64_t>(v.AsInt64()));
      break;
    case api::AttrValue::Kind::Float64:
      w.Double(f::AnyValue::DoubleValue, v.AsFloat64());
      break;
    case api::AttrValue::Kind::Bool:
      w.Bool(f::AnyValue::BoolValue, v.AsBool());
      break;
  }
}

template <class F>
void Attributes(Writer& w, F field, const std::vector<api::KeyValue>& attrs) {
  for (const auto& kv : attrs) {
    w.Message(field, [&](Writer& m) {
      m.String(fields::KeyValue::Key, kv.Key);
      m.Message(fields::KeyValue::Value, [&](Writer& v) { AnyValue(v, kv.Value); });
    });
  }
}

inline void ResourceMessage(Writer& w, const sdk::Resource& r) {
  Attributes(w, fields::Resource::Attributes, r.Attributes);
}

inline void ScopeMessage(Writer& w, std::string_view name, std::string_view version) {
  w.String(fields::InstrumentationScope::Name, name);
  w.String(fields::InstrumentationScope::Version, version);
}

inline uint64_t UnixNano(std::chrono::system_clock::time_point t) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

}  // namespace halyard::otel::otlp::internal

namespace halyard::otel::otlp::internal {

// Items of one resource and scope, in the order they came.
template <class T>
struct Group {
  const sdk::Resource* res;
  std::string_view scope;
  std::vector<const T*> items;
};

// Groups items by their resource (by identity) and scope, keeping order.
template <class T>
std::vector<Group<T>> GroupByScope(const std::vector<std::shared_ptr<const T>>& items) {
  std::vector<Group<T>> out;
  for (const auto& item : items) {
    Group<T>* g = nullptr;
    for (auto& have : out) {
      if (have.res == item->Res.get() && have.scope == item->Scope) g = &have;
    }
    if (g == nullptr) g = &out.emplace_back(Group<T>{item->Res.get(), item->Scope, {}});
    g->items.push_back(item.get());
  }
  return out;
}

}  // namespace halyard::otel::otlp::internal

namespace halyard::otel::otlp::internal {

// The field numbers of one signal's request, from the request down to the
// scope's items.
template <class Request, class ResourceItems, class ScopeItems>
struct SignalFields {
  Request resources;       // the request's resource list
  ResourceItems resource;  // the resource message
  ResourceItems scopes;    // the resource's scope list
  ResourceItems schema;    // the resource's schema URL
  ScopeItems scope;        // the scope message
  ScopeItems items;        // the scope's items
};

// One request of the items: a resource entry per resource (in order of
// first appearance), a scope entry per scope, write(Writer&, const T&) per item.
template <class T, class SF, class Write>
std::string EncodeByResource(const std::vector<std::shared_ptr<const T>>& items, const SF& f, Write write) {
  const auto groups = GroupByScope(items);
  Writer w;
  std::vector<const sdk::Resource*> done;
  for (const auto& g : groups) {
    if (std::find(done.begin(), done.end(), g.res) != done.end()) continue;
    done.push_back(g.res);
    w.Message(f.resources, [&](Writer& r) {
      if (g.res != nullptr) r.Message(f.resource, [&](Writer& res) { ResourceMessage(res, *g.res); });
      for (const auto& same : groups) {
        if (same.res != g.res) continue;
        r.Message(f.scopes, [&](Writer& s) {
          s.Message(f.scope, [&](Writer& sc) { ScopeMessage(sc, same.scope, ""); });
          for (const T* item : same.items) s.Message(f.items, [&](Writer& iw) { write(iw, *item); });
        });
      }
      if (g.res != nullptr) r.String(f.schema, g.res->SchemaURL);
    });
  }
  return w.Bytes();
}

}  // namespace halyard::otel::otlp::internal
