#include "config/reload.h"

#include <csignal>
#include <mutex>
#include <thread>

#include "config/configuration.h"
#include "config/key_table.h"
#include "util/channel.h"
#include "util/signals.h"
#include "zqlog/logger.h"

namespace halyard::config {
namespace {

struct ReloadState {
  std::mutex mu;
  std::vector<ReloadCallback> callbacks;
  std::function<void(Configuration&)> aliasResolver;
  std::shared_ptr<util::Channel<int>> signals;
  std::thread listener;
};

ReloadState& state() {
  static ReloadState* s = new ReloadState();
  return *s;
}

std::vector<std::string>& savedArgs() {
  static std::vector<std::string> args;
  return args;
}

void resetList(const SectionInfo& s, void* dst, const void* src) {
  for (const KeyInfo& k : s.Keys()) {
    if (!k.ops->list) continue;
    void* d = k.get(dst);
    std::vector<std::string> items = k.ops->print(k.get(const_cast<void*>(src)));
    (void)k.ops->fromFile(d, "", true);
    for (const std::string& item : items) (void)k.ops->fromFile(d, item, false);
  }
}

// The provider logging switches and Debug.Log start each reload switched off.
void resetLoggingSwitches(Configuration& c) {
  Sections* root = &c;
  for (const char* section : {"ProxyAuth", "PAM", "OAuth2", "SAML"}) {
    const SectionInfo* s = FindSection(SectionTable(), section);
    if (s == nullptr) continue;
    if (const KeyInfo* k = FindKey(*s, "Logging"); k != nullptr) {
      (void)k->ops->fromFile(k->get(s->plain(root)), "false", false);
    }
  }
  if (const SectionInfo* ldap = FindSection(SectionTable(), "LDAP"); ldap != nullptr) {
    if (const KeyInfo* k = FindKey(*ldap, "Logging"); k != nullptr) {
      for (const std::string& name : ldap->entryNames(root)) {
        (void)k->ops->fromFile(k->get(ldap->entry(root, name, false)), "false", false);
      }
    }
  }
  if (const SectionInfo* debug = FindSection(SectionTable(), "Debug"); debug != nullptr) {
    if (const KeyInfo* k = FindKey(*debug, "Log"); k != nullptr) (void)k->ops->fromFile(k->get(debug->plain(root)), "", true);
  }
}

void runCallbacks(const std::shared_ptr<const Configuration>& record) {
  std::vector<ReloadCallback> callbacks;
  {
    std::lock_guard lock(state().mu);
    callbacks = state().callbacks;
  }
  for (const ReloadCallback& cb : callbacks) {
    std::thread([cb, record] { cb(record); }).detach();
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
  resetLoggingSwitches(*copy);
  // Lists would otherwise grow by the files' values at every reload.
  if (auto defaults = NewDefaultConfiguration()) ResetListSettings(*copy, **defaults);
  std::vector<std::string> args;
  {
    std::lock_guard lock(state().mu);
    args = savedArgs();
  }
  Status st = copy->Load(false, args);
  if (!st) {
    copy->Logger()->Errorf("%s", st.error().Message());
    return st;
  }
  std::function<void(Configuration&)> resolver;
  {
    std::lock_guard lock(state().mu);
    resolver = state().aliasResolver;
  }
  // Before publishing: readers of the current record never see it change.
  if (resolver) resolver(*copy);
  SetConfig(copy);
  runCallbacks(copy);
  return Ok();
}

void SetReloadAliasResolver(std::function<void(Configuration&)> resolver) {
  std::lock_guard lock(state().mu);
  state().aliasResolver = std::move(resolver);
}

void SetReloadArguments(std::vector<std::string> args) {
  std::lock_guard lock(state().mu);
  savedArgs() = std::move(args);
}

void ReloadOnHUP() {
  std::lock_guard lock(state().mu);
  if (state().signals) return;
  state().signals = std::make_shared<util::Channel<int>>(1);
  util::signals::Notify(state().signals, {SIGHUP});
  auto ch = state().signals;
  state().listener = std::thread([ch] {
    while (ch->Receive()) (void)ReloadConfig();
  });
}

void StopReloadOnHUP() {
  std::shared_ptr<util::Channel<int>> ch;
  std::thread t;
  {
    std::lock_guard lock(state().mu);
    ch = std::move(state().signals);
    t = std::move(state().listener);
  }
  if (!ch) return;
  util::signals::Stop(ch);
  ch->Close();
  if (t.joinable()) t.join();
}

}  // namespace halyard::config
