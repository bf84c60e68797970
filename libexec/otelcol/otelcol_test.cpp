// The collector program run for real on the configuration the server's
// manager writes, its exports read by receiver.py (protobuf classes made
// by protoc, not our codec).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "httpclient/httpclient.h"
#include "libexec/otelcol/config.h"
#include "libexec/otelcol/pipeline.h"
#include "otel/collector/collector.h"
#include "otel/otlp/exporter.h"
#include "otel/otlp/metrics.h"
#include "otel/otlp/testing/receiver.h"
#include "otel/sdk/meter_provider.h"
#include "util/testing/built_program.h"
#include "util/testing/fs.h"
#include "util/testing/ports.h"
#include "util/fmt.h"
#include "util/testing/shell.h"

namespace halyard::otelcol {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::vector<std::string> lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

Result<int> post(const std::string& url, const std::string& type, std::string body) {
  httpclient::Request req;
  req.Method = body.empty() ? "GET" : "POST";
  req.URL = url;
  if (!type.empty()) req.Headers.Set("Content-Type", type);
  req.Body = std::move(body);
  req.Timeout = std::chrono::seconds(5);
  HY_TRY_ASSIGN(auto resp, httpclient::Do(std::move(req)));
  const int status = resp->Status;
  resp->Close();
  return status;
}

// The collector binary on a configuration file, stopped by a signal.
class collectorProcess {
 public:
  explicit collectorProcess(const std::string& config) {
    const char* binary = HALYARD_OTELCOL_BINARY;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(binary, binary, "--config", config.c_str(), nullptr);
      ::_exit(127);
    }
  }
  ~collectorProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Whether GET / on the health port answered 200 within five seconds.
  bool Healthy(int port) const {
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < end) {
      auto s = post(Sprintf("http://127.0.0.1:%d/", port), "", "");
      if (s && *s == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The exit status after sig, -1 when it did not end within limit.
  int Signal(int sig, std::chrono::milliseconds limit) {
    ::kill(pid_, sig);
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

// One collection of each metric kind the server records.
std::string sampleMetrics() {
  auto p = std::make_shared<otel::sdk::MeterProvider>(otel::sdk::Resource{
      {otel::api::StringAttr("service.name", "orvane-halyard")}, "https://opentelemetry.io/schemas/1.40.0"});
  auto m = p->GetMeter("halyard/otel/metrics/job");
  auto c = m->NewInt64Counter("job.completion", {"Count of completed jobs by status", "{job}", {}}).value();
  c->Add(Context::Background(), 3, std::vector{otel::api::StringAttr("job.status", "success")});
  auto h = m->NewFloat64Histogram("job.duration", {"Job execution duration in seconds", "s", {1, 5}}).value();
  h->Record(Context::Background(), 0.5);
  h->Record(Context::Background(), 7);
  auto u = m->NewInt64UpDownCounter("process.count", {"", "{process}", {}}).value();
  u->Add(Context::Background(), -1);
  return otel::otlp::EncodeMetrics(p->Collect(Context::Background()));
}

json span(const std::string& id, const std::string& name, json attributes) {
  return {{"traceId", "5b8efff798038103d269b633813fc60c"},
          {"spanId", id},
          {"name", name},
          {"kind", 2},
          {"startTimeUnixNano", "1700000000000000000"},
          {"endTimeUnixNano", 1700000000500000000},
          {"attributes", std::move(attributes)},
          {"status", {{"code", 2}, {"message", "boom"}}}};
}

json attr(const std::string& key, json value) { return {{"key", key}, {"value", std::move(value)}}; }

TEST(CollectorProgramTest, CarriesEachSignalThroughTheManagersPipelinesAndFlushesOnInterrupt) {
  util::testing::TempDir dir;
  fs::create_directories(fs::path(dir.path()) / "rx");
  fs::create_directories(fs::path(dir.path()) / "direct");
  otel::otlp::testing::Receiver rx((fs::path(dir.path()) / "rx").string());
  ASSERT_TRUE(rx.Ready());
  otel::otlp::testing::Receiver direct((fs::path(dir.path()) / "direct").string());
  ASSERT_TRUE(direct.Ready());

  otel::collector::OTelCollectorConfigData d;
  d.BindHost = "127.0.0.1";
  d.ReceiverPort = util::testing::FreeLoopbackPort();
  d.HealthCheckPort = util::testing::FreeLoopbackPort();
  d.NodeName = "node1";
  d.ConfigDir = (fs::path(dir.path()) / "cfg").string();
  d.PersistenceDir = (fs::path(dir.path()) / "signals").string();
  d.Endpoints["test"] = {rx.Endpoint(), true, true, true};
  fs::create_directories(d.ConfigDir);
  fs::create_directories(d.PersistenceDir);
  const std::string config = d.ConfigDir + "/otelcol-node1.yaml";
  std::ofstream(config) << otel::collector::GenerateOTelCollectorConfig(d).value();

  collectorProcess col(config);
  ASSERT_TRUE(col.Healthy(d.HealthCheckPort));
  const std::string base = Sprintf("http://127.0.0.1:%d", d.ReceiverPort);

  const json traces = {
      {"resourceSpans",
       {{{"resource", {{"attributes", {attr("service.name", {{"stringValue", "orvane-halyard"}})}}}},
         {"scopeSpans",
          {{{"scope", {{"name", "halyard/api/router"}}},
            {"spans",
             {span("0000000000000001", "GET /__api__/v1/content",
                   {attr("is_public", {{"boolValue", true}}), attr("http.status_code", {{"intValue", "-404"}}),
                    attr("ratio", {{"doubleValue", 0.5}})}),
              span("0000000000000002", "store.query", {attr("is_public", {{"boolValue", false}})}),
              span("0000000000000003", "cache.read", json::array())}}}}}}}}};
  EXPECT_EQ(post(base + "/v1/traces", "application/json", traces.dump()).value(), 200);
  const json logs = {
      {"resource_logs",
       {{{"scope_logs",
          {{{"log_records",
             {{{"time_unix_nano", "1700000000000000001"},
               {"severity_number", 9},
               {"severity_text", "INFO"},
               {"body", {{"string_value", "Starting Halyard"}}},
               {"trace_id", "5B8EFFF798038103D269B633813FC60C"}}}}}}}}}}};
  EXPECT_EQ(post(base + "/v1/logs", "application/json", logs.dump()).value(), 200);
  const std::string metrics = sampleMetrics();
  EXPECT_EQ(post(base + "/v1/metrics", "application/x-protobuf", metrics).value(), 200);
  ASSERT_TRUE(otel::otlp::HTTPExporter({.URL = direct.Endpoint() + "/v1/metrics"})
                  .Export(Context::Background(), metrics));

  const std::pair<std::string, int> refused[] = {{"/v1/traces text/plain", 415}, {"/v1/spans application/json", 404}};
  for (const auto& [request, want] : refused) {
    SCOPED_TRACE(request);
    const std::string path = request.substr(0, request.find(' '));
    EXPECT_EQ(post(base + path, request.substr(request.find(' ') + 1), "{}").value(), want);
  }
  EXPECT_EQ(post(base + "/v1/traces", "application/x-protobuf", "\x0a\x05\x0a").value(), 400);

  // The batches wait ten seconds: only the interrupt's flush sends them now.
  EXPECT_TRUE(rx.Batches("traces").empty());
  EXPECT_EQ(col.Signal(SIGINT, std::chrono::seconds(5)), 0);

  // The endpoint receives the public span alone, without its mark.
  const auto sent = rx.WaitBatches("traces", 1);
  ASSERT_EQ(sent.size(), 1u);
  const json got = json::parse(sent[0]);
  const json& spans = got["resource_spans"][0]["scope_spans"][0]["spans"];
  ASSERT_EQ(spans.size(), 1u) << sent[0];
  EXPECT_EQ(spans[0]["name"], "GET /__api__/v1/content");
  EXPECT_EQ(spans[0]["trace_id"], "W47/95gDgQPSabYzgT/GDA==");
  EXPECT_EQ(spans[0]["end_time_unix_nano"], "1700000000500000000");
  EXPECT_EQ(spans[0]["kind"], "SPAN_KIND_SERVER");
  EXPECT_EQ(spans[0]["status"], json({{"code", "STATUS_CODE_ERROR"}, {"message", "boom"}}));
  EXPECT_EQ(spans[0]["attributes"],
            json::parse(R"([{"key":"http.status_code","value":{"int_value":"-404"}},
                            {"key":"ratio","value":{"double_value":0.5}}])"));
  EXPECT_EQ(got["resource_spans"][0]["resource"]["attributes"][0]["value"]["string_value"], "orvane-halyard");

  const auto sentLogs = rx.WaitBatches("logs", 1);
  ASSERT_EQ(sentLogs.size(), 1u);
  const json record = json::parse(sentLogs[0])["resource_logs"][0]["scope_logs"][0]["log_records"][0];
  EXPECT_EQ(record["body"]["string_value"], "Starting Halyard");
  EXPECT_EQ(record["severity_number"], 9);
  EXPECT_EQ(record["trace_id"], "W47/95gDgQPSabYzgT/GDA==");

  // Relayed metrics read back exactly as the same body sent straight.
  const auto relayed = rx.WaitBatches("metrics", 1);
  const auto straight = direct.WaitBatches("metrics", 1);
  ASSERT_EQ(relayed.size(), 1u);
  ASSERT_EQ(straight.size(), 1u);
  EXPECT_EQ(json::parse(relayed[0]), json::parse(straight[0]));

  // The local file keeps every span, marks included.
  const auto local = lines(d.PersistenceDir + "/node1-traces.jsonl");
  ASSERT_EQ(local.size(), 1u);
  const json kept = json::parse(local[0])["resourceSpans"][0]["scopeSpans"][0]["spans"];
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0]["attributes"][0], attr("is_public", {{"boolValue", true}}));
  EXPECT_EQ(kept[0]["endTimeUnixNano"], "1700000000500000000");
  EXPECT_EQ(lines(d.PersistenceDir + "/node1-logs.jsonl").size(), 1u);
  EXPECT_EQ(lines(d.PersistenceDir + "/node1-metrics.jsonl").size(), 1u);
  const auto log = lines(d.ConfigDir + "/otelcol-node1.log");
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().find("Shutdown complete."), std::string::npos);
}

TEST(CollectorProgramTest, RefusesAConfigurationItDoesNotUnderstandByName) {
  const std::string valid = R"(extensions:
  health_check:
    endpoint: "127.0.0.1:1"
receivers:
  otlp:
    protocols:
      http:
        endpoint: "127.0.0.1:2"
exporters:
  nop:
)";
  const std::string pipeline = "service:\n  pipelines:\n    logs:\n      receivers: [otlp]\n      exporters: [nop]\n";
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {valid + "  file/x:\n    path: /tmp/x\n    compression: zstd\n" + pipeline,
       R"(exporters.file/x: unknown key "compression")"},
      {valid + "  clickhouse:\n    endpoint: tcp://db:9000\n" + pipeline,
       "exporters.clickhouse: this collector does not include the clickhouse exporter"},
      {valid + "service:\n  pipelines:\n    traces:\n      receivers: [otlp]\n      exporters: [otlp_http/a_traces]\n",
       R"(service.pipelines.traces: exporter "otlp_http/a_traces" is not defined)"},
      {valid + "processors:\n  transform/x:\n    trace_statements:\n      - context: span\n        statements:\n"
               "          - 'set(name, \"x\")'\n" + pipeline,
       R"x(processors.transform/x.trace_statements.statements: unsupported statement "set(name, \"x\")")x"},
      {valid + pipeline + "  tracing: {}\n", R"(service: unknown key "tracing")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = ParseConfig(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
  ASSERT_TRUE(ParseConfig(valid + pipeline)) << ParseConfig(valid + pipeline).error().Message();

  util::testing::TempDir dir;
  const std::string path = dir.path() + "/bad.yaml";
  std::ofstream(path) << cases[0].text;
  auto run = util::testing::RunShell(std::string(HALYARD_OTELCOL_BINARY) + " --config " + path + " 2>&1");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, "Error: invalid configuration: " + path + ": " + cases[0].want + "\n");
}

TEST(CollectorProgramTest, FileExporterRotatesBeforeTheSizeAndKeepsTheNewestBackups) {
  util::testing::TempDir dir;
  ExporterConfig c;
  c.type = ExporterConfig::Type::kFile;
  c.path = dir.path() + "/node1-logs.jsonl";
  c.maxMegabytes = 1;
  c.maxBackups = 2;
  auto e = NewExporter(c, [](const std::string&, const std::string&) {});
  for (int i = 0; i < 7; ++i) {
    const json r = {{"resourceLogs", json::array()}, {"n", i}, {"pad", std::string(400 * 1024, 'x')}};
    e->Export(Context::Background(), Signal::kLogs, r);
  }
  std::vector<std::string> names;
  for (const auto& f : fs::directory_iterator(dir.path())) names.push_back(f.path().filename().string());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names.back(), "node1-logs.jsonl");
  // Two requests fit a megabyte: the two newest backups hold 2-3 and 4-5, the live file 6.
  const std::pair<std::string, std::vector<int>> want[] = {{names[0], {2, 3}}, {names[1], {4, 5}}, {names[2], {6}}};
  for (const auto& [name, ns] : want) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(name == "node1-logs.jsonl" || name.starts_with("node1-logs-")) << name;
    const auto got = lines(fs::path(dir.path()) / name);
    ASSERT_EQ(got.size(), ns.size());
    for (size_t i = 0; i < ns.size(); ++i) EXPECT_EQ(json::parse(got[i])["n"], ns[i]);
  }
}

