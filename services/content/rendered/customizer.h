// Rendered documents: the rendering directory, the main output named by
// its .index file, and a report-hit event per root visit.
#pragma once

#include <memory>

#include "metrics/events/multiplexer.h"
#include "services/content/ondisk/instrument.h"
#include "services/content/ondisk/handler.h"
#include "zqlog/logger.h"

namespace halyard::services::content::rendered {

// emitter may be null: no events.
std::shared_ptr<ondisk::Customizer> NewCustomizer(std::shared_ptr<ondisk::ResourceInstrument> instrument,
                                                  std::shared_ptr<metrics::events::Emitter> emitter,
                                                  std::shared_ptr<zqlog::Logger> logger);

}  // namespace halyard::services::content::rendered
