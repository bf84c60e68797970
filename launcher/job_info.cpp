/*
 * Repairs and checks label and annotation entries before they reach a job's metadata. Keys of both
 * kinds go through validateName; a label's value is first rewritten to permitted characters and
 * then checked, while an annotation's value is stored untouched. The Assign calls touch the maps
 * only after the checks succeed, so a refusal leaves an earlier entry in place. NewJobInfo sets
 * its defaults through the same path.
 */
#include "launcher/job_info.h"

#include <re2/re2.h>

#include "project/project.h"
#include "util/fmt.h"
#include "util/utf8.h"
#include "zqlog/logger.h"

namespace halyard::launcher {

namespace {

// Kubernetes' syntax for keys and values; RE2 anchors each with FullMatch.
const RE2& domainAndNamePattern() {
  // The greedy prefix runs to the last "/" that still leaves a name: "a/b/c" splits into "a/b/"
  // and "c", while "team/" has nothing after its slash and becomes a name as a whole.
  static const RE2 re("(.*/)?(.+)");
  return re;
}
const RE2& domainPattern() {
  static const RE2 re("([A-Za-z0-9][-A-Za-z0-9.]*)?[A-Za-z0-9]/");
  return re;
}
const RE2& namePattern() {
  static const RE2 re("([A-Za-z0-9][-A-Za-z0-9.]*)?[A-Za-z0-9]");
  return re;
}
const RE2& labelValuePattern() {
  static const RE2 re("(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?");
  return re;
}
const RE2& serviceAccountPattern() {
  static const RE2 re("[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*");
  return re;
}

// Explicit ASCII ranges, since std::isalnum depends on the locale and is undefined for negative
// char values.
bool isAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isValueChar(char c) { return isAlnum(c) || c == '-' || c == '_' || c == '.'; }

Status validateName(const std::string& key) {
  std::string prefix, name;
  if (!RE2::FullMatch(key, domainAndNamePattern(), &prefix, &name)) {
    return Unexpected(Errorf("invalid name (%s)", key));
  }
  if (!prefix.empty() && !RE2::FullMatch(prefix, domainPattern())) {
    return Unexpected(Errorf("invalid domain (%s) (parsed as domain=%s, name=%s)", prefix, prefix, name));
  }
  if (!RE2::FullMatch(name, namePattern())) {
    return Unexpected(Errorf("invalid name (%s) (parsed as domain=%s, name=%s)", name, prefix, name));
  }
  return Ok();
}

Status validateLabel(const std::string& name, const std::string& value) {
  Status st = validateName(name);
  // The pattern sets no length limit, hence the separate size test. A bad key is reported ahead of
  // a bad value.
  if (st && (!RE2::FullMatch(value, labelValuePattern()) || value.size() > kMaxLabelValueBytes)) {
    st = Unexpected(Errorf("invalid label value (%s)", value));
  }
  if (!st) {
    return Unexpected(Errorf(
        "internal error: %s being passed to launcher (name=%s, value=%s) and will be suppressed from launcher job (JobInfo)",
        st.error().Message(), name, value));
  }
  return Ok();
}

Status validateAnnotation(const std::string& name) {
  if (Status st = validateName(name); !st) {
    return Unexpected(Errorf("internal error: %s being passed to launcher and will be suppressed from launcher job (JobInfo)",
                             st.error().Message()));
  }
  return Ok();
}

std::string sanitizeForKubernetesLabelValue(std::string_view value) {
  if (value.empty()) return "unknown";
  // One "_" per code point; an invalid byte counts as one.
  std::string out;
  // An upper bound: 40 two-byte characters (80 bytes) shrink to 40 bytes, so the length check must
  // run on the result, not on the input.
  out.reserve(value.size());
  while (!value.empty()) {
    util::DecodedRune r = util::DecodeRune(value);
    if (r.size == 1 && isValueChar(value[0])) {
      out.push_back(value[0]);
    } else {
      out.push_back('_');
    }
    value.remove_prefix(r.size);
  }
  // Replaced rather than prefixed, so the length stays as it was.
  if (!isAlnum(out.front())) out.front() = 'x';
  // Both ends exist because empty input returned early. For a lone "_" the front has already
  // become "x", so the result is "x".
  if (!isAlnum(out.back())) out.back() = 'x';
  return out;
}

}  // namespace

Status JobInfo::AssignLabel(const std::string& name, const std::string& value) {
  std::string repaired = sanitizeForKubernetesLabelValue(value);
  HY_TRY(validateLabel(name, repaired));
  if (!Labels) Labels.emplace();
  (*Labels)[name] = std::move(repaired);
  return Ok();
}

Status JobInfo::AssignAnnotation(const std::string& name, const std::string& value) {
  HY_TRY(validateAnnotation(name));
  if (!Annotations) Annotations.emplace();
  (*Annotations)[name] = value;
  return Ok();
}

Status JobInfo::AssignLabels(const std::map<std::string, std::string>& nameValues) {
  for (const auto& [name, value] : nameValues) HY_TRY(AssignLabel(name, value));
  return Ok();
}

Status JobInfo::AssignAnnotations(const std::map<std::string, std::string>& nameValues) {
  for (const auto& [name, value] : nameValues) HY_TRY(AssignAnnotation(name, value));
  return Ok();
}

K8sMetadata JobInfo::GetJobInfo() const {
  // Annotations precede Labels in all three structs; both have the same type, so swapping them
  // would still compile.
  return K8sMetadata{{Annotations, Labels}, {Annotations, Labels, std::nullopt}, {Annotations, Labels}};
}

JobInfo NewJobInfo() {
  JobInfo info;
  info.Labels.emplace();
  info.Annotations.emplace();
  const std::pair<const char*, std::string> defaults[] = {
      {"app.kubernetes.io/name", "kelbrook halyard"},
      {"app.kubernetes.io/component", "k8s-launcher"},
      {"app.kubernetes.io/version", project::Version()},
  };
  for (const auto& [name, value] : defaults) {
    // A refused default, such as a version over 63 bytes, does not stop the others from being set.
    if (Status st = info.AssignLabel(name, value); !st) {
      zqlog::Warnf("internal error: unable to assign %s to job. err=%s", name, st.error().Message());
    }
  }
  return info;
}

std::string TrimLabelValue(std::string_view value) {
  // Meant to run before the repair: 63 bytes of two-byte characters hold 31 whole ones and a stray
  // byte, which repair to 32 characters.
  return std::string(value.substr(0, std::min(value.size(), kMaxLabelValueBytes)));
}

Status EnforceValidServiceAccountName(std::string_view serviceAccountName) {
  if (serviceAccountName.empty() || serviceAccountName.size() > 253 ||
      !RE2::FullMatch(serviceAccountName, serviceAccountPattern())) {
    return Unexpected(errors::New("the configured global default service account is invalid"));
  }
  return Ok();
}

}  // namespace halyard::launcher
