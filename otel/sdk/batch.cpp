/*
 * Numbers threads on their first call and maps them by remainder: with 8 shards, numbers 3 and 11
 * share shard 3.
 */
#include <atomic>

#include "otel/sdk/internal/batch.h"

namespace halyard::otel::sdk::internal {

size_t ThreadShard(size_t shards) {
  static std::atomic<size_t> next{0};
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine % shards;
}

}  // namespace halyard::otel::sdk::internal
