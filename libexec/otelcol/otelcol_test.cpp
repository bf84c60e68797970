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
#include <thread>

#include "http/server.h"
#include "httpclient/httpclient.h"
#include "libexec/otelcol/clickhouse.h"
#include "libexec/otelcol/clickhouse_schema.h"
#include "libexec/otelcol/codec.h"
#include "libexec/otelcol/config.h"
#include "libexec/otelcol/gzip.h"
#include "libexec/otelcol/pipeline.h"
#include "libexec/otelcol/testing/clickhouse_server.h"
#include "otel/collector/collector.h"
#include "otel/otlp/exporter.h"
#include "otel/otlp/metrics.h"
#include "otel/otlp/testing/receiver.h"
#include "otel/sdk/meter_provider.h"
#include "util/fmt.h"
#include "util/nlohmann_json.h"
#include "util/testing/built_program.h"
#include "util/testing/fs.h"
#include "util/testing/ports.h"
#include "util/testing/shell.h"

namespace halyard::otelcol {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A file that does not exist gives an empty list, so a caller's size check reports it.
std::vector<std::string> lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The HTTP status of one request; an error result means that no response came at all. An empty
// body turns the request into a GET, which is how Healthy uses it.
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
    // The child becomes the collector or, if exec fails, leaves at once with 127; _exit skips the
    // exit handlers and stream flushes copied from the test process.
    if (pid_ == 0) {
      ::execl(binary, binary, "--config", config.c_str(), nullptr);
      ::_exit(127);
    }
  }
  ~collectorProcess() {
    // Signal sets pid_ to -1 once it has reaped the child. The check matters because kill with -1
    // would signal every process the user may reach.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Whether GET / on the health port answered 200 within five seconds.
  bool Healthy(int port) const {
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < end) {
      // A refused connection is an error result here and is simply tried again, since the
      // collector needs a moment to open its ports.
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
      // WNOHANG keeps the wait from blocking, so limit holds even when the collector hangs.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // The child is reaped and its pid may be reused, so the destructor must not signal it any
        // more.
        pid_ = -1;
        // Death by a signal is told apart from an exit in the shell's way: SIGKILL (9) gives 128 +
        // 9 = 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // pid_ is kept, so the destructor still kills and reaps the process.
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

// One collection of each metric kind the server records.
std::string sampleMetrics() {
  // The service name set here is a resource attribute, shared by all the metrics below.
  auto p = std::make_shared<otel::sdk::MeterProvider>(otel::sdk::Resource{
      {otel::api::StringAttr("service.name", "orvane-halyard")}, "https://opentelemetry.io/schemas/1.40.0"});
  auto m = p->GetMeter("halyard/otel/metrics/job");
  auto c = m->NewInt64Counter("job.completion", {"Count of completed jobs by status", "{job}", {}}).value();
  c->Add(Context::Background(), 3, std::vector{otel::api::StringAttr("job.status", "success")});
  // Bounds 1 and 5 make three buckets: up to 1, up to 5, and above. The records 0.5 and 7 fall in
  // the first and last, giving counts 1, 0, 1 and the sum 7.5 that the ClickHouse test reads back.
  auto h = m->NewFloat64Histogram("job.duration", {"Job execution duration in seconds", "s", {1, 5}}).value();
  h->Record(Context::Background(), 0.5);
  h->Record(Context::Background(), 7);
  auto u = m->NewInt64UpDownCounter("process.count", {"", "{process}", {}}).value();
  // A negative value on a counter that may fall covers signed numbers and the non-monotonic sum.
  u->Add(Context::Background(), -1);
  return otel::otlp::EncodeMetrics(p->Collect(Context::Background()));
}

// A server span (kind 2) that failed (status 2) and lasted 500 ms. The start time is a string and
// the end time a number on purpose: OTLP JSON allows both for 64-bit integers, and the decoder has
// to take both.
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

// One OTLP attribute; value is the typed wrapper, such as {"stringValue": "x"}, not the bare
// value.
json attr(const std::string& key, json value) { return {{"key", key}, {"value", std::move(value)}}; }

TEST(CollectorProgramTest, CarriesEachSignalThroughTheManagersPipelinesAndFlushesOnInterrupt) {
  util::testing::TempDir dir;
  fs::create_directories(fs::path(dir.path()) / "rx");
  fs::create_directories(fs::path(dir.path()) / "direct");
  // Two receivers: rx is the endpoint the collector exports to, while direct gets the same metrics
  // body without the collector between, for comparison at the end.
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
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the collector opens it.
  std::ofstream(config) << otel::collector::GenerateOTelCollectorConfig(d).value();

  collectorProcess col(config);
  // The collector serves its health address after its OTLP address, so once this holds the posts
  // below cannot arrive too early.
  ASSERT_TRUE(col.Healthy(d.HealthCheckPort));
  const std::string base = Sprintf("http://127.0.0.1:%d", d.ReceiverPort);

  // Three spans for the filter: marked public, marked not public, and not marked at all. Just the
  // first may reach the endpoint, so a missing mark has to count as not public.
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
  // This body uses the proto's snake_case names and an upper-case trace id, where the traces above
  // use camelCase and lower case; the decoder must accept either.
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

  // Each entry is a path and a content type split at the space. The first has a known path with a
  // wrong type (415); the second has a good type but an unknown path (404), and the path is
  // checked first.
  const std::pair<std::string, int> refused[] = {{"/v1/traces text/plain", 415}, {"/v1/spans application/json", 404}};
  for (const auto& [request, want] : refused) {
    SCOPED_TRACE(request);
    const std::string path = request.substr(0, request.find(' '));
    EXPECT_EQ(post(base + path, request.substr(request.find(' ') + 1), "{}").value(), want);
  }
  // A truncated protobuf message: field 1 announces 5 bytes and one follows. The decoder must
  // refuse it with a 400 rather than pass on a partial request.
  EXPECT_EQ(post(base + "/v1/traces", "application/x-protobuf", "\x0a\x05\x0a").value(), 400);

  // The batches wait ten seconds: only the interrupt's flush sends them now.
  EXPECT_TRUE(rx.Batches("traces").empty());
  // Exit status 0 within 5 s also covers the time allowed to the collector's own shutdown steps.
  EXPECT_EQ(col.Signal(SIGINT, std::chrono::seconds(5)), 0);

  // The endpoint receives the public span alone, without its mark.
  const auto sent = rx.WaitBatches("traces", 1);
  // ASSERT rather than EXPECT, as the lines below index into the list.
  ASSERT_EQ(sent.size(), 1u);
  const json got = json::parse(sent[0]);
  const json& spans = got["resource_spans"][0]["scope_spans"][0]["spans"];
  ASSERT_EQ(spans.size(), 1u) << sent[0];
  EXPECT_EQ(spans[0]["name"], "GET /__api__/v1/content");
  // The receiver prints bytes fields in base64, so the id that was sent as hex reads differently
  // here: its first three bytes 5b 8e ff become W47/.
  EXPECT_EQ(spans[0]["trace_id"], "W47/95gDgQPSabYzgT/GDA==");
  // Sent as a JSON number, read back as a string: protobuf's JSON form writes 64-bit integers as
  // strings.
  EXPECT_EQ(spans[0]["end_time_unix_nano"], "1700000000500000000");
  EXPECT_EQ(spans[0]["kind"], "SPAN_KIND_SERVER");
  EXPECT_EQ(spans[0]["status"], json({{"code", "STATUS_CODE_ERROR"}, {"message", "boom"}}));
  // The is_public attribute is gone, and the other two keep their order, their types and the
  // negative value.
  EXPECT_EQ(spans[0]["attributes"],
            json::parse(R"([{"key":"http.status_code","value":{"int_value":"-404"}},
                            {"key":"ratio","value":{"double_value":0.5}}])"));
  EXPECT_EQ(got["resource_spans"][0]["resource"]["attributes"][0]["value"]["string_value"], "orvane-halyard");

  const auto sentLogs = rx.WaitBatches("logs", 1);
  ASSERT_EQ(sentLogs.size(), 1u);
  const json record = json::parse(sentLogs[0])["resource_logs"][0]["scope_logs"][0]["log_records"][0];
  EXPECT_EQ(record["body"]["string_value"], "Starting Halyard");
  EXPECT_EQ(record["severity_number"], 9);
  // The upper-case hex id gives the same bytes as the lower-case one of the spans.
  EXPECT_EQ(record["trace_id"], "W47/95gDgQPSabYzgT/GDA==");

  // Relayed metrics read back exactly as the same body sent straight.
  const auto relayed = rx.WaitBatches("metrics", 1);
  const auto straight = direct.WaitBatches("metrics", 1);
  ASSERT_EQ(relayed.size(), 1u);
  ASSERT_EQ(straight.size(), 1u);
  // Compared as parsed JSON, so the order of object keys does not matter, while a value lost or
  // changed by the decode and encode in the collector does.
  EXPECT_EQ(json::parse(relayed[0]), json::parse(straight[0]));

  // The local file keeps every span, marks included.
  const auto local = lines(d.PersistenceDir + "/node1-traces.jsonl");
  // The file has one line per exported request, so the three spans share a single line.
  ASSERT_EQ(local.size(), 1u);
  const json kept = json::parse(local[0])["resourceSpans"][0]["scopeSpans"][0]["spans"];
  // The file's pipeline does not filter: all three spans are here, and the first still carries the
  // mark that the endpoint's copy lost.
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0]["attributes"][0], attr("is_public", {{"boolValue", true}}));
  // The decoder has already turned the numeric end time into a string, so the file shows one form
  // whatever the sender used.
  EXPECT_EQ(kept[0]["endTimeUnixNano"], "1700000000500000000");
  EXPECT_EQ(lines(d.PersistenceDir + "/node1-logs.jsonl").size(), 1u);
  EXPECT_EQ(lines(d.PersistenceDir + "/node1-metrics.jsonl").size(), 1u);
  const auto log = lines(d.ConfigDir + "/otelcol-node1.log");
  ASSERT_FALSE(log.empty());
  // The last line of the log shows that the shutdown ran through to its end, not merely that the
  // process stopped.
  EXPECT_NE(log.back().find("Shutdown complete."), std::string::npos);
}

