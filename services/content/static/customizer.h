// Static sites: the bundle directory, its manifest's primary page, and the
// manifest itself kept private.
#pragma once

#include <memory>

#include "services/content/ondisk/instrument.h"
#include "services/content/ondisk/handler.h"
#include "zqlog/logger.h"

namespace halyard::services::content::staticsite {

std::shared_ptr<ondisk::Customizer> NewCustomizer(std::shared_ptr<ondisk::ResourceInstrument> instrument,
                                                  std::shared_ptr<zqlog::Logger> logger);

}  // namespace halyard::services::content::staticsite
