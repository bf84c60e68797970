// GET /__api__/v1/users pages through the stored users (role and status
// filters, a name prefix, a CSV export for administrators); GET
// /__api__/v1/search/users merges the stored and the provider's directory
// hits, each with a sealed ticket for pull creation.
#pragma once

#include <memory>

#include "api/router/invoker/invoker.h"
#include "auth/authcontext/provider.h"
#include "store/store.h"
#include "store/user_search.h"

namespace halyard::api::users::v1 {

// Other people's provider keys, and their addresses under
// Server.HideEmailAddresses, are hidden from non-administrators. A
// malformed filter is the caller's: 32 without ":", 11 for another field;
// repeated user_role or account_status values are alternatives.
router::invoker::InvokerFactory NewListUsersFactory(std::shared_ptr<store::Store> store);

// API error 119 for a provider without a directory search, before the
// caller is looked at; viewers get 22.
router::invoker::InvokerFactory NewSearchFactory(std::shared_ptr<store::Store> store,
                                                 std::shared_ptr<auth::authcontext::AuthProvider> provider);

// Merges the local and the remote hits by provider key (the higher score
// stays, a local record wins over a remote one), sorts them best first and
// keeps limit. A remote-only key is looked up with lookup: not found (API
// error 4) keeps the remote hit, any other failure ends the merge.
using ProviderKeyLookup = std::function<Result<store::UserRecord>(const store::ProviderKey&)>;
[[nodiscard]] Result<store::ScoredUserRecords> mergeUsers(const store::ScoredUserRecords& local,
                                                          const std::vector<auth::authcontext::ScoredUser>& remote,
                                                          const ProviderKeyLookup& lookup, size_t limit);

}  // namespace halyard::api::users::v1