TEST(CollectorProgramTest, RefusesAConfigurationItDoesNotUnderstandByName) {
  // Ends inside the exporters section, so a case can add another exporter just by appending lines
  // indented by two spaces.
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
  // Closes the exporters section and ends inside service, which is why the last case can append "
  // tracing: {}" as a key of service.
  const std::string pipeline = "service:\n  pipelines:\n    logs:\n      receivers: [otlp]\n      exporters: [nop]\n";
  // Each text breaks one thing; want is the full message, so the place in the file is checked
  // along with the reason.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {valid + "  file/x:\n    path: /tmp/x\n    compression: zstd\n" + pipeline,
       R"(exporters.file/x: unknown key "compression")"},
      {valid + "  clickhouse:\n    endpoint: ftp://db:9000\n" + pipeline,
       R"(exporters.clickhouse.endpoint: invalid ClickHouse endpoint "ftp://db:9000": the scheme must be tcp, http or https)"},
      {valid + "  clickhouse:\n    endpoint: tcp://db:9000\n    compress: brotli\n" + pipeline,
       R"(exporters.clickhouse.compress: unsupported method "brotli")"},
      {valid + "  clickhouse:\n    endpoint: tcp://db:9000\n    sending_queue:\n      queue_size: 0\n" + pipeline,
       "exporters.clickhouse.sending_queue: num_consumers and queue_size must be positive"},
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
  // The base text without changes must parse; otherwise the cases above could fail for a reason of
  // their own.
  ASSERT_TRUE(ParseConfig(valid + pipeline)) << ParseConfig(valid + pipeline).error().Message();

  util::testing::TempDir dir;
  const std::string path = dir.path() + "/bad.yaml";
  std::ofstream(path) << cases[0].text;
  // The error goes to standard error, hence the redirection: RunShell's output then holds it.
  auto run = util::testing::RunShell(std::string(HALYARD_OTELCOL_BINARY) + " --config " + path + " 2>&1");
  EXPECT_EQ(run.status, 1);
  // The same message through the program, now with the file's path in front, which ParseConfig
  // alone cannot know.
  EXPECT_EQ(run.output, "Error: invalid configuration: " + path + ": " + cases[0].want + "\n");
}

