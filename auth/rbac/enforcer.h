// The role-based access policy engine for the one model the server uses:
// permission rules (subject, object, action) and grouping rules (member,
// role), roles reaching further roles. Rules live in memory under a
// reader-writer lock; every change goes to the storage adapter first, and
// the rules are reloaded from it periodically and whenever the stored
// rules' generation moves.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "store/generations.h"
#include "util/errors.h"
#include "util/value.h"

namespace halyard::auth::rbac {

// The policy model, exactly (it begins and ends with a line break).
extern const std::string_view kModelText;

using Rule = std::vector<std::string>;

// The engine's storage contract. The section ("p" or "g") is passed for
// the engine's sake; ptype is the rule type that is stored.
class Adapter {
 public:
  virtual ~Adapter() = default;
  // Hands each stored rule to load as a policy line, in the store's order;
  // the first line load refuses ends the load with its error.
  [[nodiscard]] virtual Status LoadPolicy(const std::function<Status(const std::string& line)>& load) = 0;
  // Replaces every stored rule with p's rules, then g's.
  [[nodiscard]] virtual Status SavePolicy(const std::vector<Rule>& p, const std::vector<Rule>& g) = 0;
  [[nodiscard]] virtual Status AddPolicy(std::string_view sec, std::string_view ptype, const Rule& rule) = 0;
  [[nodiscard]] virtual Status AddPolicies(std::string_view sec, std::string_view ptype,
                                           const std::vector<Rule>& rules) = 0;
  [[nodiscard]] virtual Status RemovePolicy(std::string_view sec, std::string_view ptype, const Rule& rule) = 0;
  [[nodiscard]] virtual Status RemovePolicies(std::string_view sec, std::string_view ptype,
                                              const std::vector<Rule>& rules) = 0;
  [[nodiscard]] virtual Status RemoveFilteredPolicy(std::string_view sec, std::string_view ptype, int fieldIndex,
                                                    const std::vector<std::string>& fieldValues) = 0;
};

class Enforcer {
 public:
  // Use NewEnforcer.
  explicit Enforcer(std::shared_ptr<Adapter> adapter) : adapter_(std::move(adapter)) {}
  ~Enforcer();
  Enforcer(const Enforcer&) = delete;
  Enforcer& operator=(const Enforcer&) = delete;

  // Whether a permission rule of sub, or of a role sub reaches, allows act
  // on obj.
  bool Enforce(std::string_view sub, std::string_view obj, std::string_view act) const;

  // Replaces the rules with the stored ones; on failure the rules held stay.
  [[nodiscard]] Status LoadPolicy();
  void EnableAutoSave(bool on) { autoSave_ = on; }

  // The rules whose field equals value (field 0 is the subject or member).
  std::vector<Rule> GetFilteredPolicy(size_t field, std::string_view value) const;
  std::vector<Rule> GetFilteredGroupingPolicy(size_t field, std::string_view value) const;
  std::vector<Rule> GetPolicy() const;
  std::vector<Rule> GetGroupingPolicy() const;

  // Whether the rule was added or removed: adding a held rule or removing a
  // missing one changes nothing and is no error. With autosave the adapter
  // is told first; its failure leaves the rules as they were.
  [[nodiscard]] Result<bool> AddPolicy(const Rule& rule);
  [[nodiscard]] Result<bool> RemovePolicy(const Rule& rule);
  [[nodiscard]] Result<bool> AddGroupingPolicy(const Rule& rule);
  [[nodiscard]] Result<bool> RemoveGroupingPolicy(const Rule& rule);
  // Adds the rules not yet held (those held do not keep the others out).
  [[nodiscard]] Result<bool> AddGroupingPolicies(const std::vector<Rule>& rules);
  [[nodiscard]] Result<bool> RemoveGroupingPolicies(const std::vector<Rule>& rules);

  // Reloads every interval, and within about 100 ms of a move of stamp
  // (another writer's committed change), until StopAutoLoadPolicy or the
  // end of the enforcer. A failed reload is logged and the rules stay.
  // loadedAt is the stamp's value read before the rules held were loaded:
  // a move after that read, even one made before this call, reloads.
  void StartAutoLoadPolicy(Duration interval, std::optional<store::TableGenerations::Stamp> stamp = std::nullopt,
                           std::optional<uint64_t> loadedAt = std::nullopt);
  void StopAutoLoadPolicy();

 private:
  struct Rules {
    std::vector<Rule> p, g;
  };
  [[nodiscard]] Result<bool> change(bool grouping, bool adding, const std::vector<Rule>& rules);

  std::shared_ptr<Adapter> adapter_;
  bool autoSave_ = false;
  // Serialises changes and reloads, so that the adapter and the rules in
  // memory change in the same order; readers never wait for the store.
  std::mutex change_;
  mutable std::shared_mutex lock_;
  Rules rules_;

  std::mutex loopMu_;
  std::condition_variable loopCv_;
  bool stop_ = false;
  std::thread loop_;
};

// Builds the enforcer over adapter for modelText, which must be kModelText
// ("rbac: failed to create model: %w"), loads the rules ("rbac: failed to
// load policies: %w") and switches autosave on. The periodic reload is
// started by the caller.
[[nodiscard]] Result<std::unique_ptr<Enforcer>> NewEnforcerForModel(std::string_view modelText,
                                                                    std::shared_ptr<Adapter> adapter);

// A policy line's rule type and values: split at commas, each value trimmed.
// "p" needs three values and "g" two; anything else is refused.
[[nodiscard]] Result<std::pair<std::string, Rule>> ParsePolicyLine(std::string_view line);

}  // namespace halyard::auth::rbac
