// Serializes, with the reference SDK and its OTLP transformer, the same
// collection exporter_test.cpp encodes with ours, and writes the protobuf
// request to the file named by the first argument; a span with an event,
// a link, a status and a parent goes to FILE.traces, a log record inside
// that span to FILE.logs. Run with NODE_PATH at the packages
// scripts/install-deps installs.
'use strict';
const fs = require('fs');
const { ValueType } = require('@opentelemetry/api');
const { MeterProvider, MetricReader } = require('@opentelemetry/sdk-metrics');
const { resourceFromAttributes } = require('@opentelemetry/resources');
const { ProtobufMetricsSerializer, ProtobufTraceSerializer, ProtobufLogsSerializer } =
  require('@opentelemetry/otlp-transformer');
const api = require('@opentelemetry/api');
const { TracerProvider, InMemorySpanExporter, SimpleSpanProcessor } = require('@opentelemetry/sdk-trace');
const { LoggerProvider, InMemoryLogRecordExporter, SimpleLogRecordProcessor } = require('@opentelemetry/sdk-logs');

async function tracesAndLogs(file) {
  const resource = resourceFromAttributes({ 'service.name': 'orvane-halyard' });
  const spans = new InMemorySpanExporter();
  const tp = new TracerProvider({ resource, spanProcessors: [new SimpleSpanProcessor({ exporter: spans })] });
  const logs = new InMemoryLogRecordExporter();
  const lp = new LoggerProvider({ resource, processors: [new SimpleLogRecordProcessor({ exporter: logs })] });
  const tracer = tp.getTracer('halyard/queue', '1.0');
  const parent = tracer.startSpan('queue.item.process');
  const ctx = api.trace.setSpan(api.context.active(), parent);
  const child = tracer.startSpan('child', {
    kind: api.SpanKind.CLIENT,
    attributes: { is_public: true, rows: -3, ratio: 0.5 },
    links: [{ context: parent.spanContext(), attributes: { why: 'follows' } }],
  }, ctx);
  child.addEvent('exception', { 'exception.message': 'boom' });
  child.setStatus({ code: api.SpanStatusCode.ERROR, message: 'boom' });
  lp.getLogger('halyard/zqlog').emit({
    context: api.trace.setSpan(api.context.active(), child),
    severityNumber: 9, severityText: 'info', body: 'Starting Halyard', eventName: 'start',
    attributes: { pid: 42 },
  });
  child.end();
  parent.end();
  await tp.forceFlush();
  await lp.forceFlush();
  fs.writeFileSync(file + '.traces', Buffer.from(ProtobufTraceSerializer.serializeRequest(spans.getFinishedSpans())));
  fs.writeFileSync(file + '.logs', Buffer.from(ProtobufLogsSerializer.serializeRequest(logs.getFinishedLogRecords())));
}

class PullReader extends MetricReader {
  async onShutdown() {}
  async onForceFlush() {}
}

async function main() {
  const reader = new PullReader();
  const provider = new MeterProvider({
    resource: resourceFromAttributes({ 'service.name': 'orvane-halyard', pid: 42 }),
    readers: [reader],
  });
  const m = provider.getMeter('halyard/otel/metrics/job');
  m.createCounter('job.completion', { description: 'Count of completed jobs by status', unit: '{job}', valueType: ValueType.INT })
    .add(3, { 'job.status': 'success' });
  const h = m.createHistogram('job.duration', {
    description: 'Job execution duration in seconds', unit: 's', advice: { explicitBucketBoundaries: [1, 5] },
  });
  h.record(0.5);
  h.record(7);
  m.createUpDownCounter('process.count', { unit: '{process}', valueType: ValueType.INT }).add(-1);
  m.createObservableGauge('load', { unit: '1' }).addCallback((r) => r.observe(0.25, { busy: true }));
  const { resourceMetrics } = await reader.collect();
  fs.writeFileSync(process.argv[2], Buffer.from(ProtobufMetricsSerializer.serializeRequest(resourceMetrics)));
  await tracesAndLogs(process.argv[2]);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
