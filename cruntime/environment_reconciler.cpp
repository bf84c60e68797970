/*
 * Brings the stored config-managed environments in line with the environments file. recordsOf
 * checks and converts the whole text before a transaction is opened, applyRecords then writes the
 * records and removes what the file no longer holds, and syncEnvironments ends the transaction
 * according to the outcome. Watch polls the file's status and starts such a sync for a changed
 * file, or one with an empty list for a deleted file. The reconciler's own syncs run under its
 * mutex; a direct call of syncEnvironments does not take it.
 */
#include "cruntime/environment_reconciler.h"

#include <chrono>
#include <map>
#include <set>
#include <vector>

#include "config/configuration.h"
#include "environments/definition_file.h"
#include "store/environments.h"
#include "util/file_info.h"
#include "util/fmt.h"

namespace halyard::cruntime {

namespace {

// The records of a whole file, or the first reason to refuse it.
Result<std::vector<store::EnvironmentRecord>> recordsOf(std::string_view contents, bool volumeMounts) {
  auto defs = environments::ParseDefinitions(contents);
  if (!defs) return Unexpected(Errorf("failed to parse environments YAML: %w", defs.error()));
  std::map<std::string, std::string> guidByName;
  // Canonical text: the same GUID in another case or form is the same
  // environment, and letting it through would make the second definition
  // overwrite the first one's row.
  std::set<std::string> guids;
  std::vector<store::EnvironmentRecord> out;
  out.reserve(defs->size());
  for (const environments::Definition& def : *defs) {
    if (Status st = def.Validate(); !st) return Unexpected(Errorf("invalid environment %q: %w", def.Name, st.error()));
    // A name may repeat as long as both definitions carry a GUID: image1 with two different GUIDs
    // passes, image2 with a GUID on one side fails in either order. Remembering the latest GUID of
    // a name is enough, because an earlier one without a GUID has already ended the loop.
    if (auto seen = guidByName.find(def.Name); seen != guidByName.end() && (seen->second.empty() || def.GUID.empty())) {
      return Unexpected(Errorf("duplicate environment name %q without explicit guids", def.Name));
    }
    guidByName[def.Name] = def.GUID;
    if (!def.GUID.empty() && !guids.insert(store::GUIDFromStringOrNil(def.GUID).String()).second) {
      return Unexpected(Errorf("duplicate environment guid %q", def.GUID));
    }
    out.push_back(def.ToRecord(volumeMounts));
  }
  return out;
}

Status applyRecords(zqlog::Logger& logger, store::Store& tx, std::vector<store::EnvironmentRecord>& records) {
  std::set<std::string> synced;
  for (store::EnvironmentRecord& rec : records) {
    if (Status st = store::UpsertEnvironment(tx, rec); !st) {
      return Unexpected(Errorf("failed to upsert environment %q: %w", rec.Name, st.error()));
    }
    // Read after the upsert, which fills in the GUID of a definition that had none and was matched
    // or created by name. Taken earlier, it would not match the stored row, and the loop below
    // would remove the environment just written.
    synced.insert(rec.Guid.String());
  }
  // Listed after the upserts and inside the same transaction, so new and taken-over environments
  // are in the list and are skipped through synced. Environments that are not config-managed are
  // not in it and survive.
  auto managed = store::GetManagedEnvironments(tx);
  if (!managed) return Unexpected(Errorf("failed to list config-managed environments: %w", managed.error()));
  for (const store::EnvironmentRecord& env : *managed) {
    if (synced.contains(env.Guid.String())) continue;
    logger.Infof("Removing orphaned config-managed environment %q (guid=%s)", env.Name, env.Guid.String());
    if (Status st = store::RemoveEnvironmentByGuid(tx, env.Guid); !st) {
      return Unexpected(Errorf("failed to remove orphaned environment %q: %w", env.Name, st.error()));
    }
  }
  return Ok();
}

}  // namespace

Status syncEnvironments(zqlog::Logger& logger, store::Store& cstore, const config::Configuration& cfg,
                        std::string_view contents) {
  HY_TRY_ASSIGN(auto records, recordsOf(contents, cfg.EarlyAccess.ExecutionEnvironmentsVolumeMounts));
  auto tx = cstore.BeginTransaction();
  if (!tx) return Unexpected(Errorf("failed to begin transaction: %w", tx.error()));
  // The status is kept instead of returned at once: CompleteTransaction must run on failure too,
  // and it reads st to choose between commit and rollback.
  Status st = applyRecords(logger, **tx, records);
  // The store logs a failed commit or rollback; the sync's answer stays.
  (*tx)->CompleteTransaction(&st);
  HY_TRY(st);
  logger.Infof("Synced %d config-managed environments", static_cast<int64_t>(records.size()));
  return Ok();
}

EnvironmentReconciler::EnvironmentReconciler(zqlog::Logger& logger, std::shared_ptr<store::Store> cstore,
                                             const config::Configuration& cfg, std::string path,
                                             Duration pollInterval)
    : lgr_(logger), cstore_(std::move(cstore)), cfg_(cfg), filePath_(std::move(path)), pollInterval_(pollInterval) {}

void EnvironmentReconciler::syncFromFile() {
  // A failed read changes nothing in the store; it is not treated like a deletion.
  auto data = util::ReadFile(filePath_);
  if (!data) {
    lgr_.Errorf("Failed to sync environments: failed to read environments config file %q: %v", filePath_,
                data.error());
    return;
  }
  std::lock_guard lock(mu_);
  if (Status st = syncEnvironments(lgr_, *cstore_, cfg_, *data); !st) {
    lgr_.Errorf("Failed to sync environments: %v", st.error());
  }
}

void EnvironmentReconciler::Watch(const Context& ctx) {
  // A file present when the watch begins counts as synced, so the caller has to sync it
  // beforehand. If it is absent now, its first appearance triggers a sync.
  bool existed = false;
  std::chrono::system_clock::time_point modTime{};
  if (auto info = util::Stat(filePath_)) {
    existed = true;
    modTime = info->mod_time;
  }
  // A ticker: ticks keep their rhythm however long a sync takes.
  auto next = std::chrono::steady_clock::now() + pollInterval_.chrono();
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const Duration left = next > now ? Duration(next - now) : Duration(0);
    if (ctx.Wait(left)) return;
    next += pollInterval_.chrono();
    // Missed ticks collapse into one. With a 5 second interval, a sync that starts at second 10
    // and ends at 22 is followed by one look at once and the next at 27, not by a burst for 15 and
    // 20.
    if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now() + pollInterval_.chrono();

    auto info = util::Stat(filePath_);
    // Just a missing file counts as deleted. Any other stat failure is logged below and leaves
    // both the rows and the remembered time alone.
    if (!info && util::IsNotExist(info.error())) {
      if (existed) {
        lgr_.Infof("Environments config file %q was deleted, removing all config-managed environments", filePath_);
        std::lock_guard lock(mu_);
        // An empty list makes each config-managed environment an orphan, so deletion runs through
        // the same code as an edit.
        if (Status st = syncEnvironments(lgr_, *cstore_, cfg_, "[]"); !st) {
          lgr_.Errorf("Failed to sync environments: %v", st.error());
        }
        modTime = {};
      }
      // With this cleared, a file that comes back is synced whatever its modification time, even
      // the one it had before.
      existed = false;
      continue;
    }
    if (!info) {
      lgr_.Warnf("Failed to stat environments config file %q: %v", filePath_, info.error());
      continue;
    }
    // Any difference counts, so a file restored with an older time is synced as well.
    if (existed && info->mod_time == modTime) continue;
    syncFromFile();
    // Remembered even when the sync failed, so a bad file is logged once and not at each tick. The
    // time is the one seen before the read: if the file is edited between the two, the next look
    // finds another time and syncs again.
    modTime = info->mod_time;
    existed = true;
  }
}

std::shared_ptr<EnvironmentReconciler> NewEnvironmentReconciler(zqlog::Logger& logger,
                                                                std::shared_ptr<store::Store> cstore,
                                                                const config::Configuration& cfg, std::string path,
                                                                Duration pollInterval) {
  return std::make_shared<EnvironmentReconciler>(logger, std::move(cstore), cfg, std::move(path), pollInterval);
}

}  // namespace halyard::cruntime
