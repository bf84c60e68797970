/*
 * Reads the collector's YAML into a Config and refuses whatever it does not support, so that a
 * misspelt or unsupported setting stops the load instead of being ignored. Each section first
 * passes a check of its keys, then its values are converted over the defaults already in the
 * config structs. Processors and exporters are read before the pipelines, which name them by id.
 * Errors carry the dotted path of the setting, and the first one ends the parse.
 */
#include "libexec/otelcol/config.h"

#include <yaml-cpp/yaml.h>

#include <fstream>
#include <initializer_list>
#include <regex>
#include <set>
#include <sstream>

#include "otel/collector/clickhouse_endpoint.h"
#include "util/fmt.h"

namespace halyard::otelcol {

namespace {

using nlohmann::json;

// where is the dotted path, which gives messages such as "exporters.file: path is required".
Error fail(const std::string& where, const std::string& what) { return errors::New(Sprintf("%s: %s", where, what)); }

// Every key of the map node is among allowed; a missing node passes.
Status keys(const YAML::Node& n, const std::string& where, std::initializer_list<std::string_view> allowed) {
  // Since a missing node passes, a caller that needs the section has to test for it separately,
  // and does so after this call.
  if (!n || n.IsNull()) return Ok();
  if (!n.IsMap()) return Unexpected(fail(where, "expected a map"));
  for (const auto& kv : n) {
    const std::string k = kv.first.as<std::string>();
    bool known = false;
    for (std::string_view a : allowed) known = known || a == k;
    if (!known) return Unexpected(fail(where, Sprintf("unknown key %q", k)));
  }
  return Ok();
}

// An id is a type with an optional name after a slash: "batch/fast" gives "batch". Without a slash
// find returns npos and the whole id is the type.
std::string kindOf(const std::string& id) { return id.substr(0, id.find('/')); }

// Turns yaml-cpp's conversion exception into an error that names the setting.
template <class T>
Result<T> scalar(const YAML::Node& n, const std::string& where) {
  try {
    return n.as<T>();
  } catch (const YAML::Exception&) {
    return Unexpected(fail(where, "invalid value"));
  }
}

// Negative durations always fail. Zero passes only when the caller asks for it, as ttl and
// max_elapsed_time do.
Result<std::chrono::milliseconds> duration(const YAML::Node& n, const std::string& where, bool zero = false) {
  HY_TRY_ASSIGN(std::string t, scalar<std::string>(n, where));
  auto d = ParseDuration(t);
  if (!d || d->ns < 0 || (d->ns == 0 && !zero)) return Unexpected(fail(where, Sprintf("invalid duration %q", t)));
  return std::chrono::duration_cast<std::chrono::milliseconds>(d->chrono());
}

// A missing or null list is an empty one; callers that need an entry check for that themselves.
Result<std::vector<std::string>> names(const YAML::Node& n, const std::string& where) {
  std::vector<std::string> out;
  if (!n || n.IsNull()) return out;
  if (!n.IsSequence()) return Unexpected(fail(where, "expected a list"));
  for (const auto& item : n) {
    HY_TRY_ASSIGN(std::string s, scalar<std::string>(item, where));
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::string> endpointOf(const YAML::Node& n, const std::string& where) {
  HY_TRY(keys(n, where, {"endpoint"}));
  if (!n["endpoint"]) return Unexpected(fail(where, "endpoint is required"));
  return scalar<std::string>(n["endpoint"], where + ".endpoint");
}

// Takes one comparison of one attribute with a literal: attributes["http.route"] == "/ready" gives
// the key http.route, true for equality and the string /ready.
Result<SpanCondition> condition(const std::string& text, const std::string& where) {
  static const std::regex re(R"re(^\s*attributes\["([^"]*)"\]\s*(==|!=)\s*(.+?)\s*$)re");
  std::smatch m;
  if (!std::regex_match(text, m, re)) return Unexpected(fail(where, Sprintf("unsupported condition %q", text)));
  // The literal is read as JSON, so 200, true and "200" stay distinct types. Two comparisons
  // joined by "and" leave text after the first literal that is not JSON, and so are refused.
  SpanCondition c{m[1].str(), m[2].str() == "==", json::parse(m[3].str(), nullptr, false)};
  if (c.value.is_discarded() || c.value.is_structured()) {
    return Unexpected(fail(where, Sprintf("unsupported value in %q", text)));
  }
  return c;
}

Result<ProcessorConfig> processor(const std::string& id, const YAML::Node& n) {
  const std::string where = "processors." + id;
  ProcessorConfig p;
  const std::string kind = kindOf(id);
  // Leaves p.type at its default, as the other two kinds do not. The tests of n let the section be
  // empty.
  if (kind == "batch") {
    HY_TRY(keys(n, where, {"timeout", "send_batch_size"}));
    if (n && n["timeout"]) {
      HY_TRY_ASSIGN(p.timeout, duration(n["timeout"], where + ".timeout"));
    }
    if (n && n["send_batch_size"]) {
      HY_TRY_ASSIGN(p.sendBatchSize, scalar<size_t>(n["send_batch_size"], where + ".send_batch_size"));
    }
    return p;
  }
  if (kind == "filter") {
    p.type = ProcessorConfig::Type::kFilter;
    // error_mode is let through by the key check, but its value is not read.
    HY_TRY(keys(n, where, {"error_mode", "traces"}));
    HY_TRY(keys(n["traces"], where + ".traces", {"span"}));
    HY_TRY_ASSIGN(auto conditions, names(n["traces"]["span"], where + ".traces.span"));
    for (const std::string& c : conditions) {
      HY_TRY_ASSIGN(SpanCondition sc, condition(c, where + ".traces.span"));
      p.dropSpans.push_back(std::move(sc));
    }
    return p;
  }
  if (kind == "transform") {
    p.type = ProcessorConfig::Type::kTransform;
    HY_TRY(keys(n, where, {"error_mode", "trace_statements"}));
    const YAML::Node list = n["trace_statements"];
    if (list && !list.IsSequence()) return Unexpected(fail(where + ".trace_statements", "expected a list"));
    // The one statement form understood is delete_key(attributes, "name"); the captured name is
    // what gets stored.
    static const std::regex re(R"re(^\s*delete_key\(\s*attributes\s*,\s*"([^"]*)"\s*\)\s*$)re");
    for (const auto& group : list) {
      const std::string at = where + ".trace_statements";
      HY_TRY(keys(group, at, {"context", "statements"}));
      HY_TRY_ASSIGN(std::string context, scalar<std::string>(group["context"], at + ".context"));
      // Only span attributes can be edited, so a group for any other context fails rather than
      // being dropped.
      if (context != "span") return Unexpected(fail(at + ".context", Sprintf("unsupported context %q", context)));
      HY_TRY_ASSIGN(auto statements, names(group["statements"], at + ".statements"));
      for (const std::string& s : statements) {
        std::smatch m;
        if (!std::regex_match(s, m, re)) {
          return Unexpected(fail(at + ".statements", Sprintf("unsupported statement %q", s)));
        }
        // Keys of all groups go into one list, in the order of the file.
        p.deleteKeys.push_back(m[1].str());
      }
    }
    return p;
  }
  return Unexpected(fail(where, "unknown processor type"));
}

// Writes straight into c: a setting that is absent keeps the value c already had.
Status clickhouse(const YAML::Node& n, const std::string& where, ClickHouseConfig& c) {
  HY_TRY(keys(n, where,
              {"endpoint", "database", "username", "password", "create_schema", "ttl", "async_insert", "compress",
               "timeout", "retry_on_failure", "sending_queue"}));
  if (!n["endpoint"]) return Unexpected(fail(where, "endpoint is required"));
  HY_TRY_ASSIGN(c.endpoint, scalar<std::string>(n["endpoint"], where + ".endpoint"));
  // Called here for its error alone, so that a bad endpoint fails at load time. c.endpoint keeps
  // the text as configured.
  if (auto http = otel::collector::ClickHouseHTTPEndpoint(c.endpoint); !http) {
    return Unexpected(fail(where + ".endpoint", http.error().Message()));
  }
  auto text = [&](const char* key, std::string& into) -> Status {
    if (n[key]) {
      HY_TRY_ASSIGN(into, scalar<std::string>(n[key], where + "." + key));
    }
    return Ok();
  };
  // Takes the map and its path as arguments, unlike text, because it also serves the retry and
  // queue sections.
  auto flag = [&](const YAML::Node& m, const std::string& at, const char* key, bool& into) -> Status {
    if (m[key]) {
      HY_TRY_ASSIGN(into, scalar<bool>(m[key], at + "." + key));
    }
    return Ok();
  };
  HY_TRY(text("database", c.database));
  HY_TRY(text("username", c.username));
  HY_TRY(text("password", c.password));
  // Tested after the override, so it catches a database explicitly set to an empty string.
  if (c.database.empty()) return Unexpected(fail(where + ".database", "must not be empty"));
  HY_TRY(flag(n, where, "create_schema", c.createSchema));
  HY_TRY(flag(n, where, "async_insert", c.asyncInsert));
  // An empty string counts as not set, and c.ttl keeps its default.
  if (n["ttl"] && !n["ttl"].as<std::string>("").empty()) {
    HY_TRY_ASSIGN(auto ttl, duration(n["ttl"], where + ".ttl", true));
    // Cuts to whole seconds: 1500 ms becomes 1 s.
    c.ttl = std::chrono::duration_cast<std::chrono::seconds>(ttl);
  }
  std::string compress;
  HY_TRY(text("compress", compress));
  if (compress != "" && compress != "none" && compress != "lz4" && compress != "zstd" && compress != "gzip") {
    return Unexpected(fail(where + ".compress", Sprintf("unsupported method %q", compress)));
  }
  // Only whether to compress is kept; the name of the method goes no further than the check above.
  c.compress = !compress.empty() && compress != "none";
  if (n["timeout"]) {
    HY_TRY_ASSIGN(c.timeout, duration(n["timeout"], where + ".timeout"));
  }

  const YAML::Node r = n["retry_on_failure"];
  const std::string rw = where + ".retry_on_failure";
  HY_TRY(keys(r, rw, {"enabled", "initial_interval", "max_interval", "max_elapsed_time"}));
  // An absent section skips the lookups and leaves the defaults of c in place.
  if (r) {
    HY_TRY(flag(r, rw, "enabled", c.retry));
    if (r["initial_interval"]) {
      HY_TRY_ASSIGN(c.initialInterval, duration(r["initial_interval"], rw + ".initial_interval"));
    }
    if (r["max_interval"]) {
      HY_TRY_ASSIGN(c.maxInterval, duration(r["max_interval"], rw + ".max_interval"));
    }
    if (r["max_elapsed_time"]) {
      HY_TRY_ASSIGN(c.maxElapsedTime, duration(r["max_elapsed_time"], rw + ".max_elapsed_time", true));
    }
  }
  const YAML::Node q = n["sending_queue"];
  const std::string qw = where + ".sending_queue";
  HY_TRY(keys(q, qw, {"enabled", "num_consumers", "queue_size"}));
  if (q) {
    HY_TRY(flag(q, qw, "enabled", c.queue));
    if (q["num_consumers"]) {
      HY_TRY_ASSIGN(c.numConsumers, scalar<size_t>(q["num_consumers"], qw + ".num_consumers"));
    }
    if (q["queue_size"]) {
      HY_TRY_ASSIGN(c.queueSize, scalar<size_t>(q["queue_size"], qw + ".queue_size"));
    }
    // Looks at the final values, so it also holds when only one of the two was given, and even
    // when enabled is false.
    if (c.numConsumers == 0 || c.queueSize == 0) return Unexpected(fail(qw, "num_consumers and queue_size must be positive"));
  }
  return Ok();
}

Result<ExporterConfig> exporter(const std::string& id, const YAML::Node& n) {
  const std::string where = "exporters." + id;
  ExporterConfig e;
  const std::string kind = kindOf(id);
  if (kind == "nop") {
    // An empty list of allowed keys means that any setting under this exporter is an error.
    HY_TRY(keys(n, where, {}));
    return e;
  }
  if (kind == "file") {
    e.type = ExporterConfig::Type::kFile;
    HY_TRY(keys(n, where, {"path", "format", "rotation"}));
    if (!n["path"]) return Unexpected(fail(where, "path is required"));
    HY_TRY_ASSIGN(e.path, scalar<std::string>(n["path"], where + ".path"));
    // A missing format means the same as json, the one format accepted.
    if (n["format"]) {
      HY_TRY_ASSIGN(std::string format, scalar<std::string>(n["format"], where + ".format"));
      if (format != "json") return Unexpected(fail(where + ".format", Sprintf("unsupported format %q", format)));
    }
    const YAML::Node r = n["rotation"];
    HY_TRY(keys(r, where + ".rotation", {"max_megabytes", "max_days", "max_backups"}));
    if (r && r["max_megabytes"]) {
      HY_TRY_ASSIGN(e.maxMegabytes, scalar<int64_t>(r["max_megabytes"], where + ".rotation.max_megabytes"));
    }
    if (r && r["max_days"]) {
      HY_TRY_ASSIGN(e.maxDays, scalar<int64_t>(r["max_days"], where + ".rotation.max_days"));
    }
    if (r && r["max_backups"]) {
      HY_TRY_ASSIGN(e.maxBackups, scalar<int64_t>(r["max_backups"], where + ".rotation.max_backups"));
    }
    return e;
  }
  // Slashes at the end of the endpoint are cut, all of them, so that a path starting with a slash
  // can be appended without doubling it.
  if (kind == "otlp_http") {
    e.type = ExporterConfig::Type::kOTLPHTTP;
    HY_TRY_ASSIGN(e.endpoint, endpointOf(n, where));
    while (e.endpoint.ends_with('/')) e.endpoint.pop_back();
    return e;
  }
  if (kind == "clickhouse") {
    e.type = ExporterConfig::Type::kClickHouse;
    HY_TRY(clickhouse(n, where, e.clickhouse));
    return e;
  }
  return Unexpected(fail(where, "unknown exporter type"));
}

// Needs c.processors and c.exporters to be filled already, as every id a pipeline names is looked
// up there.
Status pipelines(Config& c, const YAML::Node& n) {
  if (!n || !n.IsMap()) return Unexpected(fail("service.pipelines", "expected a map"));
  for (const auto& kv : n) {
    PipelineConfig p;
    p.name = kv.first.as<std::string>();
    const std::string where = "service.pipelines." + p.name;
    // The signal comes from the part before the slash, so "traces" and "traces/audit" are two
    // pipelines for the same signal.
    const std::string kind = kindOf(p.name);
    if (kind == "traces") {
      p.signal = Signal::kTraces;
    } else if (kind == "logs") {
      p.signal = Signal::kLogs;
    } else if (kind == "metrics") {
      p.signal = Signal::kMetrics;
    } else {
      return Unexpected(fail(where, "unknown signal"));
    }
    HY_TRY(keys(kv.second, where, {"receivers", "processors", "exporters"}));
    HY_TRY_ASSIGN(auto receivers, names(kv.second["receivers"], where + ".receivers"));
    // The list must be exactly one otlp: an empty list or a repeated entry fails too.
    if (receivers != std::vector<std::string>{"otlp"}) {
      return Unexpected(fail(where + ".receivers", "the one receiver is otlp"));
    }
    HY_TRY_ASSIGN(p.processors, names(kv.second["processors"], where + ".processors"));
    HY_TRY_ASSIGN(p.exporters, names(kv.second["exporters"], where + ".exporters"));
    // Processors may be absent, and their order in the file is kept. Exporters may not, since the
    // pipeline's data would go nowhere.
    for (const std::string& id : p.processors) {
      if (!c.processors.contains(id)) return Unexpected(fail(where, Sprintf("processor %q is not defined", id)));
    }
    if (p.exporters.empty()) return Unexpected(fail(where, "no exporters"));
    for (const std::string& id : p.exporters) {
      if (!c.exporters.contains(id)) return Unexpected(fail(where, Sprintf("exporter %q is not defined", id)));
    }
    c.pipelines.push_back(std::move(p));
  }
  return Ok();
}

Result<Config> parse(const YAML::Node& root) {
  Config c;
  HY_TRY(keys(root, "config", {"extensions", "receivers", "processors", "exporters", "service"}));
  const YAML::Node ext = root["extensions"];
  HY_TRY(keys(ext, "extensions", {"health_check"}));
  // The presence test comes first because yaml-cpp throws when a missing node is indexed.
  if (!ext || !ext["health_check"]) return Unexpected(fail("extensions", "health_check is required"));
  HY_TRY_ASSIGN(c.healthEndpoint, endpointOf(ext["health_check"], "extensions.health_check"));

  const YAML::Node rec = root["receivers"];
  HY_TRY(keys(rec, "receivers", {"otlp"}));
  if (!rec || !rec["otlp"]) return Unexpected(fail("receivers", "otlp is required"));
  HY_TRY(keys(rec["otlp"], "receivers.otlp", {"protocols"}));
  HY_TRY(keys(rec["otlp"]["protocols"], "receivers.otlp.protocols", {"http"}));
  if (!rec["otlp"]["protocols"]["http"]) return Unexpected(fail("receivers.otlp.protocols", "http is required"));
  HY_TRY_ASSIGN(c.receiverEndpoint, endpointOf(rec["otlp"]["protocols"]["http"], "receivers.otlp.protocols.http"));

  // A section that is absent or not a map defines nothing; a pipeline that names one of its ids
  // then fails in pipelines.
  if (const YAML::Node procs = root["processors"]; procs && procs.IsMap()) {
    for (const auto& kv : procs) {
      const std::string id = kv.first.as<std::string>();
      HY_TRY_ASSIGN(c.processors[id], processor(id, kv.second));
    }
  }
  if (const YAML::Node exps = root["exporters"]; exps && exps.IsMap()) {
    for (const auto& kv : exps) {
      const std::string id = kv.first.as<std::string>();
      HY_TRY_ASSIGN(c.exporters[id], exporter(id, kv.second));
    }
  }

  const YAML::Node svc = root["service"];
  HY_TRY(keys(svc, "service", {"extensions", "pipelines", "telemetry"}));
  // Must stand before the lookups below, as keys lets a missing service through.
  if (!svc) return Unexpected(fail("config", "service is required"));
  HY_TRY_ASSIGN(auto extensions, names(svc["extensions"], "service.extensions"));
  // Listing health_check here is optional; the check only refuses other names.
  for (const std::string& e : extensions) {
    if (e != "health_check") return Unexpected(fail("service.extensions", Sprintf("extension %q is not defined", e)));
  }
  HY_TRY(pipelines(c, svc["pipelines"]));
  const YAML::Node tel = svc["telemetry"];
  HY_TRY(keys(tel, "service.telemetry", {"logs"}));
  if (tel) {
    HY_TRY(keys(tel["logs"], "service.telemetry.logs", {"output_paths", "error_output_paths"}));
    HY_TRY_ASSIGN(c.logPaths, names(tel["logs"]["output_paths"], "service.telemetry.logs.output_paths"));
    HY_TRY_ASSIGN(c.errorLogPaths, names(tel["logs"]["error_output_paths"], "service.telemetry.logs.error_output_paths"));
  }
  return c;
}

}  // namespace

// The try covers YAML syntax errors. Empty text loads as a null node and fails in parse, because
// health_check is missing.
Result<Config> ParseConfig(const std::string& text) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Unexpected(errors::New(Sprintf("cannot read the configuration: %s", e.what())));
  }
  return parse(root);
}

Result<Config> LoadConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Unexpected(errors::New(Sprintf("cannot read %s", path)));
  std::stringstream ss;
  ss << in.rdbuf();
  auto c = ParseConfig(ss.str());
  // Puts the path in front of the message and, through %w, keeps the original error wrapped
  // inside.
  if (!c) return Unexpected(Errorf("%s: %w", path, c.error()));
  return c;
}

}  // namespace halyard::otelcol
