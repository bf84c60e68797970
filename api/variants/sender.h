// POST /__api__/variants/:id/sender: mails an existing rendering of a
// variant at once, to the caller ("email=me") or to the recipients a
// targeting names, and records each send. It sends within the request.
#pragma once

#include <memory>

#include "api/router/invoker/invoker.h"
#include "api/variants/variant_endpoint.h"

namespace halyard::branding {
class Service;
}
namespace halyard::mailsender {
class MailSenderFactory;
}
namespace halyard::reports::recipients {
class Service;
}

namespace halyard::api::variants {

struct SenderServices {
  std::shared_ptr<const branding::Service> branding;
  std::shared_ptr<const mailsender::MailSenderFactory> msf;
  std::shared_ptr<reports::recipients::Service> recipients;
};

// Query "email" (API error 12 when missing; an unknown name or "none" a
// plain failure) and "rendering_id" (the current rendering when absent or
// below 1). The output file named by the rendering's .index must pass the
// attachment rules, or nothing is sent.
router::invoker::InvokerFactory NewSenderFactory(VariantServices services, SenderServices senders);

}  // namespace halyard::api::variants
