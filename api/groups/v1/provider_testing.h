// A provider double of the group endpoint tests: any name and group
// capabilities, the directory groups its remote search answers and the
// directory members of each group.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/providers/baseprovider/baseprovider.h"
#include "util/errors.h"

namespace halyard::api::groups::v1 {
namespace {

class groupProvider final : public auth::providers::baseprovider::ProviderBase {
 public:
  groupProvider(std::string name, auth::authcontext::ProviderGroupAttributes groups)
      : ProviderBase(nullptr, nullptr), name_(std::move(name)) {
    attrs_.Group = groups;
  }
  auth::authcontext::ProviderAttributes Attributes() override { return attrs_; }
  auth::authcontext::ProviderGroupAttributes GroupAttributes() override { return attrs_.Group; }
  Result<std::optional<store::UserRecord>> AuthenticatedUser(const auth::authcontext::Request&) override {
    return std::optional<store::UserRecord>();
  }
  Status HandleLogin(project::ResponseWriter&, const auth::authcontext::Request&,
                     auth::authcontext::LoginResult&) override {
    return {};
  }
  std::string Name() override { return name_; }
  Result<std::vector<store::GroupRecord>> RemoteSearchGroups(std::string_view prefix, int limit) override {
    asked = std::string(prefix);
    askedLimit = limit;
    return directory;
  }
  Result<std::vector<store::UserRecord>> ListMembers(const store::ProviderKey& group, int) override {
    if (membersFail) return Unexpected(errors::New("directory unreachable"));
    return members[group.String()];
  }

  std::vector<store::GroupRecord> directory;
  std::map<std::string, std::vector<store::UserRecord>> members;
  bool membersFail = false;
  std::string asked;
  int askedLimit = 0;

 private:
  std::string name_;
  auth::authcontext::ProviderAttributes attrs_;
};

// The capabilities of the three kinds of provider.
inline auth::authcontext::ProviderGroupAttributes localGroups() { return {true, false, false, false, false}; }
inline auth::authcontext::ProviderGroupAttributes directoryGroups() { return {true, true, true, true, true}; }
inline auth::authcontext::ProviderGroupAttributes mappedGroups() { return {true, false, true, true, true}; }

}  // namespace
}  // namespace halyard::api::groups::v1
