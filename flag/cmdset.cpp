/*
 * Registers each flag in the wrapped FlagSet, which parses, and in a side list that the usage
 * listing replays into a temporary FlagSet without the hidden names.
 */
#include "flag/cmdset.h"

namespace halyard::flag {

CmdSet::CmdSet(std::string name, ErrorHandling handling, std::set<std::string> hide)
    : name_(std::move(name)), handling_(handling), hide_(std::move(hide)),
      set_(std::make_unique<FlagSet>(name_, handling)) {}

void CmdSet::StringVar(std::string* p, const std::string& name, std::string def, const std::string& usage) {
  set_->StringVar(p, name, std::move(def), usage);
  remember(name, usage);
}

void CmdSet::BoolVar(bool* p, const std::string& name, bool def, const std::string& usage) {
  set_->BoolVar(p, name, def, usage);
  remember(name, usage);
}

void CmdSet::remember(const std::string& name, const std::string& usage) {
  // Must follow the registration in set_, since Lookup gives null for an unknown name. Sharing the
  // holder lets the listing see values parsed later.
  flags_.push_back({set_->Lookup(name)->value, name, usage});
}

std::string CmdSet::DefaultsIgnoringHidden() const {
  FlagSet shown(name_, handling_);
  // Registered anew, a flag takes its holder's current value as default.
  for (const auto& f : flags_) {
    if (!hide_.contains(f.name)) shown.Var(f.value, f.name, f.usage);
  }
  return shown.DefaultsText();
}

}  // namespace halyard::flag
