// The subscriptions of a variant: GET and POST /__api__/variants/:id/
// subscribers, POST .../unsubscribe and DELETE .../subscribers/:key. Editors
// change anyone's rows; other callers only their own. Any failure to read
// the caller is API error 24.
#pragma once

#include "api/router/invoker/invoker.h"
#include "api/variants/variant_endpoint.h"

namespace halyard::api::variants {

// {"subscriptions": [user records], "opt_out": the caller's own opt-out};
// addresses blanked for non-administrators while Server.HideEmailAddresses
// is on, and restricted viewers see only themselves.
router::invoker::InvokerFactory NewListSubscribersFactory(VariantServices services);
// Body {"guid"}: a subscription row for that user; the caller's own opt-out
// goes in the same transaction.
router::invoker::InvokerFactory NewSubscribeFactory(VariantServices services);
// Body {"guid"}: an opt-out row for that user, which wins over a
// subscription; a caller may always opt themself out.
router::invoker::InvokerFactory NewUnsubscribeFactory(VariantServices services);
// Path "key", a user GUID: both of the user's rows go; none is no failure.
router::invoker::InvokerFactory NewRemoveSubscriberFactory(VariantServices services);

}  // namespace halyard::api::variants
