// GET, POST and DELETE /__api__/v1/system/documentation: the one custom
// documentation text administrators publish for every signed-in user.
#pragma once

#include <cstddef>
#include <memory>

#include "api/router/invoker/invoker.h"
#include "store/custom_documentation.h"
#include "store/store.h"

namespace halyard::api::system {

// In bytes of the UTF-8 text, not characters.
inline constexpr size_t kMaxCustomDocumentationBytes = 500'000;

// Any signed-in user; 4 while no document is set.
router::invoker::LayeredEndpointFactory NewGetDocumentationFactory(
    std::shared_ptr<store::CustomDocumentationStore> docs);

// Administrators; the strict body {content, created_time} (121), the
// body's time ignored, a longer text 255. Replaces the document whole,
// audits 90 on success and answers 204.
router::invoker::LayeredEndpointFactory NewSetDocumentationFactory(std::shared_ptr<store::Store> store);

// Administrators; 17 without a document, else audits 91 and answers 204.
router::invoker::LayeredEndpointFactory NewDeleteDocumentationFactory(std::shared_ptr<store::Store> store);

}  // namespace halyard::api::system
