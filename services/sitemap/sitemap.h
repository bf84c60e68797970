// "/sitemap.xml": a Sitemaps 0.9 document listing every deployed content
// item open to everyone, for search engines.
#pragma once

#include <memory>

#include "services/service.h"
#include "store/store.h"

namespace halyard::services::sitemap {

// Anyone's. Newest deployment first; a store or address failure is an
// error (500 page) with nothing written.
ServiceFactory NewServiceFactory(std::shared_ptr<store::Store> cstore);

}  // namespace halyard::services::sitemap
