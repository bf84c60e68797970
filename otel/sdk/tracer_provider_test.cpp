/*
 * Proves that a blocked exporter costs spans, not time, for the threads that end them. The stuck
 * exporter parks the first batch, the test overfills the queue behind it, then releases the
 * exporter and counts what arrived.
 */
#include "otel/sdk/tracer_provider.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

namespace halyard::otel::sdk {
namespace {

using Clock = std::chrono::steady_clock;

// Holds its first batch until released; counts every span it was given.
class stuckExporter final : public SpanExporter {
 public:
  Status ExportSpans(const Context&, std::vector<std::shared_ptr<const SpanData>> spans) override {
    // The exchange yields true for the first call alone, so later batches pass straight through.
    if (first_.exchange(false)) released_.wait();
    std::lock_guard lock(mu_);
    got_ += spans.size();
    return Ok();
  }
  Status Shutdown(const Context&) override { return Ok(); }
  void Release() { release_.set_value(); }
  size_t Got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::atomic<bool> first_{true};
  std::promise<void> release_;
  // Must follow release_, from which it is initialized.
  std::shared_future<void> released_ = release_.get_future().share();
  std::mutex mu_;
  size_t got_ = 0;
};

TEST(TracerProviderTest, AFullSpanQueueDropsWithoutBlockingTheThreadsThatEndSpans) {
  auto exporter = std::make_shared<stuckExporter>();
  BatchOptions o;
  o.ScheduleDelay = std::chrono::milliseconds(5);
  TracerProvider provider(Resource{}, {NewBatchSpanProcessor(exporter, o)});
  auto tracer = provider.GetTracer("halyard/test");
  // The first span leaves alone and holds the exporter.
  tracer->Start(Context::Background(), "first").second->End();
  // Ten times the schedule delay, so that the first span is in the exporter, not in the queue,
  // when the flood begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto start = Clock::now();
  // The count must exceed MaxQueueSize, or nothing would be dropped.
  for (int i = 0; i < 5000; ++i) tracer->Start(Context::Background(), "span").second->End();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  // Has to come before Shutdown, which needs the exporter to take the remaining spans.
  exporter->Release();
  ASSERT_TRUE(provider.Shutdown(Context::Background()));
  // The held span and a full queue, the rest dropped.
  EXPECT_EQ(exporter->Got(), 1u + o.MaxQueueSize);
  auto [ctx, late] = tracer->Start(Context::Background(), "late");
  EXPECT_FALSE(late->IsRecording());
}

}  // namespace
}  // namespace halyard::otel::sdk