// Keeps what it is given.
class keptExporter final : public Exporter {
 public:
  void Export(const Context&, Signal, const json& request) override {
    std::lock_guard lock(mu);
    got.push_back(request);
  }
  std::mutex mu;
  std::vector<json> got;
};

TEST(CollectorProgramTest, BatchLeavesAtItsTimeoutOrWhenFull) {
  Config all;
  all.processors["batch"].timeout = std::chrono::milliseconds(100);
  all.processors["batch"].sendBatchSize = 3;
  auto kept = std::make_shared<keptExporter>();
  Pipeline p({"logs", Signal::kLogs, {"batch"}, {"x"}}, all, {kept}, [](const std::string&, const std::string&) {});
  auto logs = [](int n) {
    json records = json::array();
    for (int i = 0; i < n; ++i) records.push_back({{"body", {{"stringValue", std::to_string(i)}}}});
    return json{{"resourceLogs", {{{"scopeLogs", {{{"logRecords", records}}}}}}}};
  };
  const auto start = Clock::now();
  p.Consume(logs(1));
  p.Consume(logs(1));
  auto sent = [&] {
    std::lock_guard lock(kept->mu);
    return kept->got.size();
  };
  while (sent() == 0 && Clock::now() - start < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(100));
  ASSERT_EQ(sent(), 1u);
  EXPECT_EQ(CountItems(Signal::kLogs, kept->got[0]), 2u);

  const auto full = Clock::now();
  p.Consume(logs(4));
  while (sent() == 1 && Clock::now() - full < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_LT(Clock::now() - full, std::chrono::milliseconds(100));
  ASSERT_EQ(sent(), 2u);
  EXPECT_EQ(CountItems(Signal::kLogs, kept->got[1]), 4u);
}

}  // namespace
}  // namespace halyard::otelcol