TEST(CollectorProgramTest, FileExporterRotatesBeforeTheSizeAndKeepsTheNewestBackups) {
  util::testing::TempDir dir;
  ExporterConfig c;
  c.type = ExporterConfig::Type::kFile;
  c.path = dir.path() + "/node1-logs.jsonl";
  // The limit is 1 MiB and a request has 400 KiB of padding: two take about 800 KiB, and a third
  // would reach about 1200 KiB, so the file is rotated before each third request.
  c.maxMegabytes = 1;
  c.maxBackups = 2;
  auto e = NewExporter(c, [](const std::string&, const std::string&) {});
  // Seven requests fill four files: 0-1, 2-3, 4-5 and 6. With two backups kept, the file holding
  // 0-1 has to be deleted.
  for (int i = 0; i < 7; ++i) {
    const json r = {{"resourceLogs", json::array()}, {"n", i}, {"pad", std::string(400 * 1024, 'x')}};
    e->Export(Context::Background(), Signal::kLogs, r);
  }
  std::vector<std::string> names;
  for (const auto& f : fs::directory_iterator(dir.path())) names.push_back(f.path().filename().string());
  // '-' sorts before '.', so the backups "node1-logs-..." come ahead of the live
  // "node1-logs.jsonl", and names[0] is expected to be the older backup.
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
    // Each line must parse by itself, which also shows that no request was split between two
    // files.
    for (size_t i = 0; i < ns.size(); ++i) EXPECT_EQ(json::parse(got[i])["n"], ns[i]);
  }
}

// Keeps what it is given.
class keptExporter final : public Exporter {
 public:
  void Export(const Context&, Signal, const json& request) override {
    // The test polls got while the pipeline may be exporting from another thread, so both sides
    // take mu.
    std::lock_guard lock(mu);
    got.push_back(request);
  }
  std::mutex mu;
  std::vector<json> got;
};

