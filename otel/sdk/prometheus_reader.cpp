/*
 * Translates a provider's metrics into Prometheus families at scrape time. The registry calls
 * Collect, which pulls fresh data from the provider, groups it by exposition name and rewrites
 * points as labelled samples, caching nothing between scrapes. PrometheusName builds both the
 * names declared to the registry and the names exposed, so the two agree. A stopped reader or a
 * destroyed provider makes a scrape add nothing.
 */
#include "otel/sdk/prometheus_reader.h"

#include <charconv>
#include <map>

namespace halyard::otel::sdk {
namespace {

// Works byte by byte, so "a-b/c" gives "a_b_c" and a two-byte UTF-8 character gives two
// underscores.
std::string sanitize(std::string_view s) {
  std::string out;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    out += ok ? c : '_';
  }
  return out;
}

std::string labelName(std::string_view key) {
  std::string n = sanitize(key);
  // A label name may not begin with a digit, so "1st.try" becomes "key_1st_try".
  if (!n.empty() && n[0] >= '0' && n[0] <= '9') n = "key_" + n;
  return n;
}

std::string unitWord(std::string_view unit) {
  static const std::map<std::string, std::string, std::less<>> words = {
      {"d", "days"},          {"h", "hours"},        {"min", "minutes"},       {"s", "seconds"},
      {"ms", "milliseconds"}, {"us", "microseconds"}, {"ns", "nanoseconds"},   {"By", "bytes"},
      {"KiBy", "kibibytes"},  {"MiBy", "mebibytes"},  {"GiBy", "gibibytes"},   {"KBy", "kilobytes"},
      {"MBy", "megabytes"},   {"GBy", "gigabytes"},   {"m", "meters"},         {"V", "volts"},
      {"A", "amperes"},       {"J", "joules"},        {"W", "watts"},          {"g", "grams"},
      {"Cel", "celsius"},     {"Hz", "hertz"},        {"1", "ratio"},          {"%", "percent"},
  };
  if (unit.empty() || unit.front() == '{') return "";
  if (auto it = words.find(unit); it != words.end()) return it->second;
  // Each side of the first slash is translated by itself: "m/s" gives "meters" and "seconds", the
  // latter loses its plural s, and the result is "meters_per_second".
  if (auto slash = unit.find('/'); slash != std::string_view::npos) {
    std::string a = unitWord(unit.substr(0, slash));
    std::string b = unitWord(unit.substr(slash + 1));
    if (b.empty()) b = sanitize(unit.substr(slash + 1));
    if (b.size() > 1 && b.back() == 's') b.pop_back();  // "per second"
    return (a.empty() ? sanitize(unit.substr(0, slash)) : a) + "_per_" + b;
  }
  return sanitize(unit);
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string valueText(const api::AttrValue& v) {
  switch (v.kind()) {
    case api::AttrValue::Kind::String:
      return v.AsString();
    case api::AttrValue::Kind::Int64:
      return std::to_string(v.AsInt64());
    case api::AttrValue::Kind::Float64: {
      char buf[32];
      // The shortest text that reads back as the same double takes at most 24 characters, so the
      // buffer cannot run out and the error code goes unchecked.
      auto r = std::to_chars(buf, buf + sizeof buf, v.AsFloat64());
      return std::string(buf, r.ptr);
    }
    case api::AttrValue::Kind::Bool:
      return v.AsBool() ? "true" : "false";
  }
  return "";
}

// The scope labels keep apart series of two scopes that share a name and attributes; they are
// added even when the version is empty.
prom::Labels labelsOf(const std::vector<api::KeyValue>& attrs, const ScopeMetrics& scope) {
  prom::Labels l;
  for (const auto& kv : attrs) l.emplace_back(labelName(kv.Key), valueText(kv.Value));
  l.emplace_back("otel_scope_name", scope.Name);
  l.emplace_back("otel_scope_version", scope.Version);
  return l;
}

std::string boundText(double b) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, b);
  return std::string(buf, r.ptr);
}

class prometheusReader final : public MetricReader, public prom::Collector {
 public:
  explicit prometheusReader(std::weak_ptr<MeterProvider> p) : provider_(std::move(p)) {}

