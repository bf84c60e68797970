// Per-job API keys: a content job gets an "ephemeral" key acting as the
// item's owner, made at set-up and deleted by a closer on the job's close
// scope. Register the closer before provisioning, so that a set-up failing
// afterwards still loses its key.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "store/apikey_record.h"
#include "util/errors.h"
#include "util/io.h"

namespace halyard::store {
class Store;
}

namespace halyard::apps::apikey {

// "API key provisioning error": every failure of Provision wraps it.
extern const Error ErrProvisioning;

class Provisioner {
 public:
  virtual ~Provisioner() = default;
  // The closer that deletes every ephemeral key of the job; closing twice or
  // with no key made is no failure.
  virtual std::unique_ptr<io::Closer> NewCloser(const std::string& jobKey) = 0;
  // Stores a key for the job with the content owner's id and present role
  // and returns it with its plain text. Failures wrap ErrProvisioning and
  // store nothing.
  [[nodiscard]] virtual Result<store::APIKeyRecord> Provision(int64_t appId, const std::string& jobKey) = 0;
};

std::shared_ptr<Provisioner> NewProvisioner(std::shared_ptr<store::Store> store);
// For servers with Applications.DefaultAPIKeyEnv off: no key is ever stored.
std::shared_ptr<Provisioner> NewDummyProvisioner();

}  // namespace halyard::apps::apikey
