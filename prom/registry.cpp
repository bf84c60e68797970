/*
 * Records metric values, gathers them from registered collectors and writes them as text,
 * optionally compressed. Collectors append families to a vector; Gather sorts that vector and
 * TextFormat prints it. Each labelled collector guards its series with its own mutex, while the
 * registry's mutex covers just the list of collectors.
 */
#include "prom/registry.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "util/fmt.h"

namespace halyard::prom {

const Error ErrAlreadyRegistered = errors::New("duplicate metrics collector registration attempted");
const Error ErrInvalidName = errors::New("invalid metric or label name");

namespace {

// A digit is refused only in first place, so "a9" passes and "9a" does not. The colon is allowed
// for metric names but not for label names.
bool isNameChar(char c, bool first, bool colon) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return true;
  if (colon && c == ':') return true;
  return !first && c >= '0' && c <= '9';
}

// Values as the exposition writes them: integers without a fraction, Go's
// shortest form otherwise.
std::string formatValue(double v) {
  // These must be handled before the number formatting, because the exposition format prescribes
  // the spellings NaN, +Inf and -Inf.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return FormatFloat(v, 'g', -1);
}

// Label values stand between double quotes, so a quote in them needs a backslash; help text is not
// quoted and keeps its quotes as they are. A raw newline would end the line early in both.
void appendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

Labels sortedLabels(Labels l) {
  std::sort(l.begin(), l.end());
  return l;
}

}  // namespace

bool ValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (!isNameChar(name[i], i == 0, true)) return false;
  }
  return true;
}

bool ValidLabelName(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (!isNameChar(name[i], i == 0, false)) return false;
  }
  return true;
}

std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  // Without a name the result is empty even if the other parts are given, and Register then
  // refuses it as invalid. With an empty subsystem, "a" and "c" give "a_c", without a doubled
  // underscore.
  if (name.empty()) return {};
  std::string out;
  for (std::string_view part : {ns, subsystem, name}) {
    if (part.empty()) continue;
    if (!out.empty()) out += "_";
    out += part;
  }
  return out;
}

Gauge::Gauge(Opts opts)
    : name_(BuildFQName(opts.Namespace, opts.Subsystem, opts.Name)),
      help_(std::move(opts.Help)),
      labels_(sortedLabels(std::move(opts.ConstLabels))) {}

void Gauge::Add(double v) {
  double cur = bits_.load();
  // A failed exchange loads the current value into cur, so the next round adds to that. If cur was
  // 5 and another thread stored 7, adding 2 ends at 9 and no update is lost.
  while (!bits_.compare_exchange_weak(cur, cur + v)) {
  }
}

void Gauge::Collect(std::vector<Family>& out) const {
  // type_ has been switched by Counter's constructor where needed, so this one method reports
  // gauges and counters.
  out.push_back(Family{name_, help_, type_, {Sample{labels_, bits_.load()}}});
}

ValueVec::ValueVec(Opts opts, std::vector<std::string> labelNames, MetricType type)
    : name_(BuildFQName(opts.Namespace, opts.Subsystem, opts.Name)),
      help_(std::move(opts.Help)),
      labelNames_(std::move(labelNames)),
      type_(type) {}

void ValueVec::Add(const std::vector<std::string>& values, double v) {
  std::lock_guard lock(mu_);
  // A new series starts at 0 through the map's default value. The key is the full list of values
  // in order, so {"a","b"} and {"b","a"} are different series.
  values_[values] += v;
}

void ValueVec::set(const std::vector<std::string>& values, double v) {
  std::lock_guard lock(mu_);
  values_[values] = v;
}

namespace {

Labels labelsOf(const std::vector<std::string>& names, const std::vector<std::string>& values) {
  Labels l;
  // Values are matched to names by position alone, so callers must pass them in the order given to
  // the constructor.
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) l.emplace_back(names[i], values[i]);
  return l;
}

}  // namespace

void ValueVec::Collect(std::vector<Family>& out) const {
  // The family is appended even when no series exists yet; TextFormat leaves it out then.
  Family f{name_, help_, type_, {}};
  std::lock_guard lock(mu_);
  for (const auto& [values, v] : values_) f.samples.push_back(Sample{labelsOf(labelNames_, values), v});
  out.push_back(std::move(f));
}

HistogramVec::HistogramVec(Opts opts, std::vector<double> buckets, std::vector<std::string> labelNames)
    : name_(BuildFQName(opts.Namespace, opts.Subsystem, opts.Name)),
      help_(std::move(opts.Help)),
      buckets_(std::move(buckets)),
      labelNames_(std::move(labelNames)) {}

void HistogramVec::Observe(const std::vector<std::string>& values, double v) {
  // A value on a bound belongs to that bound's bucket (le is "at most").
  const size_t i = static_cast<size_t>(std::lower_bound(buckets_.begin(), buckets_.end(), v) - buckets_.begin());
  std::lock_guard lock(mu_);
  series& s = series_[values];
  // The first observation of a series creates its slots, one more than there are bounds; without
  // the extra one the index for +Inf would be out of range.
  if (s.counts.empty()) s.counts.resize(buckets_.size() + 1);
  s.counts[i]++;
  s.sum += v;
  s.count++;
}

