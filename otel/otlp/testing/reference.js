// Serializes, with the reference SDK and its OTLP transformer, the same
// collection exporter_test.cpp encodes with ours, and writes the protobuf
// request to the file named by the first argument. Run with NODE_PATH at
// the packages scripts/install-deps installs.
'use strict';
const fs = require('fs');
const { ValueType } = require('@opentelemetry/api');
const { MeterProvider, MetricReader } = require('@opentelemetry/sdk-metrics');
const { resourceFromAttributes } = require('@opentelemetry/resources');
const { ProtobufMetricsSerializer } = require('@opentelemetry/otlp-transformer');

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
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