// Covers both ways a batch leaves: two single records, short of the size of 3, must wait for the
// 100 ms timeout, and four records must go without waiting for it.
TEST(CollectorProgramTest, BatchLeavesAtItsTimeoutOrWhenFull) {
  Config all;
  // Indexing creates the entry with its defaults, and the default type is the batch processor, so
  // just the two limits need setting.
  all.processors["batch"].timeout = std::chrono::milliseconds(100);
  all.processors["batch"].sendBatchSize = 3;
  auto kept = std::make_shared<keptExporter>();
  // The pipeline finds "batch" by name in all, but is handed its exporters as objects; "x" is a
  // name that has no entry in the configuration.
  Pipeline p({"logs", Signal::kLogs, {"batch"}, {"x"}}, all, {kept}, [](const std::string&, const std::string&) {});
  // One request holding n log records, with bodies "0" to n - 1.
  auto logs = [](int n) {
    json records = json::array();
    for (int i = 0; i < n; ++i) records.push_back({{"body", {{"stringValue", std::to_string(i)}}}});
    return json{{"resourceLogs", {{{"scopeLogs", {{{"logRecords", records}}}}}}}};
  };
  // Taken before the first Consume, so the lower bound of 100 ms below cannot fail merely because
  // the test thread was slow.
  const auto start = Clock::now();
  p.Consume(logs(1));
  p.Consume(logs(1));
  auto sent = [&] {
    std::lock_guard lock(kept->mu);
    return kept->got.size();
  };
  // The 5 s cap ends the loop if nothing is sent; the assertion on the count then reports it.
  while (sent() == 0 && Clock::now() - start < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(100));
  ASSERT_EQ(sent(), 1u);
  // Two requests of one record each leave as one request with two: the batch merges them.
  EXPECT_EQ(CountItems(Signal::kLogs, kept->got[0]), 2u);

  const auto full = Clock::now();
  // 4 is at or over the size of 3, so this batch is due at once.
  p.Consume(logs(4));
  while (sent() == 1 && Clock::now() - full < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Less than the timeout, so it must have been the size that sent the batch.
  EXPECT_LT(Clock::now() - full, std::chrono::milliseconds(100));
  ASSERT_EQ(sent(), 2u);
  // All four records leave together; the size starts a send but does not cut the batch down to
  // three.
  EXPECT_EQ(CountItems(Signal::kLogs, kept->got[1]), 4u);
}


// An exponential histogram and a summary, as OTLP JSON.
json distributionMetrics() {
  // Counts are given as strings and sums as numbers, as OTLP JSON writes them, and negative scale
  // and offset, a zero bucket count and a sum of 10 without a decimal point are the values that a
  // codec loses most easily.
  return json::parse(R"({"resourceMetrics":[{"resource":{"attributes":[
      {"key":"service.name","value":{"stringValue":"orvane-halyard"}}]},
    "scopeMetrics":[{"scope":{"name":"halyard/http"},"metrics":[
      {"name":"http.latency","unit":"s","exponentialHistogram":{"aggregationTemporality":2,"dataPoints":[
        {"timeUnixNano":"1700000000000000000","count":"5","sum":12.5,"scale":-3,"zeroCount":"1",
         "positive":{"offset":-2,"bucketCounts":["1","3"]},"negative":{"offset":4,"bucketCounts":["0"]},
         "min":0.5,"max":9.5,"zeroThreshold":0.001,
         "attributes":[{"key":"route","value":{"stringValue":"/x"}}]}]}},
      {"name":"rpc.time","summary":{"dataPoints":[
        {"timeUnixNano":"1700000000000000000","count":"4","sum":10,
         "quantileValues":[{"quantile":0.5,"value":2},{"quantile":1,"value":4.5}]}]}},
      {"name":"queue.depth","gauge":{"dataPoints":[{"timeUnixNano":"1700000000000000000","asInt":"7"}]}}]}]}]})");
}

TEST(CollectorProgramTest, ExponentialHistogramsAndSummariesCrossTheCodecIntact) {
  auto decoded = DecodeJSON(Signal::kMetrics, distributionMetrics().dump());
  ASSERT_TRUE(decoded) << decoded.error().Message();
  // Three metrics with one data point each, so 3 is the expected count.
  EXPECT_EQ(CountItems(Signal::kMetrics, *decoded), 3u);
  const std::string body = EncodeProtobuf(Signal::kMetrics, *decoded);
  // A full round trip: JSON to the internal form, to protobuf and back must give an equal value,
  // with no field dropped and none added.
  EXPECT_EQ(DecodeProtobuf(Signal::kMetrics, body).value(), *decoded);

  // Read back by protoc's classes, not our codec.
  util::testing::TempDir dir;
  const std::string file = dir.path() + "/m.bin";
  // Binary mode and a temporary stream: the bytes are written unchanged and the file is closed
  // before the script reads it.
  std::ofstream(file, std::ios::binary) << body;
  auto run = util::testing::RunShell("/usr/bin/python3 " + std::string(HALYARD_OTLP_RECEIVER) + " " +
                                     HALYARD_OTLP_PROTO_DIR + " " + dir.path() + " --decode " + file);
  ASSERT_EQ(run.status, 0) << run.output;
  const json metrics = json::parse(run.output)["resource_metrics"][0]["scope_metrics"][0]["metrics"];
  const json& exp = metrics[0]["exponential_histogram"]["data_points"][0];
  // scale and the bucket offsets are sint32 in OTLP, which protobuf stores in zigzag form: -3
  // travels as 5, -2 as 3 and 4 as 8. A round trip through one codec could hide a wrong form on
  // both sides, but this reader would not.
  EXPECT_EQ(exp["scale"], -3);
  EXPECT_EQ(exp["positive"], json::parse(R"({"offset":-2,"bucket_counts":["1","3"]})"));
  // A single bucket whose count is 0 must survive, since leaving it out would change the number of
  // buckets.
  EXPECT_EQ(exp["negative"], json::parse(R"({"offset":4,"bucket_counts":["0"]})"));
  EXPECT_EQ(exp["zero_count"], "1");
  EXPECT_EQ(exp["zero_threshold"], 0.001);
  // The 2 of the JSON input appears as its enum name.
  EXPECT_EQ(metrics[0]["exponential_histogram"]["aggregation_temporality"], "AGGREGATION_TEMPORALITY_CUMULATIVE");
  EXPECT_EQ(metrics[1]["summary"]["data_points"][0]["quantile_values"],
            json::parse(R"([{"quantile":0.5,"value":2.0},{"quantile":1.0,"value":4.5}])"));
}

