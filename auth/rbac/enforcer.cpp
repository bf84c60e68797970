/*
 * Answers permission checks from rules held in memory and keeps those rules in step with an
 * adapter's storage. change_ lets one load or modification run at a time, while lock_ guards the
 * rules themselves and is not held exclusively during storage calls, so checks go on meanwhile.
 * Changes are saved first and applied to memory afterwards. An optional thread reloads everything
 * at an interval, or sooner when a generation stamp moves.
 */
#include "auth/rbac/enforcer.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "util/fmt.h"
#include "util/text_helpers.h"
#include "zqlog/logger.h"

namespace halyard::auth::rbac {

// This text is compared, not interpreted: Enforce carries out the matcher in code. A change to
// either must be made in both, and even a different blank makes NewEnforcerForModel refuse the
// text.
const std::string_view kModelText =
    "\n[request_definition]\nr = sub, obj, act\n\n[policy_definition]\np = sub, obj, act\n\n[role_definition]\n"
    "g = _, _\n\n[policy_effect]\ne = some(where (p.eft == allow))\n\n[matchers]\n"
    "m = g(r.sub, p.sub) && r.obj == p.obj && r.act == p.act\n";

namespace {

// How often a stamp is looked at, which bounds how long a moved stamp goes unnoticed while the
// thread is waiting.
constexpr auto kStampPoll = std::chrono::milliseconds(100);

std::vector<Rule> filtered(const std::vector<Rule>& rules, size_t field, std::string_view value) {
  std::vector<Rule> out;
  for (const Rule& r : rules) {
    // A rule too short to have the field is left out, so any field number can be asked for.
    if (field < r.size() && r[field] == value) out.push_back(r);
  }
  return out;
}

}  // namespace

// Splits at each comma and trims every field, so "p, alice, doc, read" gives type p and three
// values. An empty line yields one empty field and is refused as an unknown type.
Result<std::pair<std::string, Rule>> ParsePolicyLine(std::string_view line) {
  std::vector<std::string> fields;
  for (size_t start = 0;;) {
    const size_t comma = line.find(',', start);
    fields.emplace_back(util::TrimSpace(line.substr(start, comma == std::string_view::npos ? line.npos : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  const std::string ptype = fields.front();
  Rule rule(fields.begin() + 1, fields.end());
  // Zero marks an unknown type. The minimum matters to Enforce, which indexes p[2] and g[1]
  // without checking sizes; values beyond the minimum are kept.
  const size_t want = ptype == "p" ? 3 : ptype == "g" ? 2 : 0;
  if (want == 0) return Unexpected(Errorf("unknown rule type %q", ptype));
  if (rule.size() < want) return Unexpected(Errorf("a %s rule needs %d values, this one has %d", ptype, want, rule.size()));
  return std::pair{ptype, std::move(rule)};
}

Result<std::unique_ptr<Enforcer>> NewEnforcerForModel(std::string_view modelText, std::shared_ptr<Adapter> adapter) {
  // The engine evaluates this one model; any other text would be read as it.
  if (modelText != kModelText) {
    return Unexpected(Errorf("rbac: failed to create model: %w", errors::New("the model is not the server's policy model")));
  }
  auto e = std::make_unique<Enforcer>(std::move(adapter));
  // The first load must succeed, so a storage failure or one bad line gives an error and no
  // enforcer.
  if (Status s = e->LoadPolicy(); !s) return Unexpected(Errorf("rbac: failed to load policies: %w", s.error()));
  e->EnableAutoSave(true);
  return e;
}

// The thread uses this object, so it has to end before the members go; destroying a joinable
// std::thread would also terminate the program.
Enforcer::~Enforcer() { StopAutoLoadPolicy(); }

// Follows grouping rules to any depth before looking at permissions. With alice in dev and dev in
// staff, reached becomes alice, dev and staff, so a rule for staff also allows alice. Without a
// matching rule the answer is false.
bool Enforcer::Enforce(std::string_view sub, std::string_view obj, std::string_view act) const {
  std::shared_lock lock(lock_);
  // Every subject sub reaches through grouping rules, itself included.
  std::set<std::string, std::less<>> reached{std::string(sub)};
  std::vector<std::string> frontier{std::string(sub)};
  while (!frontier.empty()) {
    const std::string member = std::move(frontier.back());
    frontier.pop_back();
    for (const Rule& g : rules_.g) {
      // insert reports whether the name is new, so each name is expanded once and rules that form
      // a circle still come to an end.
      if (g[0] == member && reached.insert(g[1]).second) frontier.push_back(g[1]);
    }
  }
  for (const Rule& p : rules_.p) {
    if (p[1] == obj && p[2] == act && reached.contains(p[0])) return true;
  }
  return false;
}

Status Enforcer::LoadPolicy() {
  std::lock_guard serial(change_);
  // Filled aside and swapped in only after a complete load, so an error leaves the old rules in
  // force. Holding change_ throughout keeps a change from being saved after the rows were read and
  // then lost from memory in the swap.
  Rules loaded;
  HY_TRY(adapter_->LoadPolicy([&](const std::string& line) -> Status {
    HY_TRY_ASSIGN(auto parsed, ParsePolicyLine(line));
    std::vector<Rule>& into = parsed.first == "p" ? loaded.p : loaded.g;
    if (std::find(into.begin(), into.end(), parsed.second) == into.end()) into.push_back(std::move(parsed.second));
    return Ok();
  }));
  std::unique_lock lock(lock_);
  rules_ = std::move(loaded);
  return Ok();
}

std::vector<Rule> Enforcer::GetFilteredPolicy(size_t field, std::string_view value) const {
  std::shared_lock lock(lock_);
  return filtered(rules_.p, field, value);
}

std::vector<Rule> Enforcer::GetFilteredGroupingPolicy(size_t field, std::string_view value) const {
  std::shared_lock lock(lock_);
  return filtered(rules_.g, field, value);
}

std::vector<Rule> Enforcer::GetPolicy() const {
  std::shared_lock lock(lock_);
  return rules_.p;
}

std::vector<Rule> Enforcer::GetGroupingPolicy() const {
  std::shared_lock lock(lock_);
  return rules_.g;
}

// Returns false when nothing would change, without touching storage. If saving fails, the error is
// returned and memory stays as it was.
Result<bool> Enforcer::change(bool grouping, bool adding, const std::vector<Rule>& rules) {
  std::lock_guard serial(change_);
  // The rules that change: those not held yet when adding (each once),
  // those held when removing.
  std::vector<Rule> changed;
  {
    std::shared_lock lock(lock_);
    const std::vector<Rule>& held = grouping ? rules_.g : rules_.p;
    for (const Rule& r : rules) {
      const bool isHeld = std::find(held.begin(), held.end(), r) != held.end();
      // When adding, a rule qualifies if it is not held; when removing, if it is. Adding A, A and
      // B while B is held leaves just one A.
      if (isHeld != adding && std::find(changed.begin(), changed.end(), r) == changed.end()) changed.push_back(r);
    }
  }
  if (changed.empty()) return false;
  const std::string_view type = grouping ? "g" : "p";
  if (autoSave_) {
    const bool one = changed.size() == 1;
    Status saved = adding ? (one ? adapter_->AddPolicy(type, type, changed.front())
                                 : adapter_->AddPolicies(type, type, changed))
                          : (one ? adapter_->RemovePolicy(type, type, changed.front())
                                 : adapter_->RemovePolicies(type, type, changed));
    HY_TRY(saved);
  }
  // Taken only after the storage call, so checks are not blocked while it runs. The list worked
  // out above is still right, because rules_ is written only under change_.
  std::unique_lock lock(lock_);
  std::vector<Rule>& held = grouping ? rules_.g : rules_.p;
  if (adding) {
    held.insert(held.end(), changed.begin(), changed.end());
  } else {
    std::erase_if(held, [&](const Rule& r) { return std::find(changed.begin(), changed.end(), r) != changed.end(); });
  }
  return true;
}

// In these calls the first flag selects grouping rules over permission rules, and the second
// selects adding over removing.
Result<bool> Enforcer::AddPolicy(const Rule& rule) { return change(false, true, {rule}); }
Result<bool> Enforcer::RemovePolicy(const Rule& rule) { return change(false, false, {rule}); }
Result<bool> Enforcer::AddGroupingPolicy(const Rule& rule) { return change(true, true, {rule}); }
Result<bool> Enforcer::RemoveGroupingPolicy(const Rule& rule) { return change(true, false, {rule}); }
Result<bool> Enforcer::AddGroupingPolicies(const std::vector<Rule>& rules) { return change(true, true, rules); }
Result<bool> Enforcer::RemoveGroupingPolicies(const std::vector<Rule>& rules) { return change(true, false, rules); }

void Enforcer::StartAutoLoadPolicy(Duration interval, std::optional<store::TableGenerations::Stamp> stamp,
                                   std::optional<uint64_t> loadedAt) {
  // A running thread must be joined first: assigning to a joinable std::thread terminates the
  // program, and clearing stop_ early could keep the old loop alive.
  StopAutoLoadPolicy();
  // Read here, not in the thread: a write between this call and the
  // thread's start would otherwise count as seen.
  const uint64_t seenAtStart = loadedAt ? *loadedAt : (stamp ? stamp->Now() : 0);
  {
    std::lock_guard lock(loopMu_);
    stop_ = false;
  }
  loop_ = std::thread([this, interval, stamp, seenAtStart] {
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now() + interval.chrono();
    uint64_t seen = seenAtStart;
    std::unique_lock lock(loopMu_);
    for (;;) {
      // With a stamp the thread wakes at least every 100 ms but reloads only if the stamp moved or
      // the interval is over; without one it sleeps until the interval ends.
      const auto wake = stamp ? std::min(next, Clock::now() + kStampPoll) : next;
      if (loopCv_.wait_until(lock, wake, [this] { return stop_; })) return;
      const bool moved = stamp && stamp->Now() != seen;
      if (!moved && Clock::now() < next) continue;
      // Read before loading, so a write that lands during the load makes the stamp differ again
      // and causes another reload.
      if (stamp) seen = stamp->Now();
      next = Clock::now() + interval.chrono();
      // Released during the load so that StopAutoLoadPolicy can set its flag meanwhile; its join
      // still waits for the load to finish.
      lock.unlock();
      if (Status s = LoadPolicy(); !s) {
        zqlog::DefaultLogger()->Errorf("RBAC: failed to reload policies, keeping the rules held: %s", s.error().Message());
      }
      lock.lock();
    }
  });
}

void Enforcer::StopAutoLoadPolicy() {
  {
    // Setting the flag under the mutex keeps it from slipping in between the loop's check and its
    // sleep, where the notification would be lost. With no thread running, the call has nothing to
    // join and returns.
    std::lock_guard lock(loopMu_);
    stop_ = true;
  }
  loopCv_.notify_all();
  if (loop_.joinable()) loop_.join();
}

}  // namespace halyard::auth::rbac
