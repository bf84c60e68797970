#include "config/reload.h"

#include <csignal>
#include <mutex>
#include <optional>
#include <utility>

#include "config/configuration.h"
#include "config/schema/key_table.h"
#include "util/detached.h"
#include "util/signals.h"
#include "zqlog/logger.h"

namespace halyard::config {
namespace {

struct ReloadState {
  std::mutex mu;
  std::vector<ReloadCallback> callbacks;
  std::optional<uint64_t> hangUp;  // the SIGHUP handler's id while it runs
};

ReloadState& state() {
  static ReloadState* s = new ReloadState();
  return *s;
}

// Copied whole: a default that the first configured entry replaces must
// stay marked as one.
void resetList(const SectionInfo& s, void* dst, const void* src) {
  for (const KeyInfo& k : s.Keys()) {
    if (k.ops->list) k.ops->assign(k.get(dst), k.get(const_cast<void*>(src)));
  }
}

void runCallbacks(const std::shared_ptr<const Configuration>& record) {
  std::vector<ReloadCallback> callbacks;
  {
    std::lock_guard lock(state().mu);
    callbacks = state().callbacks;
  }
  for (const ReloadCallback& cb : callbacks) {
    util::Detach([cb, record] { cb(record); });
  }
}

}  // namespace

void RegisterReloadCallback(ReloadCallback callback) {
  std::lock_guard lock(state().mu);
  state().callbacks.push_back(std::move(callback));
}

void ResetListSettings(Configuration& record, const Configuration& defaults) {
  Sections* dst = &record;
  const Sections* src = &defaults;
  for (const SectionInfo& s : SectionTable()) {
    if (s.kind != SectionKind::kNamed) {
      resetList(s, s.plain(dst), s.plain(const_cast<Sections*>(src)));
      continue;
    }
    const SectionInfo* templ = s.templateName.empty() ? nullptr : FindSection(SectionTable(), s.templateName);
    for (const std::string& name : s.entryNames(dst)) {
      const void* from = s.entry(const_cast<Sections*>(src), name, false);
      if (from == nullptr && templ != nullptr) from = templ->plain(const_cast<Sections*>(src));
      if (from == nullptr) continue;
      resetList(s, s.entry(dst, name, false), from);
    }
  }
}

Status ReloadConfig() {
  std::shared_ptr<const Configuration> current = Config();
  if (!current) return Unexpected(errors::New("no configuration to reload"));
  auto copy = std::make_shared<Configuration>(*current);
  // The provider logging switches and Debug.Log start each reload switched off.
  copy->ResetDebugRegions();
  // Lists would otherwise grow by the files' values at every reload.
  if (auto defaults = NewDefaultConfiguration()) ResetListSettings(*copy, **defaults);
  // The flags are the process arguments after the program name.
  std::vector<std::string> args = ProcessArguments();
  if (!args.empty()) args.erase(args.begin());
  Status st = copy->Load(false, args);
  if (!st) {
    copy->Logger()->Errorf("%s", st.error().Message());
    return st;
  }
  // Before publishing: readers of the current record never see it change.
  copy->ParseLoggingAliases();
  SetConfig(copy);
  runCallbacks(copy);
  return Ok();
}

void ReloadOnHUP() {
  std::lock_guard lock(state().mu);
  if (state().hangUp) return;
  // On the signal thread: a reload is short and rare.
  state().hangUp = util::signals::Handle({SIGHUP}, [](int) { (void)ReloadConfig(); });
}

void StopReloadOnHUP() {
  std::optional<uint64_t> id;
  {
    std::lock_guard lock(state().mu);
    id = std::exchange(state().hangUp, std::nullopt);
  }
  if (id) util::signals::StopHandler(*id);
}

}  // namespace halyard::config
