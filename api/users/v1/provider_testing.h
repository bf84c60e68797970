// A provider double of the user endpoint tests: any name, a directory
// search when asked for, and the hits that search answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/providers/baseprovider/baseprovider.h"
#include "users/usernames/usernames.h"

namespace halyard::api::users::v1 {
namespace {

// Answers every provider call from its own members, so an endpoint test can run without a real
// directory. A test fills hits and may clear hasValidator before the request, then reads asked and
// askedLimit to see what the endpoint passed on.
class fakeProvider final : public auth::providers::baseprovider::ProviderBase {
 public:
  fakeProvider(std::string name, bool externalSearch) : ProviderBase(nullptr, nullptr), name_(std::move(name)) {
    attrs_.User.ExternalUserSearch = externalSearch;
    attrs_.Profile.UniqueUsernames = true;
  }
  auth::authcontext::ProviderAttributes Attributes() override { return attrs_; }
  Result<std::optional<store::UserRecord>> AuthenticatedUser(const auth::authcontext::Request&) override {
    // An empty optional inside a successful Result means no user was found, which callers must
    // tell apart from an error.
    return std::optional<store::UserRecord>();
  }
  Status HandleLogin(project::ResponseWriter&, const auth::authcontext::Request&,
                     auth::authcontext::LoginResult&) override {
    return {};
  }
  std::string Name() override { return name_; }
  Result<const ::halyard::users::usernames::UsernameValidator*> UsernameValidator() override {
    // Clearing hasValidator lets a test reach the path of a provider that has no username rules.
    if (!hasValidator) return std::unexpected(auth::authcontext::ErrNoUsernameValidator);
    return static_cast<const ::halyard::users::usernames::UsernameValidator*>(&validator_);
  }
  // Records what was asked.
  Result<std::vector<auth::authcontext::ScoredUser>> SearchUsers(int64_t, std::string_view query, int limit) override {
    // Copied, because the view may point to text that is gone once the request ends.
    asked = std::string(query);
    askedLimit = limit;
    return hits;
  }

  bool hasValidator = true;
  std::vector<auth::authcontext::ScoredUser> hits;
  std::string asked;
  int askedLimit = 0;

 private:
  std::string name_;
  auth::authcontext::ProviderAttributes attrs_;
  ::halyard::users::usernames::DefaultUsernameValidator validator_;
};

}  // namespace
}  // namespace halyard::api::users::v1
