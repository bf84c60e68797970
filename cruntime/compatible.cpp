/*
 * Picks the environment that best fits a piece of content's interpreter needs, or explains why
 * none does. FindCompatible loads the environments, filters them with findAllCompatible,
 * optionally narrows them by owner permission, then sorts by closeness to the requested versions
 * and returns the first. When the filter leaves nothing, a second search without the Python
 * constraint supplies the Python versions worth naming in the error. The Details methods and
 * commaAnd supply readable text for messages.
 */
#include "cruntime/compatible.h"

#include <algorithm>
#include <set>

#include "config/configuration.h"
#include "cruntime/permissions/permissions.h"
#include "util/fmt.h"

namespace halyard::cruntime {

// Three or more parts get a comma before the last as well: a, b, c gives "a, b, and c".
std::string commaAnd(const std::vector<std::string>& parts) {
  switch (parts.size()) {
    case 0:
      return "";
    case 1:
      return parts[0];
    case 2:
      return parts[0] + " and " + parts[1];
    default: {
      std::string out;
      for (size_t i = 0; i + 1 < parts.size(); i++) out += parts[i] + ", ";
      return out + "and " + parts.back();
    }
  }
}

// TensorFlow is named without its version constraint, unlike the other three.
std::string EnvironmentRequirements::Details() const {
  std::vector<std::string> parts;
  if (RVersionConstraint.Required()) parts.push_back("R version " + RVersionConstraint.String());
  if (PythonVersionConstraint.Required()) parts.push_back("Python version " + PythonVersionConstraint.String());
  if (ScrivelVersionConstraint.Required()) parts.push_back("Scrivel version " + ScrivelVersionConstraint.String());
  if (TensorFlowVersionConstraint.Required()) parts.push_back("TensorFlow");
  return parts.empty() ? "no interpreter constraints" : commaAnd(parts);
}

std::string CompatibleEnvironment::Details() const {
  std::vector<std::string> parts;
  auto add = [&](const char* label, const versioning::InstallationPtr& in) {
    // A null installation means the runtime was not requested, so it is left out of the text.
    if (in != nullptr) parts.push_back(Sprintf("%s version %s from %s", label, in->Version().String(), in->Executable()));
  };
  add("R", R);
  add("Python", Python);
  add("Scrivel", Scrivel);
  add("TensorFlow", TensorFlow);
  return Sprintf("%s with %s", Environment->FullName(), parts.empty() ? "no target interpreters" : commaAnd(parts));
}

namespace {

// Records where two candidates that are still tied left the target: none while both equal it so
// far, above or below once both have moved to the same side of it with equal components.
enum class cmpMode { none = 0, above = 1, below = 2 };

// Compares one component of candidates x and y against target t; a negative result puts x first.
// An exact match beats a miss, and above the target beats below it. When both are above, the lower
// wins; when both are below, the higher wins. With target 4.2.0, candidates 4.3.1 and 4.3.2 tie on
// minor and switch to above, so patch gives 1 - 2 = -1 and 4.3.1 leads. Against the same target,
// 4.1.3 leads 4.1.1.
std::pair<int64_t, cmpMode> targetVersionComponentCmp(cmpMode mode, int64_t t, int64_t x, int64_t y) {
  // Once both candidates have left the target, its remaining components no longer matter; what
  // counts is which candidate lies nearer to it.
  if (mode != cmpMode::none) {
    if (x == y) return {0, mode};
    return {mode == cmpMode::above ? x - y : y - x, cmpMode::none};
  }
  if (x == t && y == t) return {0, cmpMode::none};
  if (x == t) return {-1, cmpMode::none};
  if (y == t) return {1, cmpMode::none};
  if (x > t && y > t) return {x - y, cmpMode::above};
  if (x > t) return {-1, cmpMode::none};
  if (y > t) return {1, cmpMode::none};
  return {y - x, cmpMode::below};
}

// A runtime without an installation compares as a default version. Runtimes that were not
// requested are null in both candidates, so they tie and do not affect the order.
versioning::Version versionOf(const versioning::InstallationPtr& in) {
  return in == nullptr ? versioning::Version{} : in->Version();
}

interpreterVersions versionsOf(const CompatibleEnvironment& c) {
  return {versionOf(c.R), versionOf(c.Python), versionOf(c.Scrivel), versionOf(c.TensorFlow)};
}

}  // namespace

int64_t targetVersionPairCmp(const interpreterVersions& target, const interpreterVersions& a,
                             const interpreterVersions& b) {
  // Indexing plain functions, not arrays of member pointers: the sanitizer
  // build of g++ 12 miscomputes the latter.
  auto runtime = [](const interpreterVersions& v, size_t r) -> const versioning::Version& {
    switch (r) {
      case 0: return v.RVersion;
      case 1: return v.PythonVersion;
      case 2: return v.ScrivelVersion;
      default: return v.TensorFlowVersion;
    }
  };
  auto component = [](const versioning::Version& v, int c) -> int64_t {
    return c == 0 ? v.Major() : c == 1 ? v.Minor() : v.Patch();
  };
  // Each runtime keeps its own mode from one component to the next, since R may have left the
  // target while Python still matches it.
  cmpMode modes[4] = {cmpMode::none, cmpMode::none, cmpMode::none, cmpMode::none};
  // Components form the outer loop, so the majors of all four runtimes are compared before any
  // minor. With targets R 4.3 and Python 3.11, a candidate with R 4.2 and Python 3.8 therefore
  // beats one with R 4.3 and Python 2.7: the Python major decides before the R minor is looked at.
  // Within one component, R weighs most and TensorFlow least.
  for (int c = 0; c < 3; c++) {
    for (size_t r = 0; r < 4; r++) {
      auto [res, next] = targetVersionComponentCmp(modes[r], component(runtime(target, r), c),
                                                   component(runtime(a, r), c), component(runtime(b, r), c));
      modes[r] = next;
      if (res != 0) return res;
    }
  }
  return 0;
}

void sortCompatible(const EnvironmentRequirements& req, std::vector<CompatibleEnvironment>& compatible) {
  const interpreterVersions target{req.RVersionConstraint.Version(), req.PythonVersionConstraint.Version(),
                                   req.ScrivelVersionConstraint.Version(),
                                   req.TensorFlowVersionConstraint.Version()};
  std::sort(compatible.begin(), compatible.end(), [&](const CompatibleEnvironment& a, const CompatibleEnvironment& b) {
    int64_t c = targetVersionPairCmp(target, versionsOf(a), versionsOf(b));
    if (c != 0) return c < 0;
    // std::sort does not keep the order of equal elements, so the name settles ties and the choice
    // does not depend on the input order.
    return a.Environment->FullName() < b.Environment->FullName();
  });
}

std::vector<CompatibleEnvironment> findAllCompatible(const std::vector<EnvironmentPtr>& all,
                                                     const EnvironmentRequirements& req) {
  std::vector<CompatibleEnvironment> out;
  for (const EnvironmentPtr& env : all) {
    if (env->Cluster() != req.ClusterName) continue;
    const std::string matching = env->Matching().Value;
    if (matching == "none") continue;
    // An "exact" environment is eligible only when the request names an identifier or an image;
    // the two checks below then make sure it is the one named.
    if (matching == "exact" && req.Identifier.empty() && req.ImageName.empty()) continue;
    if (!req.Identifier.empty() && env->Identifier() != req.Identifier) continue;
    if (!req.ImageName.empty() && env->Name() != req.ImageName) continue;
    CompatibleEnvironment c;
    c.Requirements = req;
    c.Environment = env;
    bool ok = true;
    auto match = [&](const versioning::VersionConstraint& want, const InstallationsPtr& holder,
                     versioning::InstallationPtr& into) {
      // Runtimes that are not required are skipped and stay null. After a first mismatch the
      // remaining calls do nothing, as the environment is already ruled out.
      if (!ok || !want.Required()) return;
      // An environment without a holder for a required runtime counts as a mismatch. The error
      // text made here is not passed on, because just the failure matters.
      auto got = holder == nullptr ? Result<versioning::InstallationPtr>(Unexpected(errors::New("no holder")))
                                   : holder->Match(want);
      if (!got || *got == nullptr) {
        ok = false;
        return;
      }
      into = *got;
    };
    match(req.RVersionConstraint, env->R(), c.R);
    match(req.PythonVersionConstraint, env->Python(), c.Python);
    match(req.ScrivelVersionConstraint, env->Scrivel(), c.Scrivel);
    match(req.TensorFlowVersionConstraint, env->TensorFlow(), c.TensorFlow);
    if (ok) out.push_back(std::move(c));
  }
  return out;
}

namespace {

// Lists what was asked for in a fixed order, for example "no compatible Kubernetes environment
// with image named x and TensorFlow". The available versions are added only to a required Python
// constraint.
Error noCompatibleEnvironmentFoundError(const EnvironmentRequirements& req,
                                        const std::vector<versioning::Version>& available) {
  std::vector<std::string> details;
  if (!req.Identifier.empty()) details.push_back("environment identifier " + req.Identifier);
  if (!req.ImageName.empty()) details.push_back("image named " + req.ImageName);
  if (req.RVersionConstraint.Required()) details.push_back("R version " + req.RVersionConstraint.String());
  if (req.PythonVersionConstraint.Required()) {
    const auto& py = req.PythonVersionConstraint;
    // Prefers the text of the Requires form where there is one, and falls back to the constraint's
    // own text.
    std::string label = py.Requires() ? py.Requires()->String() : py.String();
    if (!available.empty()) {
      std::vector<std::string> texts;
      for (const auto& v : available) texts.push_back(v.String());
      std::string list;
      for (size_t i = 0; i < texts.size(); i++) list += (i ? ", " : "") + texts[i];
      details.push_back(Sprintf("Python version %s (available versions: %s)", label, list));
    } else {
      details.push_back("Python version " + label);
    }
  }
  if (req.ScrivelVersionConstraint.Required()) {
    details.push_back("Scrivel version " + req.ScrivelVersionConstraint.String());
  }
  if (req.TensorFlowVersionConstraint.Required()) details.push_back("TensorFlow");
  if (details.empty()) return errors::New(Sprintf("no compatible %s environment", req.ClusterName));
  return errors::New(Sprintf("no compatible %s environment with %s", req.ClusterName, commaAnd(details)));
}

// Gathers every Python installation of the given environments, not the matched one, because the
// search behind this list ran without a Python constraint and left that field null. Duplicates are
// dropped and the result ascends by version.
std::vector<versioning::Version> extractPythonVersionsFromEnvironments(
    const std::vector<CompatibleEnvironment>& compatible) {
  std::vector<versioning::Version> out;
  for (const auto& c : compatible) {
    if (c.Environment->Python() == nullptr) continue;
    for (const auto& in : c.Environment->Python()->All()) {
      if (std::find(out.begin(), out.end(), in->Version()) == out.end()) out.push_back(in->Version());
    }
  }
  std::sort(out.begin(), out.end(),
            [](const versioning::Version& a, const versioning::Version& b) { return versioning::CompareVersions(a, b) < 0; });
  return out;
}

}  // namespace

// Takes req by value because a Local request has its target fields cleared below, which must not
// reach the caller's copy. The returned environment carries the requirements as they stood after
// that change.
Result<CompatibleEnvironment> FindCompatible(job::jogger::SimpleLogger& log, const Environments& environments,
                                             const store::UserRecord& owner, EnvironmentRequirements req) {
  HY_TRY_ASSIGN(auto all, environments.All());
  if (req.ClusterName == "Local") {
    if (!req.Identifier.empty()) {
      log.Warnf(
          "A target environment was requested but Kubernetes execution is not enabled, looking for a compatible "
          "Local environment...");
    } else if (!req.ImageName.empty()) {
      log.Warnf(
          "A target image was requested but Kubernetes execution is not enabled, looking for a compatible Local "
          "environment...");
    }
    // Without this, a leftover identifier or image name would filter out Local environments. It
    // also means that "exact" environments are not picked for Local, since the request no longer
    // names a target.
    req.Identifier.clear();
    req.ImageName.clear();
  } else if (!req.Identifier.empty()) {
    log.Infof("A target environment was requested: %s, checking if it is compatible...", req.Identifier);
  } else if (!req.ImageName.empty()) {
    log.Infof("A target image was requested: %s, checking for a compatible environment...", req.ImageName);
  }
  auto compatible = findAllCompatible(all, req);
  if (compatible.empty()) {
    if (!req.PythonVersionConstraint.Required()) return Unexpected(noCompatibleEnvironmentFoundError(req, {}));
    // Repeats the search with Python left open, so the versions offered come from environments
    // that meet the other demands. If this finds nothing either, the message names no available
    // versions.
    EnvironmentRequirements withoutPython = req;
    withoutPython.PythonVersionConstraint = {};
    return Unexpected(noCompatibleEnvironmentFoundError(
        req, extractPythonVersionsFromEnvironments(findAllCompatible(all, withoutPython))));
  }
  auto cfg = config::Config();
  // False when there is no configuration, which also guards the use of cfg in the next condition.
  const bool offHost =
      cfg != nullptr && ((cfg->Launcher.Enabled && cfg->Launcher.Kubernetes) || cfg->Kubernetes.Enabled);
  if (offHost && cfg->EarlyAccess.ExecutionEnvironmentsAccessControl) {
    // Filtering has to come before the choice; otherwise the best match could be an environment
    // the owner may not use while a permitted one further down is missed.
    HY_TRY_ASSIGN(compatible, environments.Provider().FilterByOwnerPermissions(compatible, owner));
    // The in-memory provider keeps nothing; there is no first entry then.
    if (compatible.empty()) return Unexpected(permissions::ErrPermissionDeniedContentOwner);
  }
  sortCompatible(req, compatible);
  // The list cannot be empty here: both the search and the permission filter return an error when
  // they leave nothing.
  return compatible.front();
}

}  // namespace halyard::cruntime
