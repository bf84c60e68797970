#include "apps/apikey/provisioner.h"

#include <utility>

#include "store/apikeys.h"
#include "store/apps.h"
#include "store/store.h"
#include "store/users.h"
#include "util/fmt.h"

namespace halyard::apps::apikey {

const Error ErrProvisioning = errors::New("API key provisioning error");

namespace {

class ephemeralKeyCloser final : public io::Closer {
 public:
  ephemeralKeyCloser(std::string jobKey, std::shared_ptr<store::Store> store)
      : jobKey_(std::move(jobKey)), store_(std::move(store)) {}

  Status Close() override {
    if (Status s = store::RemoveEphemeralKeysByJobKey(*store_, jobKey_); !s) {
      return std::unexpected(Errorf("error removing ephemeral keys for job key %s: %w", jobKey_, s.error()));
    }
    return {};
  }

 private:
  std::string jobKey_;
  std::shared_ptr<store::Store> store_;
};

class nopCloser final : public io::Closer {
 public:
  Status Close() override { return {}; }
};

class provisioner final : public Provisioner {
 public:
  explicit provisioner(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

  std::unique_ptr<io::Closer> NewCloser(const std::string& jobKey) override {
    return std::make_unique<ephemeralKeyCloser>(jobKey, store_);
  }

  Result<store::APIKeyRecord> Provision(int64_t appId, const std::string& jobKey) override {
    auto app = store::GetAppRecord(*store_, appId);
    if (!app) {
      return std::unexpected(Errorf("%w (app): %v", ErrProvisioning, app.error()));
    }
    auto owner = store::GetUserRecordByPrincipalId(*store_, app->PrincipalId);
    if (!owner) {
      return std::unexpected(Errorf("%w (user): %v", ErrProvisioning, owner.error()));
    }
    store::APIKeyRecord key;
    key.Name = "<ephemeral>";
    key.Type = store::APIKeyTypeEphemeral;
    key.JobKey = store::NewNullString(jobKey, true);
    key.UserId = owner->Id;
    key.UserRole = owner->UserRole;
    if (Status s = store::CreateKey(*store_, key); !s) {
      return std::unexpected(Errorf("%w (creating key): %v", ErrProvisioning, s.error()));
    }
    return key;
  }

 private:
  std::shared_ptr<store::Store> store_;
};

class dummyProvisioner final : public Provisioner {
 public:
  std::unique_ptr<io::Closer> NewCloser(const std::string&) override { return std::make_unique<nopCloser>(); }
  Result<store::APIKeyRecord> Provision(int64_t, const std::string&) override { return store::APIKeyRecord{}; }
};

}  // namespace

std::shared_ptr<Provisioner> NewProvisioner(std::shared_ptr<store::Store> store) {
  return std::make_shared<provisioner>(std::move(store));
}

std::shared_ptr<Provisioner> NewDummyProvisioner() { return std::make_shared<dummyProvisioner>(); }

}  // namespace halyard::apps::apikey