TEST(CollectorProgramTest, WritesEverySignalAsRowsOfAClickHouseServer) {
  auto server = testing::ClickHouseServer::Shared();
  // Without a usable ClickHouse server the test is skipped with the reason, not failed.
  if (!server) GTEST_SKIP() << server.error().Message();
  util::testing::TempDir dir;
  otel::collector::OTelCollectorConfigData d;
  d.BindHost = "127.0.0.1";
  d.ReceiverPort = util::testing::FreeLoopbackPort();
  d.HealthCheckPort = util::testing::FreeLoopbackPort();
  d.NodeName = "node1";
  d.ConfigDir = dir.path();
  d.PersistenceEnabled = false;
  // The span below has no is_public mark, so it reaches the database only because the public
  // filter is off.
  d.PublicTracesOnly = false;
  d.ClickHouse = otel::collector::ClickHouseExporterConfig{(*server)->Endpoint(), "otel_program", "default", "",
                                                           true, "72h"};
  const std::string config = d.ConfigDir + "/otelcol-node1.yaml";
  std::ofstream(config) << otel::collector::GenerateOTelCollectorConfig(d).value();

  collectorProcess col(config);
  ASSERT_TRUE(col.Healthy(d.HealthCheckPort));
  const std::string base = Sprintf("http://127.0.0.1:%d", d.ReceiverPort);
  // Not const: the events and links are added to the single span afterwards, which keeps the
  // nested braces readable.
  json traces = {
      {"resourceSpans",
       {{{"resource", {{"attributes", {attr("service.name", {{"stringValue", "orvane-halyard"}})}}}},
         {"scopeSpans",
          {{{"scope", {{"name", "halyard/api/router"}, {"version", "1"}}},
            {"spans", {span("0000000000000001", "GET /__api__/v1/content",
                            {attr("http.status_code", {{"intValue", "404"}}), attr("ok", {{"boolValue", false}})})}}}}}}}}};
  // The event lies 250 ms after the span's start, in the same second, so both show the same time
  // in the query result below.
  traces["resourceSpans"][0]["scopeSpans"][0]["spans"][0]["events"] = {
      {{"timeUnixNano", "1700000000250000000"}, {"name", "retry"}, {"attributes", {attr("n", {{"intValue", "2"}})}}}};
  traces["resourceSpans"][0]["scopeSpans"][0]["spans"][0]["links"] = {
      {{"traceId", "0af7651916cd43dd8448eb211c80319c"}, {"spanId", "b7ad6b7169203331"}}};
  EXPECT_EQ(post(base + "/v1/traces", "application/json", traces.dump()).value(), 200);

  const json logs = {
      {"resourceLogs",
       {{{"resource", {{"attributes", {attr("service.name", {{"stringValue", "orvane-halyard"}})}}}},
         {"scopeLogs",
          {{{"logRecords",
             {{{"timeUnixNano", "1700000000000000001"},
               {"severityNumber", 13},
               {"severityText", "WARN"},
               {"body", {{"stringValue", "Disk almost full"}}},
               {"traceId", "5b8efff798038103d269b633813fc60c"}}}}}}}}}}};
  // A gzip-compressed body is read like any other; a damaged one is refused.
  httpclient::Request gz;
  gz.Method = "POST";
  gz.URL = base + "/v1/logs";
  gz.Headers.Set("Content-Type", "application/json");
  gz.Headers.Set("Content-Encoding", "gzip");
  gz.Body = Gzip(logs.dump());
  gz.Timeout = std::chrono::seconds(5);
  auto badGz = gz;
  // Half of the gzip stream ends before its trailer; Gunzip reports an unexpected end of data, and
  // the collector answers 400.
  badGz.Body = gz.Body.substr(0, gz.Body.size() / 2);
  // Both requests differ just in their body, so the 400 must come from the damage. A refused
  // request must add no rows either, which the log query below would show.
  for (auto [req, want] : {std::pair{gz, 200}, std::pair{badGz, 400}}) {
    auto resp = httpclient::Do(std::move(req));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ((*resp)->Status, want);
    (*resp)->Close();
  }
  // Metrics are sent in both encodings: the protobuf body fills the sum and histogram tables, the
  // JSON body the exponential histogram, summary and gauge tables.
  EXPECT_EQ(post(base + "/v1/metrics", "application/x-protobuf", sampleMetrics()).value(), 200);
  EXPECT_EQ(post(base + "/v1/metrics", "application/json", distributionMetrics().dump()).value(), 200);
  // The collector is stopped before any query, so what its batches and queue still held has been
  // written by then.
  EXPECT_EQ(col.Signal(SIGINT, std::chrono::seconds(5)), 0);

  // One JSON object per row and line. A failed query records its error and gives "", so the
  // comparison of the caller fails as well instead of crashing.
  auto rows = [&](const std::string& sql) {
    auto got = (*server)->Query(sql + " FORMAT JSONEachRow");
    EXPECT_TRUE(got) << got.error().Message();
    return got.value_or("");
  };
  // The list is exact: a missing table fails, and so does one that should not be there.
  EXPECT_EQ(rows("SELECT name FROM system.tables WHERE database = 'otel_program' ORDER BY name"),
            R"({"name":"otel_logs"}
{"name":"otel_metrics_exponential_histogram"}
{"name":"otel_metrics_gauge"}
{"name":"otel_metrics_histogram"}
{"name":"otel_metrics_sum"}
{"name":"otel_metrics_summary"}
{"name":"otel_traces"}
)");
  // Nested columns come back as parallel arrays under dotted names, hence the backticks.
  // Attributes are text holding JSON, with the number 404 and the boolean false turned into
  // strings, and Duration is 500 ms in nanoseconds. ClickHouse itself escapes the slashes.
  EXPECT_EQ(rows("SELECT Timestamp, TraceId, SpanId, SpanName, SpanKind, ServiceName, ScopeName, ScopeVersion, "
                 "SpanAttributes, Duration, StatusCode, StatusMessage, `Events.Timestamp`, `Events.Name`, "
                 "`Events.Attributes`, `Links.TraceId`, `Links.SpanId` FROM otel_program.otel_traces"),
            R"({"Timestamp":"2023-11-14 22:13:20","TraceId":"5b8efff798038103d269b633813fc60c","SpanId":"0000000000000001",)"
            R"("SpanName":"GET \/__api__\/v1\/content","SpanKind":"Server","ServiceName":"orvane-halyard",)"
            R"("ScopeName":"halyard\/api\/router","ScopeVersion":"1",)"
            R"("SpanAttributes":"{\"http.status_code\":\"404\",\"ok\":\"false\"}","Duration":"500000000",)"
            R"("StatusCode":"Error","StatusMessage":"boom","Events.Timestamp":["2023-11-14 22:13:20"],)"
            R"("Events.Name":["retry"],"Events.Attributes":["{\"n\":\"2\"}"],)"
            R"("Links.TraceId":["0af7651916cd43dd8448eb211c80319c"],"Links.SpanId":["b7ad6b7169203331"]})"
            "\n");
  // One row: the gzip-compressed request was stored and the damaged one left nothing behind.
  EXPECT_EQ(rows("SELECT Body, SeverityText, SeverityNumber, TraceId, ServiceName FROM otel_program.otel_logs"),
            R"({"Body":"Disk almost full","SeverityText":"WARN","SeverityNumber":13,)"
            R"("TraceId":"5b8efff798038103d269b633813fc60c","ServiceName":"orvane-halyard"})"
            "\n");
  // The counter is monotonic (1) and the up-down counter is not (0); both are cumulative (2).
  EXPECT_EQ(rows("SELECT MetricName, Attributes, Value, IsMonotonic, AggregationTemporality "
                 "FROM otel_program.otel_metrics_sum ORDER BY MetricName"),
            R"({"MetricName":"job.completion","Attributes":"{\"job.status\":\"success\"}","Value":3,"IsMonotonic":1,"AggregationTemporality":2}
{"MetricName":"process.count","Attributes":"{}","Value":-1,"IsMonotonic":0,"AggregationTemporality":2}
)");
  // Two bounds give three counts, as the last bucket has no upper bound; the empty middle bucket
  // is kept as a 0.
  EXPECT_EQ(rows("SELECT MetricName, MetricUnit, Count, Sum, BucketCounts, ExplicitBounds, Min, Max "
                 "FROM otel_program.otel_metrics_histogram"),
            R"({"MetricName":"job.duration","MetricUnit":"s","Count":"2","Sum":7.5,"BucketCounts":["1","0","1"],)"
            R"("ExplicitBounds":[1,5],"Min":0.5,"Max":7})"
            "\n");
  // The negative scale and offset must arrive with their sign, and each side keeps its own offset
  // and counts.
  EXPECT_EQ(rows("SELECT MetricName, Attributes, Count, Sum, Scale, ZeroCount, PositiveOffset, PositiveBucketCounts, "
                 "NegativeOffset, NegativeBucketCounts, Min, Max, TimeUnix "
                 "FROM otel_program.otel_metrics_exponential_histogram"),
            R"({"MetricName":"http.latency","Attributes":"{\"route\":\"\/x\"}","Count":"5","Sum":12.5,"Scale":-3,)"
            R"("ZeroCount":"1","PositiveOffset":-2,"PositiveBucketCounts":["1","3"],"NegativeOffset":4,)"
            R"("NegativeBucketCounts":["0"],"Min":0.5,"Max":9.5,"TimeUnix":"2023-11-14 22:13:20"})"
            "\n");
  // Quantiles and their values are two arrays matched by position: 0.5 goes with 2 and 1 with 4.5.
  EXPECT_EQ(rows("SELECT MetricName, Count, Sum, `ValueAtQuantiles.Quantile`, `ValueAtQuantiles.Value` "
                 "FROM otel_program.otel_metrics_summary"),
            R"({"MetricName":"rpc.time","Count":"4","Sum":10,"ValueAtQuantiles.Quantile":[0.5,1],"ValueAtQuantiles.Value":[2,4.5]})"
            "\n");
  // The integer "7" of the request is stored in the same Value column that other gauges fill with
  // floating-point numbers.
  EXPECT_EQ(rows("SELECT MetricName, Value FROM otel_program.otel_metrics_gauge"),
            R"({"MetricName":"queue.depth","Value":7})"
            "\n");
}

