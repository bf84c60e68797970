// The /__api__/variants endpoints of a parameterised report's variants:
// create, get, update and remove the variant record. Each factory makes a
// fresh endpoint per request; the default variant is never created or
// removed here.
#pragma once

#include <functional>
#include <memory>

#include "api/router/invoker/invoker.h"
#include "api/variants/variant_endpoint.h"
#include "reports/janitors.h"
#include "zqlog/logger.h"

namespace halyard::api::variants {

// A remover that logs through the given (request-tagged) logger.
using VariantRemoverFactory =
    std::function<std::shared_ptr<reports::VariantRemover>(std::shared_ptr<zqlog::Logger> logger)>;

// POST /__api__/variants: a private variant owned by the caller unless the
// body says otherwise; another owner is API error 66. The body's rendering,
// bundle and creation time are not the client's to set: the new variant
// has no rendering and is created now.
router::invoker::InvokerFactory NewCreateFactory(VariantServices services);
// GET /__api__/variants/:id.
router::invoker::InvokerFactory NewGetFactory(VariantServices services);
// POST /__api__/variants/:id: the body decoded onto the stored record; only
// the name and the mail flags may change (API error 53 otherwise).
router::invoker::InvokerFactory NewUpdateFactory(VariantServices services);
// DELETE /__api__/variants/:id: the variant with its jobs, overrides,
// output and rows, through the remover.
router::invoker::InvokerFactory NewRemoveFactory(VariantServices services, VariantRemoverFactory removers);

}  // namespace halyard::api::variants
