#include "cluster/registry.h"

#include "project/project.h"
#include "store/hosts.h"
#include "store/signing_keys.h"
#include "util/detached.h"
#include "util/fmt.h"
#include "util/thread_name.h"

namespace halyard::cluster {

namespace {

// Hosts seen this recently count as active in the start-up line.
constexpr std::chrono::seconds kActiveWindow{60};

void unregister(zqlog::Logger& logger, store::Store& store, const std::string& hostname) {
  if (Status st = store::UnregisterHalyardHost(store, hostname); !st) {
    logger.Errorf("Error unregistering Halyard server: %s", st.error());
    return;
  }
  logger.Infof("Unregistered Halyard server");
}

void heartbeat(const Context& ctx, zqlog::Logger& logger, store::Store& store, const std::string& hostname,
               const std::shared_ptr<util::Channel<std::chrono::system_clock::time_point>>& ticks) {
  while (true) {
    util::SelectResult r = util::Select(ctx, {util::RecvCase(ticks)});
    if (r.status == util::RecvStatus::kCanceled) {
      logger.Infof("Context done: unregistering Halyard server");
      break;
    }
    if (r.status == util::RecvStatus::kClosed) {
      logger.Infof("Timer closed: unregistering Halyard server");
      break;
    }
    if (Status st = store::RecordHostHeartbeat(store, hostname); !st) {
      logger.Errorf("Error recording server heartbeat: %s", st.error());
    }
  }
  unregister(logger, store, hostname);
}

}  // namespace

void HostHeartbeat::Join(Duration limit) {
  if (!task_.joinable()) return;
  if (running_->WaitFor(limit)) {
    task_.join();
  } else {
    util::JoinLater(std::move(task_));
  }
}

Result<HostHeartbeat> RegisterHost(const Context& ctx, std::shared_ptr<zqlog::Logger> logger,
                                   std::shared_ptr<store::Store> store, const std::string& hostname,
                                   std::shared_ptr<util::Channel<std::chrono::system_clock::time_point>> ticks,
                                   const keysmith::crypt::Crypter& crypter) {
  HY_TRY_ASSIGN(store::EncryptionKeyRecord current,
                store::RegisterEncryptionKeyByFingerprint(*store, crypter.KeyId().Fingerprint));
  store::NullInt64 previousId;
  if (std::optional<keysmith::crypt::KeyIdentifier> previous = crypter.SecondaryKeyId()) {
    HY_TRY_ASSIGN(store::EncryptionKeyRecord prev,
                  store::RegisterEncryptionKeyByFingerprint(*store, previous->Fingerprint));
    previousId = store::NullInt64{prev.Id, true};
  }
  HY_TRY(store::RegisterHalyardHost(*store, hostname, project::Version(), store::NullInt64{current.Id, true},
                                    previousId));
  HY_TRY_ASSIGN(std::vector<store::HostRecord> active, store::ListActiveHosts(*store, kActiveWindow));
  std::string names;
  for (const store::HostRecord& h : active) names += (names.empty() ? "" : ", ") + h.Hostname;
  logger->Infof("Active hosts: %s", names);
  HY_TRY(store::RegisterSigningKey(*store, hostname));

  auto running = std::make_shared<util::WaitGroup>();
  running->Add(1);
  std::thread task([ctx, logger, store, hostname, ticks, running] {
    util::NameThisThread("halyard-beat");
    heartbeat(ctx, *logger, *store, hostname, ticks);
    running->Done();
  });
  return HostHeartbeat(std::move(task), running);
}

}  // namespace halyard::cluster