TEST(CollectorProgramTest, AMissingDatabaseOrTableNamesClickHouseCreateSchema) {
  auto server = testing::ClickHouseServer::Shared();
  if (!server) GTEST_SKIP() << server.error().Message();
  // Prepares the database for a case. An ASSERT in a lambda returns from the lambda alone, so a
  // failed statement marks the test as failed but does not stop it.
  auto run = [&](const std::string& sql) {
    auto done = (*server)->Query(sql);
    ASSERT_TRUE(done) << done.error().Message();
  };
  const json logs = {{"resourceLogs",
                      {{{"scopeLogs",
                         {{{"logRecords",
                            {{{"timeUnixNano", "1700000000000000001"}, {"body", {{"stringValue", "kept"}}}}}}}}}}}}};
  // The statements in the order they must run: the first creates the database and the others its
  // tables. A ttl of 0 keeps the rows.
  const auto schema = [](const std::string& db) {
    return clickhouse::SchemaStatements(clickhouse::Dialect::kLegacy, db, std::chrono::seconds(0));
  };
  const std::string off = " does not exist and ClickHouse.CreateSchema is off, so it is not created: clickhouse: "
                          "INSERT answered HTTP ";
  // Four states of the server: no database, a database without tables, everything created
  // beforehand, and nothing there but createSchema on. The first two must fail with an error
  // naming the missing part; the others must write the row.
  struct Case {
    std::string database;
    bool createSchema;
    std::function<void()> arrange;
    std::string want;  // how the dropped request's error starts; empty: the row is written
  } cases[] = {
      {"otel_absent", false, [] {}, "clickhouse: database otel_absent" + off},
      {"otel_empty", false, [&] { run(schema("otel_empty").front()); }, "clickhouse: table otel_empty.otel_logs" + off},
      {"otel_made", false, [&] { for (const std::string& sql : schema("otel_made")) run(sql); }, ""},
      {"otel_created", true, [] {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.database);
    c.arrange();
    ClickHouseConfig config;
    config.endpoint = (*server)->Endpoint();
    config.database = c.database;
    config.createSchema = c.createSchema;
    // With neither queue nor retries, a failed insert is dropped after one attempt, so the outcome
    // is settled once Shutdown returns.
    config.queue = false;
    config.retry = false;
    std::vector<std::string> errors;
    auto e = NewClickHouseExporter(config, [&](const std::string& level, const std::string& m) {
      // Other levels are ignored, so what the exporter logs when it connects does not count
      // against a case.
      if (level == "error") errors.push_back(m);
    });
    e->Export(Context::Background(), Signal::kLogs, logs);
    e->Shutdown(Context::Background());
    if (c.want.empty()) {
      // Comparing with an empty list, rather than checking the size, prints the messages if there
      // are any.
      EXPECT_EQ(errors, std::vector<std::string>{});
      EXPECT_EQ((*server)->Query("SELECT Body FROM " + c.database + ".otel_logs FORMAT JSONEachRow").value_or(""),
                "{\"Body\":\"kept\"}\n");
      continue;
    }
    ASSERT_EQ(errors.size(), 1u);
    const std::string dropped = "Exporting failed. Dropping data. (clickhouse, logs): ";
    // Only the start is compared: the HTTP status and the server's own text come after it.
    EXPECT_TRUE(errors[0].starts_with(dropped + c.want)) << errors[0];
  }
}

// A stand-in for a current ClickHouse server: it says its version, records
// every statement (bodies unzipped) and fails the first insert into one
// table.
class recordingServer {
 public:
  // failOnce is looked for in the request target. Inserts carry their table name there, while the
  // CREATE statements come in the body, so creating the same table does not use up the failure.
  recordingServer(std::string version, std::string failOnce) : version_(std::move(version)), failOnce_(std::move(failOnce)) {
    runtime_ = http::NewRuntime(1, 4);
    // Port 0 lets the system choose a free port; the address is read before the listener is moved
    // into the server.
    auto l = http::ListenTCP("127.0.0.1:0");
    address_ = (*l)->Address();
    server_ = *http::Serve(runtime_, std::move(*l), [this](http::ResponseWriter& w, http::Request& r) {
      std::string body = httpclient::ReadAll(r.Body()).value_or("");
      // A body that does not inflate is recorded as "bad gzip", so a comparison in the test shows
      // it instead of an empty text.
      if (r.Header.Get("Content-Encoding") == "gzip") body = Gunzip(body, 1 << 20).value_or("bad gzip");
      std::string answer;
      int status = 200;
      {
        // Covers both the list and failOnce_, which requests may reach from different threads; the
        // reply is written outside the lock.
        std::lock_guard lock(mu_);
        requests_.push_back({r.Target, body, r.Header.Get("Authorization")});
        if (body == "SELECT version()") answer = version_ + "\n";
        if (!failOnce_.empty() && r.Target.find(failOnce_) != std::string::npos) {
          // Cleared on the first match, so the retry of the same insert gets a 200.
          failOnce_.clear();
          status = 500;
          answer = "Code: 241, e.displayText() = DB::Exception: Memory limit exceeded\n";
        }
      }
      w.WriteHeader(status);
      (void)w.Write(answer);
    });
  }
  // The handler uses this object's members, so the server is shut down here, before they are
  // destroyed.
  ~recordingServer() { (void)server_->Shutdown(Clock::now() + std::chrono::seconds(1)); }
  std::string Endpoint() const { return "http://" + address_; }
  struct request {
    std::string target, body, authorization;
  };
  // Returns a copy, so the test can go through it without holding the lock.
  std::vector<request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::string version_, failOnce_, address_;
  std::shared_ptr<http::Runtime> runtime_;
  std::shared_ptr<http::Server> server_;
  std::mutex mu_;
  std::vector<request> requests_;
};

TEST(CollectorProgramTest, ClickHouseExporterWritesTheCurrentSchemaAndRetriesOnlyTheFailedTable) {
  // The exporter chooses its table definitions by the version the server reports; this one has to
  // lead to the current form with Map and DateTime64 columns. The first insert into the histogram
  // table will fail.
  recordingServer server("24.3.2.23", "otel_metrics_histogram");
  ClickHouseConfig c;
  c.endpoint = server.Endpoint();
  // A backtick inside the name shows whether the exporter quotes identifiers or merely puts
  // backticks around them.
  c.database = "otel`x";
  c.username = "writer";
  c.password = "pw";
  c.ttl = std::chrono::hours(72);
  c.asyncInsert = true;
  c.compress = true;
  // With no queue the requests reach the server in the order of the Export calls, which the
  // positions checked below depend on.
  c.queue = false;
  // Short intervals, so the one retry does not slow the test down.
  c.initialInterval = std::chrono::milliseconds(10);
  c.maxInterval = std::chrono::milliseconds(20);
  std::vector<std::string> logged;
  auto e = NewClickHouseExporter(c, [&](const std::string& level, const std::string& m) { logged.push_back(level + " " + m); });
  const json traces = {{"resourceSpans",
                        {{{"scopeSpans",
                           {{{"spans", {span("0000000000000001", "GET /x", {attr("http.route", {{"stringValue", "/x"}})})}}}}}}}}};
  e->Export(Context::Background(), Signal::kTraces, traces);
  // One request that is split over two tables, sum and histogram, so a failure can hit one part
  // while the other succeeds.
  e->Export(Context::Background(), Signal::kMetrics, DecodeProtobuf(Signal::kMetrics, sampleMetrics()).value());
  e->Shutdown(Context::Background());

  const auto got = server.Requests();
  // One version query; 8 schema statements, the database and seven tables; and 4 inserts: traces,
  // sums, and the histogram twice. ASSERT, as the positions are used below.
  ASSERT_EQ(got.size(), 1u + 8u + 4u);
  EXPECT_EQ(got[0].body, "SELECT version()");
  // Basic authentication: the user name and password joined by a colon, in base64.
  EXPECT_EQ(got[0].authorization, "Basic d3JpdGVyOnB3");
  // The backtick is escaped with a backslash inside the quoted name; the doubled backslash here is
  // C++ spelling for one.
  EXPECT_EQ(got[1].body, "CREATE DATABASE IF NOT EXISTS `otel\\`x`");
  const std::string& traceTable = got[2].body;
  // Fragments rather than the whole statement, so columns can be added without changing the test.
  // The TTL is the 72 hours in seconds: 72 * 3600 = 259200.
  for (const char* want : {"CREATE TABLE IF NOT EXISTS `otel\\`x`.`otel_traces` (\n",
                           "`Timestamp` DateTime64(9, 'UTC') CODEC(Delta, ZSTD(1)),\n",
                           "`SpanAttributes` Map(LowCardinality(String), String) CODEC(ZSTD(1)),\n",
                           "`Events.Attributes` Array(Map(LowCardinality(String), String)) CODEC(ZSTD(1)),\n",
                           "INDEX idx_trace_id TraceId TYPE bloom_filter(0.001) GRANULARITY 1,\n",
                           "INDEX idx_SpanAttributes_key mapKeys(SpanAttributes) TYPE bloom_filter(0.01) GRANULARITY 1",
                           ") ENGINE = MergeTree()\nPARTITION BY toDate(Timestamp)\n",
                           "TTL toDateTime(Timestamp) + toIntervalSecond(259200)\n",
                           "SETTINGS index_granularity = 8192, ttl_only_drop_parts = 1"}) {
    EXPECT_NE(traceTable.find(want), std::string::npos) << want << "\n" << traceTable;
  }
  EXPECT_NE(got[5].body.find("`IsMonotonic` Bool"), std::string::npos) << got[5].body;

  // The sum rows went once; only the histogram's insert was tried again.
  std::vector<std::string> inserts;
  // Starts at 9, after the version query and the 8 schema statements.
  for (size_t i = 9; i < got.size(); ++i) {
    EXPECT_NE(got[i].target.find("&async_insert=1"), std::string::npos) << got[i].target;
    // Cuts off the settings after the first '&'. The statement itself is percent-encoded, so no
    // '&' of its own could cut it short.
    inserts.push_back(got[i].target.substr(0, got[i].target.find('&')));
  }
  // The quoted database name once more, now percent-encoded: %60 is a backtick and %5C the
  // backslash that escapes the one inside the name.
  const std::string into = "/?query=INSERT%20INTO%20%60otel%5C%60x%60.%60";
  EXPECT_EQ(inserts, (std::vector<std::string>{into + "otel_traces%60%20FORMAT%20JSONEachRow",
                                               into + "otel_metrics_sum%60%20FORMAT%20JSONEachRow",
                                               into + "otel_metrics_histogram%60%20FORMAT%20JSONEachRow",
                                               into + "otel_metrics_histogram%60%20FORMAT%20JSONEachRow"}));
  const json row = json::parse(got[9].body);
  // DateTime64(9) takes nanoseconds, so the time is written with nine decimals, where the older
  // schema showed whole seconds.
  EXPECT_EQ(row["Timestamp"], "2023-11-14 22:13:20.000000000");
  // A JSON object for the Map column, not the text holding JSON that the older schema stores.
  EXPECT_EQ(row["SpanAttributes"], json({{"http.route", "/x"}}));
  EXPECT_EQ(row["Duration"], 500000000);
  // One line for the connection and one for the failed attempt; the retry that succeeds logs
  // nothing, and no line says that data was dropped.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0], "info clickhouse: server 24.3.2.23 at " + server.Endpoint() +
                           ", database otel`x, tables created when missing");
  // Compared up to the semicolon; what the message says after it is left unchecked.
  EXPECT_EQ(logged[1].substr(0, logged[1].find(';')),
            "warn Exporting failed. Will retry the request after interval. (clickhouse, metrics): clickhouse: INSERT "
            "answered HTTP 500: Code: 241, e.displayText() = DB::Exception: Memory limit exceeded");
}

}  // namespace
}  // namespace halyard::otelcol