void HistogramVec::Collect(std::vector<Family>& out) const {
  Family f{name_, help_, MetricType::kHistogram, {}};
  std::lock_guard lock(mu_);
  for (const auto& [values, s] : series_) {
    const Labels labels = labelsOf(labelNames_, values);
    // Slots are stored separately and summed here: counts 1, 0, 2, 1 are reported as 1, 1, 3, 4.
    // The last bucket thus equals the series' count.
    uint64_t cumulative = 0;
    for (size_t i = 0; i <= buckets_.size(); ++i) {
      cumulative += s.counts[i];
      Labels l = labels;
      l.emplace_back("le", i < buckets_.size() ? formatValue(buckets_[i]) : "+Inf");
      f.samples.push_back(Sample{std::move(l), static_cast<double>(cumulative), "_bucket"});
    }
    f.samples.push_back(Sample{labels, s.sum, "_sum"});
    f.samples.push_back(Sample{labels, static_cast<double>(s.count), "_count"});
  }
  out.push_back(std::move(f));
}

std::vector<double> ExponentialBuckets(double start, double factor, int count) {
  std::vector<double> out;
  // start itself is the running value: 100 with factor 10 and count 3 gives 100, 1000, 10000. A
  // count of zero or less gives no bounds.
  for (int i = 0; i < count; ++i, start *= factor) out.push_back(start);
  return out;
}

Status Registry::Register(std::shared_ptr<const Collector> c) {
  std::vector<Family> probe;
  // A trial collection supplies the names to check. It runs before the lock is taken, so a slow
  // collector does not hold up other users of the registry.
  c->Collect(probe);
  for (const Family& f : probe) {
    if (!ValidMetricName(f.name)) return Unexpected(Errorf("%q is not a valid metric name: %w", f.name, ErrInvalidName));
    for (const Sample& s : f.samples) {
      for (const auto& [name, value] : s.labels) {
        if (!ValidLabelName(name)) {
          return Unexpected(Errorf("%q is not a valid label name for metric %q: %w", name, f.name, ErrInvalidName));
        }
      }
    }
  }
  std::lock_guard lock(mu_);
  std::set<std::string> taken;
  for (const auto& have : collectors_) {
    // The same object is recognized by its pointer; a different one is refused when it shares a
    // family name. Names is used for this instead of the trial result, so families that currently
    // yield nothing still count as taken.
    if (have == c) return Unexpected(ErrAlreadyRegistered);
    for (std::string& n : have->Names()) taken.insert(std::move(n));
  }
  for (const std::string& n : c->Names()) {
    if (taken.contains(n)) return Unexpected(ErrAlreadyRegistered);
  }
  // Reached only after all checks have passed, so a refused collector leaves the registry as it
  // was.
  collectors_.push_back(std::move(c));
  return Ok();
}

bool Registry::Unregister(const std::shared_ptr<const Collector>& c) {
  std::lock_guard lock(mu_);
  auto it = std::find(collectors_.begin(), collectors_.end(), c);
  if (it == collectors_.end()) return false;
  collectors_.erase(it);
  return true;
}

std::vector<Family> Registry::Gather() const {
  std::vector<std::shared_ptr<const Collector>> all;
  {
    std::lock_guard lock(mu_);
    // Copies the pointers under the lock and collects without it. The copies keep a collector
    // alive if it is unregistered during the scrape.
    all = collectors_;
  }
  std::vector<Family> out;
  for (const auto& c : all) c->Collect(out);
  std::stable_sort(out.begin(), out.end(), [](const Family& a, const Family& b) { return a.name < b.name; });
  for (Family& f : out) {
    // Sorting by label text would put the bound "+Inf" before "1" and "10" before "2", and would
    // mix the sum and the count in among the buckets.
    if (f.type == MetricType::kHistogram) continue;
    std::stable_sort(f.samples.begin(), f.samples.end(), [](const Sample& a, const Sample& b) { return a.labels < b.labels; });
  }
  return out;
}

std::string TextFormat(const std::vector<Family>& families) {
  std::string out;
  for (const Family& f : families) {
    // A family without samples gets no HELP or TYPE lines either.
    if (f.samples.empty()) continue;
    out += "# HELP " + f.name + " ";
    appendEscaped(out, f.help, false);
    out += "\n# TYPE " + f.name + " ";
    switch (f.type) {
      case MetricType::kGauge: out += "gauge"; break;
      case MetricType::kCounter: out += "counter"; break;
      case MetricType::kHistogram: out += "histogram"; break;
      case MetricType::kUntyped: out += "untyped"; break;
    }
    out += "\n";
    for (const Sample& s : f.samples) {
      // The suffix belongs to sample lines only; HELP and TYPE carry the bare family name, as the
      // format wants for histograms.
      out += f.name + s.suffix;
      if (!s.labels.empty()) {
        out += "{";
        for (size_t i = 0; i < s.labels.size(); ++i) {
          if (i > 0) out += ",";
          out += s.labels[i].first + "=\"";
          appendEscaped(out, s.labels[i].second, true);
          out += "\"";
        }
        out += "}";
      }
      out += " " + formatValue(s.value) + "\n";
    }
  }
  return out;
}

Result<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  // 15 + 16: a gzip header and trailer around the deflate stream.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Unexpected(errors::New("gzip: cannot initialise the compressor"));
  }
  std::string out;
  // deflateBound gives an upper limit for the compressed size, so a single call with Z_FINISH has
  // room to complete.
  out.resize(deflateBound(&zs, data.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // Cuts the buffer down to the bytes actually produced.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  // Checked after deflateEnd, so the compressor's memory is released on failure too. Anything but
  // Z_STREAM_END means the stream is incomplete.
  if (rc != Z_STREAM_END) return Unexpected(Errorf("gzip: compression failed (%d)", rc));
  return out;
}

}  // namespace halyard::prom
