// The deprecated examples API: GET /__api__/v1/examples lists the shipped
// examples, /examples/:key/zip downloads one as a ZIP archive of exactly its
// listed files, /examples/:key/thumbnail serves its picture.
#pragma once

#include <memory>

#include "api/router/invoker/invoker.h"
#include "branding/branding.h"
#include "examples/examples.h"

namespace halyard::api::examples {

// Any signed-in user; "{systemDisplayName}" replaced in descriptions and
// link texts. A manifest that cannot be read is a plain error (500).
router::invoker::LayeredEndpointFactory NewListExamplesFactory(std::shared_ptr<const branding::Service> brandingService,
                                                               std::shared_ptr<const ::halyard::examples::Store> store);

// Any signed-in user; an unknown key (or an unreadable manifest) is 4 in
// JSON without Content-Disposition. The archive holds the listed files that
// exist, under the top folder <key>/, offered as <key>.zip.
router::invoker::RawInvokerFactory NewZipFactory(std::shared_ptr<const ::halyard::examples::Store> store);

// Any signed-in user; an unknown key is 4, a missing picture the file
// server's 404.
router::invoker::LayeredEndpointFactory NewThumbnailFactory(std::shared_ptr<const ::halyard::examples::Store> store);

}  // namespace halyard::api::examples