  Status Shutdown(const Context&) override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    return Ok();
  }

  std::vector<std::string> Names() const override {
    std::vector<std::string> out = {"target_info"};
    if (auto p = provider_.lock()) {
      for (const MetricData& m : p->Instruments()) out.push_back(PrometheusName(m));
    }
    return out;
  }

  void Collect(std::vector<prom::Family>& out) const override {
    std::shared_ptr<MeterProvider> p;
    {
      std::lock_guard lock(mu_);
      // The lock covers just the flag and taking the pointer. The collection below runs gauge
      // callbacks, which must not hold up Shutdown.
      if (!stopped_) p = provider_.lock();
    }
    if (!p) return;
    const ResourceMetrics rm = p->Collect(Context::Background());
    prom::Family target{"target_info", "Target metadata", prom::MetricType::kGauge, {}};
    prom::Sample info;
    for (const auto& kv : rm.Res.Attributes) info.labels.emplace_back(labelName(kv.Key), valueText(kv.Value));
    info.value = 1;
    target.samples.push_back(std::move(info));
    out.push_back(std::move(target));
    // One family per exposition name, whichever scopes report it.
    std::map<std::string, prom::Family> families;
    for (const ScopeMetrics& s : rm.Scopes) {
      for (const MetricData& m : s.Metrics) {
        const std::string name = PrometheusName(m);
        // The first metric to arrive under a name sets the description and type; later ones only
        // add samples.
        auto [it, fresh] = families.try_emplace(name, prom::Family{name, m.Description, familyType(m), {}});
        prom::Family& f = it->second;
        for (const NumberPoint& n : m.Numbers) {
          f.samples.push_back(
              prom::Sample{labelsOf(n.Attributes, s), n.IsInt ? static_cast<double>(n.Int) : n.Double, ""});
        }
        for (const HistogramPoint& h : m.Histograms) {
          const prom::Labels labels = labelsOf(h.Attributes, s);
          // Points count each bucket on its own, while Prometheus wants running totals. With
          // bounds 1 and 5, a single value of 3 gives counts 0, 1, 0, exposed as le="1" 0, le="5"
          // 1 and le="+Inf" 1; the last count has no bound.
          uint64_t cumulative = 0;
          for (size_t i = 0; i < h.BucketCounts.size(); ++i) {
            cumulative += h.BucketCounts[i];
            prom::Labels l = labels;
            l.emplace_back("le", i < h.Bounds.size() ? boundText(h.Bounds[i]) : "+Inf");
            f.samples.push_back(prom::Sample{std::move(l), static_cast<double>(cumulative), "_bucket"});
          }
          f.samples.push_back(prom::Sample{labels, h.Sum, "_sum"});
          f.samples.push_back(prom::Sample{labels, static_cast<double>(h.Count), "_count"});
        }
      }
    }
    for (auto& [name, f] : families) out.push_back(std::move(f));
  }

 private:
  static prom::MetricType familyType(const MetricData& m) {
    if (m.Kind == MetricKind::Histogram) return prom::MetricType::kHistogram;
    if (m.Kind == MetricKind::Sum && m.Monotonic) return prom::MetricType::kCounter;
    return prom::MetricType::kGauge;
  }

  // Weak, so that the reader does not keep the provider alive.
  std::weak_ptr<MeterProvider> provider_;
  mutable std::mutex mu_;
  bool stopped_ = false;
};

}  // namespace

std::string PrometheusName(const MetricData& m) {
  std::string name = sanitize(m.Name);
  const std::string word = unitWord(m.Unit);
  // The underscore is part of the test so that only a whole word matches: with unit "s",
  // "wait_seconds" stays as it is, but "wait_milliseconds" gains "_seconds".
  if (!word.empty() && !endsWith(name, "_" + word)) name += "_" + word;
  if (m.Kind == MetricKind::Sum && m.Monotonic && !endsWith(name, "_total")) name += "_total";
  return name;
}

Result<std::shared_ptr<MetricReader>> NewPrometheusReader(const std::shared_ptr<MeterProvider>& provider,
                                                          const std::shared_ptr<prom::Registry>& registry) {
  auto r = std::make_shared<prometheusReader>(provider);
  // Registering comes first, so that a refused reader is never attached to the provider.
  HY_TRY(registry->Register(r));
  provider->AddReader(r);
  return std::shared_ptr<MetricReader>(r);
}

}  // namespace halyard::otel::sdk
