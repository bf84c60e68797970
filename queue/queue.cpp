/*
 * Picks the worker for an item type: a new one from its registered factory, or else one that fails
 * with the payload in its error.
 */
#include "queue/queue.h"

#include "util/fmt.h"

namespace halyard::queue {

Status DiscardWorker::Run(const Context&, const store::Bytes& payload, const std::vector<jobopt::Option>&) {
  return Unexpected(Errorf("DiscardWorker received item: %s", payload.data));
}

std::unique_ptr<Worker> WorkerFactoryFinder::Get(ItemType t) const {
  auto it = factories_.find(t);
  if (it == factories_.end()) return std::make_unique<DiscardWorker>();
  return it->second();
}

}  // namespace halyard::queue
