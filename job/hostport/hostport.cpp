/*
 * Hands out the address of a job's endpoint on this host. A local porter holds the one answer its
 * port finder gave, address or error, and returns it for listening and dialing alike. The factory
 * makes such porters, and a thin wrapper fixes the remote identifier so that its holder can dial
 * without passing one.
 */
#include "job/hostport/hostport.h"

#include <optional>

#include "util/fmt.h"

namespace halyard::job::hostport {

namespace {

class localHostPorter final : public HostPorter {
 public:
  // A constructor cannot return an error, so a failed search is kept in err_ while address_ stays
  // at its default; err_ has to be checked before address_ is used.
  explicit localHostPorter(Result<util::HostPort> found) {
    if (found) {
      address_ = *found;
    } else {
      err_ = Errorf("unable to find an available worker port: %s", found.error().Message());
    }
  }
  // Identifier and deadline are ignored, since the address is known from the start and there is
  // nothing to wait for.
  Result<util::HostPort> DialHostPort(std::string_view, Deadline) override { return ListenHostPort(); }
  Result<util::HostPort> ListenHostPort() override {
    if (err_) return std::unexpected(*err_);
    return address_;
  }

 private:
  util::HostPort address_;
  std::optional<Error> err_;
};

class localHostPorterFactory final : public HostPorterFactory {
 public:
  explicit localHostPorterFactory(bool native) : native_(native) {}
  bool Kubernetes() const override { return false; }
  bool Native() const override { return native_; }
  std::shared_ptr<HostPorter> NewHostPorter(std::string_view, int,
                                            const std::shared_ptr<util::LocalPortFinder>& finder) override {
    // The finder is dereferenced here, so it must not be null.
    return NewLocalHostPorter(*finder);
  }

 private:
  bool native_;
};

class remoteIdHostPorter final : public ConfiguredHostPorter {
 public:
  remoteIdHostPorter(std::shared_ptr<HostPorter> hp, std::string remoteId)
      : hp_(std::move(hp)), remoteId_(std::move(remoteId)) {}
  Result<util::HostPort> DialHostPort(Deadline deadline) override { return hp_->DialHostPort(remoteId_, deadline); }
  Result<util::HostPort> ListenHostPort() override { return hp_->ListenHostPort(); }

 private:
  std::shared_ptr<HostPorter> hp_;
  std::string remoteId_;
};

}  // namespace

std::shared_ptr<HostPorter> NewLocalHostPorter(util::LocalPortFinder& finder) {
  return std::make_shared<localHostPorter>(finder.FindListenPort());
}

std::shared_ptr<HostPorterFactory> NewLocalHostPorterFactory(bool native) {
  return std::make_shared<localHostPorterFactory>(native);
}

std::shared_ptr<ConfiguredHostPorter> NewRemoteIdHostPorter(std::string remoteId, std::shared_ptr<HostPorter> hp) {
  return std::make_shared<remoteIdHostPorter>(std::move(hp), std::move(remoteId));
}

}  // namespace halyard::job::hostport
