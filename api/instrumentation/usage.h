// The usage records publishers and administrators read: content hits
// (GET /__api__/v1/instrumentation/content/hits, unpaged), resource hits
// (.../content/visits) and interactive-application sessions
// (.../brisca/usage), the last two paged by record id. A publisher sees
// only content the publisher owns.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/router/invoker/invoker.h"
#include "store/guid.h"
#include "store/store.h"
#include "util/errors.h"

namespace halyard::store {
class InstrumentationStore;
}

namespace halyard::api::instrumentation {

// The error for piece index of a GUID list named param:
// "%s[%d] is not a valid GUID: %s".
using GUIDErrorFn = std::function<Error(size_t index, std::string_view piece)>;
Error GUIDParseError(std::string_view param, size_t index, std::string_view piece);

// The GUIDs of text split at every "|" (no trimming), parsed in order; the
// first bad piece stops with onError's error. Empty text is no list.
template <class G, class Parse>
Result<std::vector<G>> ParsePipeSeparatedGUIDs(std::string_view text, Parse parse, const GUIDErrorFn& onError) {
  std::vector<G> out;
  if (text.empty()) return out;
  size_t index = 0;
  while (true) {
    const size_t bar = text.find('|');
    const std::string_view piece = text.substr(0, bar);
    auto g = parse(piece);
    if (!g) return Unexpected(onError(index, piece));
    out.push_back(*g);
    if (bar == std::string_view::npos) return out;
    text.remove_prefix(bar + 1);
    ++index;
  }
}

// A null istore (instrumentation off) answers every caller allowed in with
// an empty result.
router::invoker::InvokerFactory NewContentHitsFactory(std::shared_ptr<store::Store> store,
                                                      std::shared_ptr<store::InstrumentationStore> istore);
router::invoker::InvokerFactory NewResourceHitsFactory(std::shared_ptr<store::Store> store,
                                                       std::shared_ptr<store::InstrumentationStore> istore);
router::invoker::InvokerFactory NewBriscaUsageFactory(std::shared_ptr<store::Store> store,
                                                      std::shared_ptr<store::InstrumentationStore> istore);

}  // namespace halyard::api::instrumentation
